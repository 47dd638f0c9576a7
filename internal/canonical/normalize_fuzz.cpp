// Normalize never crashes; its output is a fixed point; and the fast path
// agrees with the general tree path on every input, bytes and errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/canonical/canonical.h"
#include "internal/json/value.h"

using namespace morlend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = canonical::Normalize(text);
  auto tree = canonical::detail::NormalizeTree(text);
  if (fast.has_value() != tree.has_value()) std::abort();
  if (!fast.has_value()) {
    if (fast.error().Message() != tree.error().Message()) std::abort();
    if (base::Is(fast.error(), canonical::ErrFloatingPoint) !=
        base::Is(tree.error(), canonical::ErrFloatingPoint)) {
      std::abort();
    }
    return 0;
  }
  if (*fast != *tree) std::abort();
  // Canonical text is written raw, so any invalid UTF-8 would show here.
  if (!base::IsValidUTF8(*fast)) std::abort();
  auto again = canonical::Normalize(*fast);
  if (!again.has_value() || *again != *fast) std::abort();
  return 0;
}
