// The cost of parsing a policy file full of keys the schema does not know,
// which the loader meets in every cycle if a host owner's file has them.
// The per-key time should stay flat as the count grows: a report that
// compares every key with every other one shows as a time per key that
// grows with the file.
#include <string>

#include "benchmark/benchmark.h"
#include "internal/policy/policy.h"

namespace morlend::policy {
namespace {

// `count` unknown keys in one table; 80,000 of them make a file just under
// the loader's 1 MiB limit.
std::string unknownKeys(int count) {
  std::string text = "[updates]\nallow = \"security\"\n[extra]\n";
  for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + " = 1\n";
  return text;
}

void BM_ParseUnknownKeys(benchmark::State& state) {
  const std::string text = unknownKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Loaded loaded = Parse(text);
    if (!loaded.error) {
      state.SkipWithError("unknown keys were not reported");
      return;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseUnknownKeys)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlend::policy

BENCHMARK_MAIN();
