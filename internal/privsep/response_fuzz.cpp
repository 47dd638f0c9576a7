// Decodes arbitrary bytes as a helper's reply: it must fail or succeed
// cleanly, and a decoded reply must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/privsep/privsep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resp = morlend::privsep::DecodeResponse(text);
  if (!resp) return 0;
  auto again = morlend::privsep::EncodeResponse(*resp);
  if (!again) std::abort();
  auto back = morlend::privsep::DecodeResponse(*again);
  if (!back || !(*back == *resp)) std::abort();
  return 0;
}
