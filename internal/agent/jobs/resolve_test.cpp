#include "internal/agent/jobs/resolve.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/runner_test.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/transport/client.h"
#include "internal/base/faults_test.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/wait.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::JobSigner;
using testsupport::LogCapture;
using testsupport::Names;
using testsupport::ParseLines;
using testsupport::ReadBytes;
using testsupport::StandInHelpers;
using testsupport::TempDir;
using testsupport::WaitFor;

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

class ResolveTest : public RunnerFixture {
 protected:
  // Helpers on all three sockets keeping one journal, each with `extra`
  // behaviour.
  std::unique_ptr<StandInHelpers> Helpers(const std::string& extra) {
    const std::string b = "journal=" + journal_.path() + (extra.empty() ? "" : "," + extra);
    return std::make_unique<StandInHelpers>(
        sockets_.path(),
        std::vector<StandInHelpers::Socket>{
            {b, "apply-updates.sock"}, {b, "restart-unit.sock"}, {b, "reboot-host.sock"}});
  }

  // Runs `job` with a stop that comes before its helper hears of it: the
  // job stays in flight, accepted, its nonce spent.
  void StopBeforeTheHelper(const protocol::Job& job, const InFlightStore& store,
                           bool connecting = false) {
    base::CancelScope stop(base::Context{});
    StopBeforeSending cut(stop, connecting);
    EXPECT_FALSE(MakeRunner(&cut, &store).Run(stop.context(), job).has_value()) << job.id;
    ASSERT_TRUE(store.Holds(job.id));
    EXPECT_TRUE(store.Load(job.id)->accepted);
  }

  // Runs `job` through the helpers and stops the agent once the helper has
  // recorded the job as started.
  void StopDuringTheCall(const protocol::Job& job, const StandInHelpers& helpers,
                         const InFlightStore* store = nullptr) {
    if (store == nullptr) store = &store_;
    privsep::Client route = helpers.Client();
    base::CancelScope stop = base::WithCancel(base::Context());
    const std::string started = journal_.path() + "/" + job.id + ".json";
    std::thread stopper([&] {
      WaitFor([&] { return std::filesystem::exists(started); }, std::chrono::seconds(10),
              "the helper to start job " + job.id);
      stop.Cancel();
    });
    const bool ended = MakeRunner(&route, store).Run(stop.context(), job).has_value();
    stopper.join();
    EXPECT_FALSE(ended) << job.id;
    ASSERT_TRUE(store->Holds(job.id));
  }

  ResolveInputs Inputs(privsep::Invoker* route,
                       const std::function<void(const protocol::Job&)>& rerun = nullptr) {
    return {.in_flight = store_,
            .state_dir = state_.path(),
            .nonces = *nonces_,
            .invoker = route,
            .rerun = rerun};
  }
  std::vector<Resolved> Resolve(privsep::Invoker* route,
                                const std::function<void(const protocol::Job&)>& rerun = nullptr) {
    return ResolveInFlight(base::Context(), Inputs(route, rerun));
  }
  // How the one record of `job_id` was resolved.
  Resolution ResolveOne(privsep::Invoker* route, const std::string& job_id) {
    return ResolveInFlightJob(base::Context(), Inputs(route), job_id).how;
  }

  // The jobs the helpers carried out, in order.
  std::vector<std::string> Acted() const {
    std::vector<std::string> out;
    const std::string log = journal_.path() + "/acted.log";
    if (!std::filesystem::exists(log)) return out;
    for (const auto& l : ParseLines(ReadBytes(log), log)) out.push_back(l["jobId"]);
    return out;
  }
  // Waits up to 10 s for the helpers to have carried out `n` jobs, and
  // no more than that.
  void AwaitActed(size_t n) const {
    WaitFor([&] { return Acted().size() >= n; }, std::chrono::seconds(10),
            std::to_string(n) + " jobs carried out by the helpers");
    ASSERT_EQ(Acted().size(), n);
  }

  std::optional<nlohmann::json> Held(const std::string& job_id) const {
    const std::string path = SpoolDir(state_.path()) + "/" + job_id + ".json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(ReadBytes(path));
  }

  // An accepted record of `job` taken `age` ago in `boot`, written by hand,
  // with a pre-record spooled when `job` may not return.
  void Aged(const protocol::Job& job, absl::Duration age, const std::string& boot = "boot-1") {
    auto decided = intent::Decode(job.intent, *json::EncodeCompact(job.params));
    ASSERT_TRUE(decided.has_value());
    const base::Timestamp taken = base::Timestamp::UTC(absl::Now() - age);
    auto record = ReceivedRecord(
        job, HelperRequest(job, job.intent, *json::EncodeCompact(job.params)), taken, boot);
    ASSERT_TRUE(record.has_value());
    record->accepted = true;
    ASSERT_TRUE(store_.Write(*record).has_value());
    if (intent::MayNotReturn(decided->spec, decided->params)) {
      protocol::ResultRequest pre;
      pre.job_id = job.id;
      pre.status = "succeeded";
      pre.started_at = taken;
      pre.finished_at = taken;
      pre.output = PreRecordedOutput(job.intent);
      ASSERT_TRUE(SpoolResult(state_.path(), pre).has_value());
    }
  }

  TempDir journal_;
  InFlightStore store_{state_.path(), "boot-1"};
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

  EXPECT_EQ(ResolveOne(&route, "T1"), Resolution::kInProgress);
  EXPECT_TRUE(store_.Holds("T1"));
  EXPECT_FALSE(Held("T1").has_value());

  AwaitActed(1);
  {
    LogCapture logs;
    const std::vector<Resolved> resolved = Resolve(&route);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].how, Resolution::kHelperReplied);
    // The line that says a job ended is read by operators and by the kill
    // tests alike.
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["msg"], "job finished");
    EXPECT_EQ(lines[1]["job"], "T1");
    EXPECT_EQ(lines[1]["status"], "succeeded");
    EXPECT_EQ(lines[1]["resolved"], true);
  }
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
    for (const Resolved& r : Resolve(&route)) EXPECT_EQ(r.how, Resolution::kHelperReplied);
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
  EXPECT_EQ(ResolveOne(&route, "C1"), Resolution::kHelperReplied);
  const nlohmann::json held = Held("C1").value_or(nlohmann::json());
  EXPECT_EQ(held["status"], "succeeded") << held;
  EXPECT_EQ(held["output"], "01END");
  EXPECT_FALSE(store_.Holds("C1"));
  EXPECT_THAT(Acted(), ElementsAre("C1"));
}

// The first call ends without a result of its own in three ways that say
// nothing of the outcome: the helper answers 75 (another of its processes
// holds the job), or it recorded the job and then closed the connection
// without a reply, or its reply does not decode. Each keeps the job in
// flight, and resolving it gives what the helper recorded, with the job
// carried out once.
TEST_F(ResolveTest, AFirstCallWithoutAnAnswerKeepsTheJobInFlight) {
  struct Case {
    std::string behaviour;
    bool acts;  // the helper carries the job out on the first call
  };
  for (const Case& c : std::vector<Case>{{"busy", false}, {"cutoff,output=5", true}}) {
    SCOPED_TRACE(c.behaviour);
    const protocol::Job job =
        signer_.Make("A" + c.behaviour.substr(0, 3), "packages.applySecurity");
    {
      auto first = Helpers(c.behaviour);
      privsep::Client route = first->Client();
      EXPECT_FALSE(MakeRunner(&route, &store_).Run(base::Context(), job).has_value());
      ASSERT_TRUE(store_.Holds(job.id));
      EXPECT_FALSE(Held(job.id).has_value());
      EXPECT_EQ(ResolveOne(&route, job.id),
                c.acts ? Resolution::kHelperReplied : Resolution::kInProgress);
    }
    if (!c.acts) {
      auto later = Helpers("output=5");
      privsep::Client route = later->Client();
      EXPECT_EQ(ResolveOne(&route, job.id), Resolution::kHelperReplied);
    }
    const nlohmann::json held = Held(job.id).value_or(nlohmann::json());
    EXPECT_EQ(held["status"], "succeeded") << held;
    EXPECT_EQ(held["output"], "01END");
    EXPECT_EQ(held["exitCode"], 0);
    EXPECT_FALSE(store_.Holds(job.id));
  }
  EXPECT_EQ(Acted().size(), 2u);

  // A reply that does not decode, from a helper keeping no journal.
  TempDir dir;
  StandInHelpers twice(dir.path(), {{"twice", "apply-updates.sock"}});
  privsep::Client route = twice.Client();
  const protocol::Job job = signer_.Make("D1", "packages.applySecurity");
  EXPECT_FALSE(MakeRunner(&route, &store_).Run(base::Context(), job).has_value());
  EXPECT_TRUE(store_.Holds("D1"));
  // Without a record to carry it over, the same exchange is a failure
  // that names no exit code.
  const std::optional<protocol::ResultRequest> res =
      MakeRunner(&route).Run(base::Context(), signer_.Make("D2", "packages.applySecurity"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, "failed");
  EXPECT_THAT(res->error, StartsWith("privsep: the helper's reply could not be decoded: "));
  EXPECT_EQ(res->exit_code, 0);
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
    EXPECT_EQ(ResolveOne(&unreachable, "G1"), Resolution::kUnreachable);
    EXPECT_TRUE(store_.Holds("G1"));
  }

  auto restarted = Helpers("");
  privsep::Client route = restarted->Client();
  {
    LogCapture logs;
    EXPECT_EQ(ResolveOne(&route, "G1"), Resolution::kHelperReplied);
    // The host's own record says why the job did not succeed.
    bool logged = false;
    for (const auto& line : logs.Lines()) {
      if (line["msg"] != "job finished") continue;
      logged = true;
      EXPECT_EQ(line["status"], "failed");
      EXPECT_THAT(line.value("error", ""),
                  StartsWith("the helper stopped while carrying out this job (started "));
    }
    EXPECT_TRUE(logged) << "no \"job finished\" line";
  }
  const std::optional<nlohmann::json> held = Held("G1");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)["status"], "failed");
  EXPECT_THAT(held->value("error", ""),
              StartsWith("the helper stopped while carrying out this job (started "));
  EXPECT_THAT(Acted(), IsEmpty());
  EXPECT_FALSE(store_.Holds("G1"));
}

// A pre-record (the "succeeded" written before a reboot, or an update that
// may reboot) and any record from an earlier boot are only looked up: the
// helper's journal decides, and the helper never acts for the lookup.
TEST_F(ResolveTest, TheJournalDecidesPreRecordsAndEarlierBoots) {
  const std::string pre = PreRecordedOutput("host.reboot");
  const InFlightStore earlier(state_.path(), "boot-0");
  struct Case {
    std::string id;
    std::string intent;
    std::string params;
    std::string behaviour;  // "" with gone: the helper is killed mid-job
    enum { kRecorded, kGone, kUnseen } helper;
    bool earlier_boot;
    Resolution how;
    std::string status;
    std::string error;  // a prefix
    std::string output;
  };
  const std::string reboot = "host.reboot";
  const std::string apply = "packages.applyAll";
  const std::string may_reboot = R"({"rebootIfRequired":true})";
  const std::vector<Case> cases = {
      // This boot: a scheduled reboot waits, through the grace, then fails.
      {"S1", reboot, "{}", "scheduled=3600", Case::kRecorded, false, Resolution::kRebootDue, "", "",
       ""},
      {"S2", reboot, "{}", "scheduled=-300", Case::kRecorded, false, Resolution::kRebootDue, "", "",
       ""},
      {"S3", reboot, "{}", "scheduled=-660", Case::kRecorded, false,
       Resolution::kRebootDidNotHappen, "failed", "the reboot scheduled for ",
       "reboot scheduled for "},
      {"S4", apply, may_reboot, "exit=3,error=outside the reboot window", Case::kRecorded, false,
       Resolution::kFromJournal, "refused_by_policy", "outside the reboot window", ""},
      {"S5", apply, may_reboot, "output=5", Case::kRecorded, false, Resolution::kFromJournal,
       "succeeded", "", "01END"},
      {"S6", reboot, "{}", "scheduled=60", Case::kUnseen, false, Resolution::kOutcomeUnknown,
       "failed", "the helper has no record of this job, so it was not carried out (the request",
       ""},
      // An earlier boot: a recorded success keeps the pre-record; anything
      // else replaces it.
      {"E1", reboot, "{}", "scheduled=60", Case::kRecorded, true, Resolution::kFromJournal,
       "succeeded", "", pre},
      {"E2", reboot, "{}", "exit=3,error=outside the reboot window", Case::kRecorded, true,
       Resolution::kFromJournal, "refused_by_policy", "outside the reboot window", ""},
      {"E3", apply, may_reboot, "exit=1,error=dist-upgrade failed", Case::kRecorded, true,
       Resolution::kFromJournal, "failed", "dist-upgrade failed", ""},
      {"E4", reboot, "{}", "", Case::kGone, true, Resolution::kOutcomeUnknown, "failed",
       "the helper stopped while carrying out this job (started ", ""},
      {"E5", reboot, "{}", "scheduled=60", Case::kUnseen, true, Resolution::kOutcomeUnknown,
       "failed", "the helper has no record of this job, so it was not carried out before the host ",
       ""},
      {"E6", "service.restart", R"({"unit":"nginx.service"})", "exit=0", Case::kUnseen, true,
       Resolution::kOutcomeUnknown, "failed", "the helper has no record of this job", ""},
      {"E7", "packages.applySecurity", "{}", "exit=0,output=5", Case::kRecorded, true,
       Resolution::kFromJournal, "succeeded", "", "01END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const protocol::Job job = signer_.Make(c.id, c.intent, c.params);
    const InFlightStore& taken_in = c.earlier_boot ? earlier : store_;
    if (c.helper == Case::kGone) {
      auto dying = Helpers("work=30000");
      StopDuringTheCall(job, *dying, &taken_in);
    } else if (c.helper == Case::kRecorded) {
      // The helper finishes after the agent went away, and records its
      // reply.
      const size_t before = Acted().size();
      auto first = Helpers("work=300," + c.behaviour);
      StopDuringTheCall(job, *first, &taken_in);
      AwaitActed(before + 1);
    } else {
      StopBeforeTheHelper(job, taken_in);
    }
    auto helpers = Helpers(c.behaviour);
    privsep::Client route = helpers->Client();
    const size_t acted = Acted().size();
    const Resolved got = ResolveInFlightJob(base::Context(), Inputs(&route), c.id);
    EXPECT_EQ(got.how, c.how) << ToString(got.how);
    EXPECT_EQ(Acted().size(), acted) << "the helper acted on a lookup";
    EXPECT_EQ(store_.Holds(c.id), LeftInFlight(c.how));
    const nlohmann::json held = Held(c.id).value_or(nlohmann::json());
    if (LeftInFlight(c.how)) {
      EXPECT_EQ(held.value("output", ""), pre) << "the pre-record was replaced too soon";
      continue;
    }
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(held["status"], c.status);
    EXPECT_THAT(held.value("error", ""), StartsWith(c.error));
    EXPECT_THAT(held.value("output", ""), StartsWith(c.output));
    if (c.how == Resolution::kOutcomeUnknown) {
      EXPECT_EQ(held["exitCode"], 0);
    }
  }
}

// A helper that cannot be asked keeps a job in flight, but not for ever:
// kMaxUnanswered after the job was taken it fails with an unknown outcome
// (a pre-record of an earlier boot then stands, as the host did go down),
// and a reboot of this boot whose helper cannot be asked fails once it is
// overdue, even sooner, the grace given to a slow shutdown.
TEST_F(ResolveTest, WaitingIsBounded) {
  const protocol::Job reboot = signer_.Make("W1", "host.reboot", R"({"delaySeconds":60})");
  const absl::Duration latest = privsep::InvokeFor("host.reboot") + absl::Seconds(60);
  struct Case {
    std::string behaviour;  // "" : no helper at all
    protocol::Job job;
    absl::Duration age;
    std::string boot;
    Resolution how;
    std::string error;
  };
  const protocol::Job apply = signer_.Make("W2", "packages.applySecurity");
  const protocol::Job old_boot = signer_.Make("W3", "host.reboot");
  const std::vector<Case> cases = {
      {"", apply, kMaxUnanswered - absl::Hours(1), "boot-1", Resolution::kUnreachable, ""},
      {"", apply, kMaxUnanswered + absl::Minutes(1), "boot-1", Resolution::kGivenUp,
       "its helper could not be asked since "},
      {"busy", apply, kMaxUnanswered - absl::Hours(1), "boot-1", Resolution::kInProgress, ""},
      {"busy", apply, kMaxUnanswered + absl::Minutes(1), "boot-1", Resolution::kGivenUp,
       "its helper could not be asked since "},
      {"oldproto", old_boot, kMaxUnanswered - absl::Hours(1), "boot-0", Resolution::kUnreachable,
       ""},
      {"oldproto", old_boot, kMaxUnanswered + absl::Minutes(1), "boot-0", Resolution::kGivenUp, ""},
      {"", reboot, latest + kRebootGrace / 2, "boot-1", Resolution::kUnreachable, ""},
      {"busy", reboot, latest + kRebootGrace / 2, "boot-1", Resolution::kInProgress, ""},
      {"", reboot, latest + kRebootGrace + absl::Minutes(1), "boot-1",
       Resolution::kRebootDidNotHappen, "the reboot this job asked for was due by "},
      // A helper still at the job may yet schedule the reboot.
      {"busy", reboot, latest + kRebootGrace + absl::Minutes(1), "boot-1", Resolution::kInProgress,
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.behaviour);
    Aged(c.job, c.age, c.boot);
    TempDir dir;
    std::vector<StandInHelpers::Socket> sockets;
    if (!c.behaviour.empty()) {
      sockets = {{c.behaviour, "apply-updates.sock"}, {c.behaviour, "reboot-host.sock"}};
    }
    StandInHelpers helpers(dir.path(), sockets);
    privsep::Client route = helpers.Client();
    const Resolved got = ResolveInFlightJob(base::Context(), Inputs(&route), c.job.id);
    EXPECT_EQ(got.how, c.how) << ToString(got.how);
    EXPECT_EQ(store_.Holds(c.job.id), LeftInFlight(c.how));
    if (LeftInFlight(c.how)) {
      EXPECT_FALSE(got.result.has_value());
      continue;
    }
    ASSERT_TRUE(got.result.has_value());
    const nlohmann::json held = Held(c.job.id).value_or(nlohmann::json());
    if (c.error.empty()) {
      EXPECT_EQ(held["status"], "succeeded");
      EXPECT_EQ(held["output"], PreRecordedOutput("host.reboot"));
    } else {
      EXPECT_EQ(held["status"], "failed");
      EXPECT_THAT(held.value("error", ""), StartsWith(c.error));
      EXPECT_EQ(held["exitCode"], 0);
    }
    ASSERT_TRUE(store_.Remove(c.job.id).has_value());
    std::filesystem::remove(SpoolDir(state_.path()) + "/" + c.job.id + ".json");
  }
}

// A result that cannot be spooled keeps its record, so it is asked for
// again rather than lost; once the spool works it ends.
TEST_F(ResolveTest, AResultThatCannotBeSpooledKeepsItsRecord) {
  auto helpers = Helpers("output=5");
  privsep::Client route = helpers->Client();
  StopBeforeTheHelper(signer_.Make("P1", "packages.applySecurity"), store_);
  testsupport::WriteBytes(SpoolDir(state_.path()), "not a directory");
  const Resolved got = ResolveInFlightJob(base::Context(), Inputs(&route), "P1");
  EXPECT_EQ(got.how, Resolution::kSpoolFailed);
  EXPECT_TRUE(store_.Holds("P1"));
  std::filesystem::remove(SpoolDir(state_.path()));
  EXPECT_EQ(ResolveOne(&route, "P1"), Resolution::kHelperReplied);
  EXPECT_EQ(Held("P1").value_or(nlohmann::json())["output"], "01END");
  EXPECT_FALSE(store_.Holds("P1"));
  EXPECT_THAT(Acted(), ElementsAre("P1"));
}

// Killed after the record and before the nonce was spent, or after the
// nonce was spent and before the job was marked accepted: no helper heard
// of it, so the agent's acceptance is finished first, the policy decision
// included. A job the policy refuses gets the refusal and never reaches a
// helper; the others run once, and none refuses itself as a replay.
TEST_F(ResolveTest, AKillAroundTheNonceFinishesTheAcceptance) {
  auto helpers = Helpers("");
  privsep::Client route = helpers->Client();
  const protocol::Job fresh = signer_.Make("K1", "service.restart", R"({"unit":"nginx.service"})");
  const protocol::Job spent = signer_.Make("K2", "service.restart", R"({"unit":"nginx.service"})");
  const protocol::Job refused = signer_.Make("K3", "service.restart", R"({"unit":"ssh.service"})");
  for (const protocol::Job* job : {&fresh, &spent, &refused}) {
    const auto req = HelperRequest(*job, "service.restart", *json::EncodeCompact(job->params));
    auto record = ReceivedRecord(*job, req, base::Timestamp::UTC(absl::Now()), "boot-1");
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(store_.Write(*record).has_value());
  }
  for (const protocol::Job* job : {&spent, &refused}) {
    ASSERT_FALSE(nonces_->Check(job->nonce, job->not_after).value_or(true));
  }

  EXPECT_EQ(ResolveOne(&route, "K1"), Resolution::kAwaitingAcceptance) << "no way to run it";
  std::map<std::string, std::string> status;
  const Runner runner = MakeRunner(&route, &store_);
  const std::vector<Resolved> resolved = Resolve(&route, [&](const protocol::Job& job) {
    const std::optional<protocol::ResultRequest> res = runner.Run(base::Context(), job);
    ASSERT_TRUE(res.has_value());
    status[job.id] = res->status;
    EXPECT_TRUE(SpoolResult(state_.path(), *res).has_value());
    EXPECT_TRUE(store_.Remove(job.id).has_value());
  });
  ASSERT_EQ(resolved.size(), 3u);
  for (const Resolved& r : resolved) EXPECT_EQ(r.how, Resolution::kRerun);
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"K1", "succeeded"}, {"K2", "succeeded"}, {"K3", "refused_by_policy"}}));
  EXPECT_THAT(Acted(), ElementsAre("K1", "K2"));
  EXPECT_TRUE(nonces_->Holds(fresh.nonce));
  EXPECT_THAT(Names(store_.Dir()), IsEmpty());

  // A record already accepted is never run again, only resolved.
  const protocol::Job accepted =
      signer_.Make("K4", "service.restart", R"({"unit":"nginx.service"})");
  StopBeforeTheHelper(accepted, store_);
  EXPECT_FALSE(runner.Run(base::Context(), accepted).has_value());
  EXPECT_THAT(Acted(), ElementsAre("K1", "K2"));
}

// An unreadable record goes, and says so in what it returns.
TEST_F(ResolveTest, AnUnreadableRecordIsRemoved) {
  InFlightRecord r;
  r.job_id = "U1";
  ASSERT_TRUE(store_.Write(r).has_value());
  testsupport::WriteBytes(store_.Dir() + "/U1.json", "{");
  const Resolved got = ResolveInFlightJob(base::Context(), Inputs(nullptr), "U1");
  EXPECT_EQ(got.how, Resolution::kRecordUnreadable);
  EXPECT_FALSE(store_.Holds("U1"));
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
      MakeRunner(nullptr, &store_).Run(base::Context(), job);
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
  // The request a resolution sends again carries the job as it was signed.
  auto req = privsep::DecodeRequest(back->request);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->job, *json::EncodeCompact(job));
  EXPECT_EQ(*privsep::EncodeRequest(*req), back->request) << "re-sent as other bytes";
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

// Removing a record syncs its directory, so that a record once gone stays
// gone after a power loss; a sync that fails is the removal's error.
TEST(InFlightStore, RemovalSyncsTheDirectory) {
  TempDir state;
  const InFlightStore store(state.path(), "boot-1");
  InFlightRecord r;
  r.job_id = "J1";
  ASSERT_TRUE(store.Write(r).has_value());
  const std::string out =
      testsupport::WithFailingSyscalls({testsupport::kOpenDirectory}, EIO, [&]() -> std::string {
        auto removed = store.Remove("J1");
        return removed ? "removed" : removed.error().Message();
      });
  EXPECT_THAT(out, HasSubstr("input/output error"));
  EXPECT_FALSE(store.Holds("J1")) << "the file itself went";
  EXPECT_TRUE(store.Remove("J1").has_value()) << "a missing record is success";
}

TEST(ScheduledReboot, FindsTheTimeTheHelperNamed) {
  const absl::Time t = absl::FromUnixSeconds(1800000000);  // 2027-01-15T08:00:00Z
  EXPECT_EQ(ScheduledReboot("reboot scheduled for 2027-01-15T08:00:00Z"), t);
  EXPECT_EQ(ScheduledReboot("upgraded 3 packages\na reboot is required (linux-image) and is "
                            "scheduled for 2027-01-15T08:00:00Z."),
            t);
  EXPECT_EQ(ScheduledReboot("scheduled for 2027-01-15T09:00:00+01:00)"), t);
  // The helper's own line comes last; a time named earlier in the output
  // (a package's message) is not the reboot's, and a last line that names
  // no time means that no reboot was scheduled.
  EXPECT_EQ(ScheduledReboot("Setting up foo: a job is scheduled for 2027-01-01T00:00:00Z\n"
                            "a reboot is required (linux-image) and is scheduled for "
                            "2027-01-15T08:00:00Z"),
            t);
  EXPECT_EQ(ScheduledReboot("reboot scheduled for 2027-01-15T08:00:00Z; reboot scheduled for "
                            "2027-01-15T08:05:00Z"),
            t + absl::Minutes(5));
  EXPECT_EQ(ScheduledReboot("fsck scheduled for 2027-01-01T00:00:00Z\na reboot is required but "
                            "is not scheduled: a job is scheduled for later"),
            std::nullopt);
  EXPECT_EQ(ScheduledReboot("upgraded 3 packages"), std::nullopt);
  EXPECT_EQ(ScheduledReboot("reboot scheduled for soon"), std::nullopt);
}

}  // namespace
}  // namespace morlend::agent::jobs
