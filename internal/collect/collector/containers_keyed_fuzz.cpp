// The keyed-file reader on arbitrary text: never crashes, keeps no empty key,
// and refuses text with an over-long line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/collect/collector/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keyed = morlend::collect::collector::detail::ParseKeyed(text);
  if (!keyed) {
    if (size <= morlend::collect::collector::kMaxLineBytes) abort();
    return 0;
  }
  for (const auto& [key, value] : *keyed) {
    if (key.empty() || key.find_first_of(" \t\n\r\v\f") != std::string::npos) abort();
  }
  return 0;
}
