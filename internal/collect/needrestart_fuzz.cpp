// Arbitrary bytes as needrestart batch output, combined with and without a
// reboot marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/collect/needrestart.h"
#include "internal/json/record.h"

// Forcing installed on lets the parsed status reach the report, since a result that is not
// installed counts for nothing. Either way, a present marker must make the report required.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlend;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = collect::ParseNeedrestart(text);
  parsed.installed = true;
  for (bool marker : {false, true}) {
    auto report = collect::CombineRebootSignals(marker, {}, parsed);
    if (report.reasons.size() > collect::kMaxRebootReasons) abort();
    if (marker && !report.required) abort();
    if (!json::EncodeCompact(report).has_value()) abort();
  }
  return 0;
}
