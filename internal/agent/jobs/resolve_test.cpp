#include "internal/agent/jobs/resolve.h"

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/transport/client.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::JobSigner;
using testsupport::kOpenPolicy;
using testsupport::LogCapture;
using testsupport::Names;
using testsupport::ParseLines;
using testsupport::ReadBytes;
using testsupport::StandInHelpers;
using testsupport::TempDir;

// A stop that arrives after the job was marked accepted and before its
// helper got a byte of the request: while the request is sent, or while
// the helper's socket is being connected to, which the client reports as
// an unreachable helper.
class StopBeforeSending : public privsep::Invoker {
 public:
  explicit StopBeforeSending(base::CancelScope& stop, bool connecting = false)
      : stop_(stop), connecting_(connecting) {}
  base::Result<privsep::Response> Invoke(const base::Context& ctx,
                                         const privsep::Request&) override {
    stop_.Cancel();
    if (connecting_) {
      return base::Failf("%w: /run/morlend/apply-updates.sock: %w", privsep::ErrUnreachable,
                         *ctx.Err());
    }
    return base::Failf("privsep: sending the request: %w", *ctx.Err());
  }

 private:
  base::CancelScope& stop_;
  bool connecting_;
};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = LoadNonceStore(state_.path());
    ASSERT_TRUE(store.has_value());
    nonces_.emplace(std::move(*store));
    policy::Loaded loaded = policy::Parse(kOpenPolicy);
    ASSERT_FALSE(loaded.error.has_value());
    policy_ = loaded.policy;
  }

  // Helpers on all three sockets keeping one journal, each with `extra`
  // behaviour.
  std::unique_ptr<StandInHelpers> Helpers(const std::string& extra) {
    const std::string b = "journal=" + journal_.path() + (extra.empty() ? "" : "," + extra);
    return std::make_unique<StandInHelpers>(
        sockets_.path(),
        std::vector<StandInHelpers::Socket>{
            {b, "apply-updates.sock"}, {b, "restart-unit.sock"}, {b, "reboot-host.sock"}});
  }

  Runner MakeRunner(privsep::Invoker* invoker, const InFlightStore& store) {
    Runner r;
    r.host_id = JobSigner::kHostID;
    r.policy = policy_;
    r.signers = signer_.Trusted();
    r.online_key = signer_.Online();
    r.nonces = &*nonces_;
    r.invoker = invoker;
    r.spool = [this](const protocol::ResultRequest& res) {
      return SpoolResult(state_.path(), res);
    };
    r.in_flight = &store;
    return r;
  }

  // Runs `job` with a stop that comes before its helper hears of it: the
  // job stays in flight, accepted, its nonce spent.
  void StopBeforeTheHelper(const protocol::Job& job, const InFlightStore& store,
                           bool connecting = false) {
    base::CancelScope stop(base::Context{});
    StopBeforeSending cut(stop, connecting);
    EXPECT_FALSE(MakeRunner(&cut, store).Run(stop.context(), job).has_value()) << job.id;
    ASSERT_TRUE(store.Holds(job.id));
    EXPECT_TRUE(store.Load(job.id)->accepted);
  }

  // Runs `job` through the helpers and stops the agent once the helper has
  // recorded the job as started.
  void StopDuringTheCall(const protocol::Job& job, const StandInHelpers& helpers) {
    privsep::Client route = helpers.Client();
    base::CancelScope stop = base::WithCancel(base::Context());
    const std::string started = journal_.path() + "/" + job.id + ".json";
    std::thread stopper([&] {
      for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
        absl::SleepFor(absl::Milliseconds(10));
      }
      stop.Cancel();
    });
    const bool ended = MakeRunner(&route, store_).Run(stop.context(), job).has_value();
    stopper.join();
    EXPECT_FALSE(ended) << job.id;
    ASSERT_TRUE(store_.Holds(job.id));
  }

  void Resolve(privsep::Invoker* route, const InFlightStore& store,
               const std::function<void(const protocol::Job&)>& rerun = nullptr) {
    ResolveInFlight(base::Context(), {.in_flight = store,
                                      .state_dir = state_.path(),
                                      .nonces = *nonces_,
                                      .invoker = route,
                                      .rerun = rerun});
  }
  void Resolve(privsep::Invoker* route) { Resolve(route, store_); }

  // The jobs the helpers carried out, in order.
  std::vector<std::string> Acted() const {
    std::vector<std::string> out;
    const std::string log = journal_.path() + "/acted.log";
    if (!std::filesystem::exists(log)) return out;
    for (const auto& l : ParseLines(ReadBytes(log), log)) out.push_back(l["jobId"]);
    return out;
  }
  // Waits up to 10 s for the helpers to have carried out `n` jobs.
  void AwaitActed(size_t n) const {
    for (int i = 0; i < 200 && Acted().size() < n; ++i) absl::SleepFor(absl::Milliseconds(50));
    ASSERT_EQ(Acted().size(), n);
  }

  std::optional<nlohmann::json> Held(const std::string& job_id) const {
    const std::string path = SpoolDir(state_.path()) + "/" + job_id + ".json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(ReadBytes(path));
  }

  TempDir state_;
  TempDir sockets_;
  TempDir journal_;
  InFlightStore store_{state_.path(), "boot-1"};
  JobSigner signer_;
  std::optional<NonceStore> nonces_;
  policy::Policy policy_;
};

// A stop during the helper call leaves no "failed" result: the job stays in
// flight, "still being carried out" (75) keeps it, and once the helper is
// done its recorded reply is the result, with the job's own start.
TEST_F(ResolveTest, AStopDuringTheCallEndsInTheHelpersResult) {
  auto helpers = Helpers("work=1500,output=12");
  privsep::Client route = helpers->Client();
  const protocol::Job job = signer_.Make("T1", "packages.applySecurity");
  StopDuringTheCall(job, *helpers);
  EXPECT_FALSE(Held("T1").has_value()) << "a result was recorded for a job still running";
  const std::string taken_at = store_.Load("T1")->taken_at.RFC3339();

  {
    LogCapture logs;
    Resolve(&route);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("INFO resolving jobs left in flight",
                            "INFO the helper is still carrying out a job in flight; it is asked "
                            "again later"));
  }
  EXPECT_TRUE(store_.Holds("T1"));
  EXPECT_FALSE(Held("T1").has_value());

  AwaitActed(1);
  Resolve(&route);
  EXPECT_FALSE(store_.Holds("T1"));
  const std::optional<nlohmann::json> held = Held("T1");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)["status"], "succeeded");
  EXPECT_EQ((*held)["output"], "012345678END");
  EXPECT_EQ((*held)["startedAt"], taken_at);
  EXPECT_THAT(Acted(), ElementsAre("T1"));
  EXPECT_THAT(Names(store_.Dir()), IsEmpty());
}

// Every kind of reply becomes the job's result, whether the helper carried
// the job out before the agent went away (its reply recorded) or never
// heard of it (carried out now); either way it runs exactly once.
TEST_F(ResolveTest, EachReplyKindBecomesTheResult) {
  struct Case {
    std::string behaviour;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit=0,output=5", "succeeded", ""},
      {"exit=7,error=dpkg was interrupted", "failed", "dpkg was interrupted"},
      {"exit=3,error=updates are paused", "refused_by_policy", "updates are paused"},
      {"exit=4,error=not served here", "unsupported_intent", "not served here"},
  };
  size_t acted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.behaviour);
    auto helpers = Helpers("work=1000," + c.behaviour);
    privsep::Client route = helpers->Client();
    const protocol::Job recorded = signer_.Make("R" + std::to_string(i), "packages.applySecurity");
    const protocol::Job unseen = signer_.Make("U" + std::to_string(i), "packages.applySecurity");
    StopDuringTheCall(recorded, *helpers);
    StopBeforeTheHelper(unseen, store_);
    AwaitActed(++acted);
    Resolve(&route);
    ++acted;
    for (const protocol::Job* job : {&recorded, &unseen}) {
      const std::optional<nlohmann::json> held = Held(job->id);
      ASSERT_TRUE(held.has_value()) << job->id;
      EXPECT_EQ((*held)["status"], c.status) << job->id;
      EXPECT_EQ(held->value("error", ""), c.error) << job->id;
      EXPECT_FALSE(store_.Holds(job->id));
    }
  }
  std::vector<std::string> each = Acted();
  std::sort(each.begin(), each.end());
  EXPECT_EQ(std::unique(each.begin(), each.end()), each.end()) << "a job was carried out twice";
  EXPECT_EQ(each.size(), 2 * cases.size());
}

// A stop while the agent connects to the helper is no failure of the job:
// it stays in flight, and the helper, which never heard of it, carries it
// out when it is resolved, once.
TEST_F(ResolveTest, AStopWhileConnectingLeavesTheJobInFlight) {
  auto helpers = Helpers("output=5");
  privsep::Client route = helpers->Client();
  StopBeforeTheHelper(signer_.Make("C1", "packages.applySecurity"), store_, /*connecting=*/true);
  EXPECT_FALSE(Held("C1").has_value()) << "a stop was recorded as the job's failure";
  Resolve(&route);
  const nlohmann::json held = Held("C1").value_or(nlohmann::json());
  EXPECT_EQ(held["status"], "succeeded") << held;
  EXPECT_EQ(held["output"], "01END");
  EXPECT_FALSE(store_.Holds("C1"));
  EXPECT_THAT(Acted(), ElementsAre("C1"));
}

// A helper that died while carrying the job out: nobody can know how it
// ended, and the result says so; a helper that cannot be reached keeps the
// record for later.
TEST_F(ResolveTest, AHelperGoneMidJobIsAnUnknownOutcome) {
  const protocol::Job job = signer_.Make("G1", "packages.applySecurity");
  {
    auto dying = Helpers("work=30000");
    StopDuringTheCall(job, *dying);
  }  // the helper is killed with the job under way

  {
    TempDir nowhere;
    StandInHelpers none(nowhere.path(), {});
    privsep::Client unreachable = none.Client();
    LogCapture logs;
    Resolve(&unreachable);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("INFO resolving jobs left in flight",
                            "WARN could not ask the helper about a job in flight; it is asked "
                            "again later"));
    EXPECT_TRUE(store_.Holds("G1"));
  }

  auto restarted = Helpers("");
  privsep::Client route = restarted->Client();
  Resolve(&route);
  const std::optional<nlohmann::json> held = Held("G1");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)["status"], "failed");
  EXPECT_THAT(held->value("error", ""),
              StartsWith("the helper stopped while carrying out this job (started "));
  EXPECT_THAT(Acted(), IsEmpty());
  EXPECT_FALSE(store_.Holds("G1"));
}

// The pre-recorded "succeeded" of a reboot: from this boot it is held back
// while the reboot is due, failed once it is past due, replaced by a
// refusal; from an earlier boot (the host did go down) it stands, and the
// helper is not asked.
TEST_F(ResolveTest, APreRecordIsResolvedInItsOwnBootOnly) {
  const std::string pre = PreRecordedOutput("host.reboot");
  {
    auto helpers = Helpers("scheduled=3600");
    privsep::Client route = helpers->Client();
    StopBeforeTheHelper(signer_.Make("B1", "host.reboot"), store_);
    ASSERT_EQ(Held("B1").value_or(nlohmann::json())["output"], pre);
    Resolve(&route);
    EXPECT_TRUE(store_.Holds("B1")) << "a reboot not yet due was given up";
    EXPECT_EQ(Held("B1").value_or(nlohmann::json())["output"], pre);
    Resolve(&route);
    EXPECT_THAT(Acted(), ElementsAre("B1"));
  }
  {
    auto helpers = Helpers("scheduled=-660");  // due 11 minutes ago
    privsep::Client route = helpers->Client();
    StopBeforeTheHelper(signer_.Make("B2", "host.reboot"), store_);
    Resolve(&route);
    const nlohmann::json held = Held("B2").value_or(nlohmann::json());
    EXPECT_EQ(held["status"], "failed");
    EXPECT_THAT(held.value("error", ""), StartsWith("the reboot scheduled for "));
    EXPECT_THAT(held.value("error", ""), HasSubstr(" did not happen"));
    EXPECT_THAT(held.value("output", ""), StartsWith("reboot scheduled for "));
    EXPECT_FALSE(store_.Holds("B2"));
  }
  {
    auto helpers = Helpers("exit=3,error=outside the reboot window");
    privsep::Client route = helpers->Client();
    StopBeforeTheHelper(signer_.Make("B3", "packages.applyAll", R"({"rebootIfRequired":true})"),
                        store_);
    ASSERT_EQ(Held("B3").value_or(nlohmann::json())["status"], "succeeded");
    Resolve(&route);
    const nlohmann::json held = Held("B3").value_or(nlohmann::json());
    EXPECT_EQ(held["status"], "refused_by_policy");
    EXPECT_EQ(held["error"], "outside the reboot window");
  }
  {
    auto helpers = Helpers("scheduled=60");
    privsep::Client route = helpers->Client();
    const InFlightStore before_reboot(state_.path(), "boot-0");
    StopBeforeTheHelper(signer_.Make("B4", "host.reboot"), before_reboot);
    const size_t acted = Acted().size();
    Resolve(&route);
    EXPECT_EQ(Held("B4").value_or(nlohmann::json())["output"], pre);
    EXPECT_FALSE(store_.Holds("B4"));
    EXPECT_EQ(Acted().size(), acted) << "the helper was asked about a reboot that happened";
  }
}

// Killed after the record and before the nonce was spent: nothing ran, so
// the job is run afresh. Killed after the nonce was spent and before the
// job was marked accepted: the record proves the nonce was this job's, so
// the helper decides, and the job never refuses itself as a replay.
TEST_F(ResolveTest, AKillAroundTheNonceEndsInATrueResult) {
  auto helpers = Helpers("");
  privsep::Client route = helpers->Client();
  const protocol::Job fresh = signer_.Make("K1", "service.restart", R"({"unit":"nginx.service"})");
  const protocol::Job spent = signer_.Make("K2", "service.restart", R"({"unit":"nginx.service"})");
  for (const protocol::Job* job : {&fresh, &spent}) {
    const auto req = HelperRequest(*job, "service.restart", *json::EncodeCompact(job->params));
    auto record = ReceivedRecord(*job, req, base::Timestamp::UTC(absl::Now()), "boot-1");
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(store_.Write(*record).has_value());
  }
  ASSERT_FALSE(nonces_->Check(spent.nonce, spent.not_after).value_or(true));

  std::vector<std::string> rerun;
  const Runner runner = MakeRunner(&route, store_);
  Resolve(&route, store_, [&](const protocol::Job& job) {
    rerun.push_back(job.id);
    const std::optional<protocol::ResultRequest> res = runner.Run(base::Context(), job);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, "succeeded");
    EXPECT_TRUE(SpoolResult(state_.path(), *res).has_value());
    EXPECT_TRUE(store_.Remove(job.id).has_value());
  });
  EXPECT_THAT(rerun, ElementsAre("K1"));
  EXPECT_EQ(Held("K2").value_or(nlohmann::json())["status"], "succeeded");
  EXPECT_THAT(Acted(), ElementsAre("K1", "K2"));
  EXPECT_TRUE(nonces_->Holds(fresh.nonce));
  EXPECT_THAT(Names(store_.Dir()), IsEmpty());
}

// The records are bounded: a new privileged job past the bound is refused
// before its nonce is spent, so it can be offered again later.
TEST_F(ResolveTest, TheInFlightBoundRefusesBeforeTheNonce) {
  for (size_t i = 0; i < kMaxInFlight; ++i) {
    InFlightRecord r;
    r.job_id = "F" + std::to_string(i);
    ASSERT_TRUE(store_.Write(r).has_value()) << i;
  }
  InFlightRecord again;
  again.job_id = "F0";
  EXPECT_TRUE(store_.Write(again).has_value()) << "rewriting a record counts against the bound";

  const protocol::Job job = signer_.Make("N1", "packages.applySecurity");
  const std::optional<protocol::ResultRequest> res =
      MakeRunner(nullptr, store_).Run(base::Context(), job);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, "failed");
  EXPECT_THAT(res->error, StartsWith("the job could not be recorded as in flight before its nonce "
                                     "was spent: agent: 100 jobs are in flight already"));
  EXPECT_FALSE(nonces_->Holds(job.nonce));
  EXPECT_FALSE(store_.Holds("N1"));
}

TEST(InFlightStore, ReadsBackOnlyWhatItWrote) {
  TempDir state;
  const InFlightStore store(state.path(), "boot-1");
  JobSigner signer;
  const protocol::Job job = signer.Make("J1", "packages.applySecurity");
  auto record = ReceivedRecord(job, HelperRequest(job, "packages.applySecurity", "{}"),
                               base::Timestamp::UTC(absl::FromUnixSeconds(1800000000)), "boot-1");
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(store.Write(*record).has_value());
  EXPECT_EQ(testsupport::ModeOf(store.Dir() + "/J1.json"), 0600u);
  auto back = store.Load("J1");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->request, record->request);
  EXPECT_EQ(RecordedJob(*back)->nonce, job.nonce);
  EXPECT_EQ(RecordedJob(*back)->signature, job.signature);

  const std::string good = ReadBytes(store.Dir() + "/J1.json");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"an unknown member", R"({"jobId":"J1","takenAt":"2027-01-15T08:00:00Z","bootId":"",)"
                            R"("job":{"id":"J1"},"extra":1})"},
      {"another job's record", R"({"jobId":"J2","takenAt":"2027-01-15T08:00:00Z","bootId":"",)"
                               R"("job":{"id":"J2"}})"},
      {"another job inside", R"({"jobId":"J1","takenAt":"2027-01-15T08:00:00Z","bootId":"",)"
                             R"("job":{"id":"J2"}})"},
      {"a job that does not decode",
       R"({"jobId":"J1","takenAt":"2027-01-15T08:00:00Z","bootId":"","job":{"id":7}})"},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const auto& [what, text] : bad) {
    testsupport::WriteBytes(store.Dir() + "/J1.json", text);
    EXPECT_FALSE(store.Load("J1").has_value()) << what;
  }
  InFlightRecord outside;
  outside.job_id = "../x";
  EXPECT_FALSE(store.Write(outside).has_value());
  EXPECT_FALSE(store.Holds("../x"));
}

TEST(ScheduledReboot, FindsTheTimeTheHelperNamed) {
  const absl::Time t = absl::FromUnixSeconds(1800000000);  // 2027-01-15T08:00:00Z
  EXPECT_EQ(ScheduledReboot("reboot scheduled for 2027-01-15T08:00:00Z"), t);
  EXPECT_EQ(ScheduledReboot("upgraded 3 packages\na reboot is required (linux-image) and is "
                            "scheduled for 2027-01-15T08:00:00Z."),
            t);
  EXPECT_EQ(ScheduledReboot("scheduled for 2027-01-15T09:00:00+01:00)"), t);
  EXPECT_EQ(ScheduledReboot("upgraded 3 packages"), std::nullopt);
  EXPECT_EQ(ScheduledReboot("reboot scheduled for soon"), std::nullopt);
}

}  // namespace
}  // namespace morlend::agent::jobs
