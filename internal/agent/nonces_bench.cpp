// The cost of one recording in a store of 10,000 live nonces, and its
// parts: encoding the map, and the durable write (two fsyncs).
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "internal/agent/durable.h"
#include "internal/agent/nonces.h"
#include "internal/agent/state.h"

namespace morlend::agent {
namespace {

// The load check below compares the store's size against this count.
constexpr int kLive = 10000;

std::map<std::string, base::Timestamp> LiveEntries() {
  std::map<std::string, base::Timestamp> seen;
  // A day ahead is far beyond kMaxClockSkew, so LoadNonceStore keeps every entry; the millisecond
  // step gives each entry its own expiry.
  const absl::Time tomorrow = absl::Now() + absl::Hours(24);
  for (int i = 0; i < kLive; ++i) {
    seen.emplace("nonce-" + std::to_string(i) + "-7f3a9c2e41b8d605",
                 base::Timestamp{tomorrow + absl::Milliseconds(i), 3600});
  }
  return seen;
}

std::string MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nonces-bench-XXXXXX").string();
  // mkdtemp creates the directory and overwrites the trailing XXXXXX in place, which is why the
  // buffer must be writable.
  return mkdtemp(tmpl.data());
}

void BM_CheckRecordsANewNonce(benchmark::State& state) {
  const std::string dir = MakeDir();
  // The file is written as the store writes it: EncodeNonces's text through WriteFileAtomic with
  // mode 0600.
  const std::string text = *EncodeNonces(LiveEntries());
  if (!WriteFileAtomic(dir + "/nonces.json", text, 0600)) {
    state.SkipWithError("could not write the store");
    return;
  }
  auto store = LoadNonceStore(dir);
  // Any other size means entries were dropped or not read, and a smaller store would be measured.
  if (!store || store->size() != kLive) {
    state.SkipWithError("could not load the store");
    return;
  }
  const base::Timestamp expiry{absl::Now() + absl::Hours(1), 0};
  int64_t i = 0;
  // Each nonce is new, so every Check takes the recording path and must return false. The store
  // gains one entry per pass, and their one-hour expiry keeps them all.
  for (auto _ : state) {
    auto seen = store->Check("new-" + std::to_string(i++), expiry);
    if (!seen || *seen) state.SkipWithError("recording failed");
  }
  // This counts the entries after the run, the recorded ones included, while file_bytes is the
  // initial file's size.
  state.counters["live_nonces"] = static_cast<double>(store->size());
  state.counters["file_bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(dir);
}
// Real time is used because the fsyncs mostly wait rather than use the CPU.
BENCHMARK(BM_CheckRecordsANewNonce)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EncodeLiveNonces(benchmark::State& state) {
  const auto seen = LiveEntries();
  // DoNotOptimize keeps the encoded result from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(EncodeNonces(seen));
}
BENCHMARK(BM_EncodeLiveNonces)->Unit(benchmark::kMicrosecond);

void BM_WriteFileAtomicOfTheStore(benchmark::State& state) {
  const std::string dir = MakeDir();
  const std::string text = *EncodeNonces(LiveEntries());
  for (auto _ : state) {
    // Identical content goes to the same path on every pass, so this measures the write alone,
    // without encoding.
    if (!WriteFileAtomic(dir + "/nonces.json", text, 0600)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFileAtomicOfTheStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morlend::agent

BENCHMARK_MAIN();
