// The cost of a check on a store at its cap of kMaxNonces live nonces: a
// recording (one entry lapses and one is added, so the store stays full;
// the whole file is rewritten with two fsyncs), a refusal because the store
// is full, and a replay found; and the parts of a recording: encoding the
// map and the durable write.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "internal/agent/identity/state.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/base/file.h"

namespace morlend::agent::jobs {
namespace {

constexpr int kLive = static_cast<int>(kMaxNonces);
const absl::Time kStart = absl::FromUnixSeconds(1797336000);

// Nonces of a typical length (32 hex digits) lapsing one second apart from
// kStart on, in an offset other than UTC.
std::map<std::string, base::Timestamp> liveEntries() {
  std::map<std::string, base::Timestamp> seen;
  for (int i = 0; i < kLive; ++i) {
    seen.emplace("nonce-" + std::to_string(i) + "-7f3a9c2e41b8d605a1c3",
                 base::Timestamp{kStart + absl::Seconds(i), 3600});
  }
  return seen;
}

std::string makeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nonces-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A full store in a fresh directory, read by a clock the benchmark moves.
struct FullStore {
  FullStore() : dir(makeDir()), now(std::make_shared<absl::Time>(kStart)) {
    text = *EncodeNonces(liveEntries());
    if (!base::WriteFileAtomic(dir + "/nonces.json", text, 0600)) return;
    auto loaded = LoadNonceStore(dir, [now = now] { return *now; });
    if (loaded && loaded->size() == kMaxNonces) store.emplace(std::move(*loaded));
  }
  ~FullStore() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<absl::Time> now;
  std::string text;
  std::optional<NonceStore> store;
};

void BM_CheckRecordsInAFullStore(benchmark::State& state) {
  FullStore full;
  if (!full.store) {
    state.SkipWithError("could not load the store");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    // Entry i lapses (with the skew) now; the new one lapses last.
    *full.now = kStart + kMaxClockSkew + absl::Seconds(i);
    auto seen = full.store->Check("new-" + std::to_string(i) + "-7f3a9c2e41b8d605a1c3d5",
                                  base::Timestamp{kStart + absl::Seconds(kLive + i), 3600});
    if (!seen || *seen) state.SkipWithError("recording failed");
    ++i;
  }
  state.counters["live_nonces"] = static_cast<double>(full.store->size());
  state.counters["file_bytes"] = static_cast<double>(full.text.size());
}
BENCHMARK(BM_CheckRecordsInAFullStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Checks `nonce` (lapsing in an hour) against a full store at every
// iteration; each check must come out as `want` (nullopt: refused), else
// the run is skipped saying `wrong`.
void checkAFullStore(benchmark::State& state, std::string_view nonce, std::optional<bool> want,
                     const char* wrong) {
  FullStore full;
  if (!full.store) {
    state.SkipWithError("could not load the store");
    return;
  }
  const base::Timestamp expiry{kStart + absl::Hours(1), 0};
  for (auto _ : state) {
    auto seen = full.store->Check(nonce, expiry);
    if (want ? !seen || *seen != *want : seen.has_value()) {
      state.SkipWithError(wrong);
    }
  }
}

void BM_CheckRefusedByAFullStore(benchmark::State& state) {
  checkAFullStore(state, "fresh-7f3a9c2e41b8d605a1c3d5e7", std::nullopt, "a full store recorded");
}
BENCHMARK(BM_CheckRefusedByAFullStore)->Unit(benchmark::kMicrosecond);

void BM_CheckFindsAReplay(benchmark::State& state) {
  checkAFullStore(state, "nonce-4711-7f3a9c2e41b8d605a1c3", true, "the replay was not found");
}
BENCHMARK(BM_CheckFindsAReplay)->Unit(benchmark::kMicrosecond);

void BM_EncodeLiveNonces(benchmark::State& state) {
  const auto seen = liveEntries();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeNonces(seen));
}
BENCHMARK(BM_EncodeLiveNonces)->Unit(benchmark::kMicrosecond);

void BM_WriteFileAtomicOfTheStore(benchmark::State& state) {
  const std::string dir = makeDir();
  const std::string text = *EncodeNonces(liveEntries());
  for (auto _ : state) {
    if (!base::WriteFileAtomic(dir + "/nonces.json", text, 0600))
      state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFileAtomicOfTheStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morlend::agent::jobs

BENCHMARK_MAIN();
