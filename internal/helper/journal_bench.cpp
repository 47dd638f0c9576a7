// The journal's cost per job on a journal at its cap of kJournalMaxRecords:
// a new job (its lock, the started record, the pruning pass over the
// directory that removes the oldest record, and the reply's record: two
// durable writes), and a job asked for again (its lock and one read).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "internal/helper/journal.h"

namespace morlend::helper {
namespace {

privsep::Request requestFor(const std::string& id) {
  privsep::Request r;
  r.job_id = id;
  r.intent = "packages.applyAll";
  r.params = R"({"rebootIfRequired":true})";
  r.issued_at = base::Timestamp::UTC(absl::FromUnixSeconds(1797000000));
  return r;
}

privsep::Response replyOf() {
  privsep::Response r;
  r.output = std::string(4096, 'x');  // a short upgrade's transcript
  return r;
}

struct FullJournal {
  FullJournal() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
    config.dir = std::string(mkdtemp(tmpl.data())) + "/jobs";
    for (size_t i = 0; i < kJournalMaxRecords && ok; ++i) ok = add("fill" + std::to_string(i));
  }
  ~FullJournal() { std::filesystem::remove_all(std::filesystem::path(config.dir).parent_path()); }
  bool add(const std::string& id) const {
    auto claim = ClaimJob(config, requestFor(id), absl::Now(), absl::Now());
    return claim && claim->state() == JobState::kNew && claim->Finish(replyOf(), absl::Now());
  }
  JournalConfig config;
  bool ok = true;
};

void BM_NewJobInAFullJournal(benchmark::State& state) {
  FullJournal full;
  if (!full.ok) state.SkipWithError("could not fill the journal");
  int64_t i = 0;
  for (auto _ : state) {
    if (!full.add("new" + std::to_string(i++))) state.SkipWithError("recording failed");
  }
  state.counters["records"] = static_cast<double>(kJournalMaxRecords);
}
BENCHMARK(BM_NewJobInAFullJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RepeatInAFullJournal(benchmark::State& state) {
  FullJournal full;
  if (!full.ok) state.SkipWithError("could not fill the journal");
  const privsep::Request req = requestFor("fill500");
  for (auto _ : state) {
    auto claim = ClaimJob(full.config, req, absl::Now(), absl::Now());
    if (!claim || claim->state() != JobState::kFinished) state.SkipWithError("not a repeat");
  }
}
BENCHMARK(BM_RepeatInAFullJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morlend::helper

BENCHMARK_MAIN();
