// Arbitrary bytes as the pro tool's status output: the decoder either
// fills the record or leaves it untouched, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/collect/platform/ubuntu.h"
#include "internal/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlend;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  collect::Subscription sub;
  sub.applicable = true;
  if (!collect::platform::DecodeProStatus(text, sub)) {
    if (sub.attached || !sub.services.empty()) abort();
  }
  if (!json::EncodeCompact(sub).has_value()) abort();
  return 0;
}
