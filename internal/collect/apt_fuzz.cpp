// Arbitrary bytes as upgrade-simulation output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/collect/apt.h"
#include "internal/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlend;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Uses the same nine-byte "-security" suffix rule as the tests.
  auto packages = collect::ParseSimulation(text, [](std::string_view origin) {
    return origin.size() >= 9 && origin.substr(origin.size() - 9) == "-security";
  });
  for (const auto& p : packages) {
    // The name group matches \S+ and blank origin pieces are skipped, so neither may ever be
    // empty.
    if (p.name.empty()) abort();
    for (const auto& o : p.origins) {
      if (o.empty()) abort();
    }
  }
  auto report = collect::Summarise(packages);
  if (report.upgradable_total != static_cast<int64_t>(packages.size())) abort();
  // Encoding must succeed even when the fields hold arbitrary bytes.
  if (!json::EncodeCompact(report).has_value()) abort();
  return 0;
}
