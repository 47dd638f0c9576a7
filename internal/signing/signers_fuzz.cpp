// Any text given to ParseSigners parses or fails; parsed sets digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/signing/signers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = morlend::signing::ParseSigners(text, "fuzz");
  if (set) {
    (void)set->Digest();
    (void)set->Verify("payload", text.substr(0, 64));
  }
  return 0;
}
