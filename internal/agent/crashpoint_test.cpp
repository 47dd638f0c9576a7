// Every write of a privileged job and of the delivery pass, cut in turn:
// each step of the state directory's seam fails, or the agent "crashes"
// there and the directory is left as a power cut (or a kill) at that
// moment could leave it. Then the agent starts again over the same
// directory, with the same helpers and control plane, and what must hold
// holds: the job never runs twice, no result says what did not happen,
// nothing is lost, and a spent nonce stays spent.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/deliver.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/poll.h"
#include "internal/agent/transport/client.h"
#include "internal/base/faultfs_test.h"
#include "internal/base/file.h"
#include "internal/base/statefs.h"
#include "internal/json/writer.h"
#include "internal/policy/policy.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
using base::FaultFs;
using testsupport::EnrolledControlPlane;
using testsupport::JobSigner;
using testsupport::LogCapture;
using testsupport::ParseLines;
using testsupport::ReadBytes;
using testsupport::StandInHelpers;
using testsupport::TempDir;

// How the first life of the agent ends at its cut step.
enum class Cut {
  kFail,      // the step fails with an errno; the agent goes on
  kKill,      // the process dies there: everything done before stays
  kPowerCut,  // the host loses power there: see FaultFs for what stays
};

std::string describe(Cut cut, size_t step, size_t kept, const FaultFs& fs) {
  std::string out = cut == Cut::kFail ? "fail" : cut == Cut::kKill ? "kill" : "power cut";
  out += " at step " + std::to_string(step);
  if (cut == Cut::kPowerCut) out += " keeping " + std::to_string(kept);
  out += "; steps:";
  for (const std::string& s : fs.Trace()) out += "\n  " + s;
  return out;
}

// A state directory in memory when the host has one: the steps' fsyncs
// then cost nothing, and what a power cut keeps is FaultFs's to say.
class StateDir {
 public:
  StateDir() {
    std::string tmpl = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
                           .append("morlend-crash-XXXXXX")
                           .string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty());
  }
  ~StateDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The route to the helpers as one more step of the agent's: a process that
// crashed before the call never makes it.
class CutRoute : public privsep::Invoker {
 public:
  CutRoute(privsep::Invoker& route, FaultFs& faults) : route_(route), faults_(faults) {}
  base::Result<privsep::Response> Invoke(const base::Context& ctx,
                                         const privsep::Request& req) override {
    TRY(faults_.Step("ask the helper " + req.intent));
    return route_.Invoke(ctx, req);
  }

 private:
  privsep::Invoker& route_;
  FaultFs& faults_;
};

class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = transport::NewClient({cp_.URL(), cp_.StateDir(), cp_.CAFile()});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    policy::Loaded loaded = policy::Parse(testsupport::kOpenPolicy);
    ASSERT_FALSE(loaded.error.has_value());
    policy_ = loaded.policy;
    const std::string b = "journal=" + journal_.path();
    helpers_ = std::make_unique<StandInHelpers>(
        sockets_.path(),
        std::vector<StandInHelpers::Socket>{
            {b, "apply-updates.sock"}, {b, "restart-unit.sock"}, {b, "reboot-host.sock"}});
  }

  // How often the helpers carried out `job_id`.
  size_t Acted(const std::string& job_id) const {
    const std::string log = journal_.path() + "/acted.log";
    if (!fs::exists(log)) return 0;
    size_t n = 0;
    for (const auto& l : ParseLines(ReadBytes(log), log)) n += l["jobId"] == job_id ? 1 : 0;
    return n;
  }

  // The results the control plane was sent for `job_id`.
  std::vector<nlohmann::json> Reports(const std::string& job_id) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : cp_.Reports()) {
      if (r["jobId"] == job_id) out.push_back(r);
    }
    return out;
  }

  jobs::Runner MakeRunner(const std::string& state, jobs::NonceStore& nonces,
                          const jobs::InFlightStore& in_flight, base::StateFs& fs,
                          privsep::Invoker& route) {
    jobs::Runner r;
    r.host_id = JobSigner::kHostID;
    r.policy = policy_;
    r.signers = signer_.Trusted();
    r.online_key = signer_.Online();
    r.nonces = &nonces;
    r.platform = &platform_;
    r.invoker = &route;
    r.spool = [&state, &fs](const protocol::ResultRequest& res) {
      return jobs::SpoolResult(state, res, fs);
    };
    r.in_flight = &in_flight;
    return r;
  }

  // The agent's first life over `state`, every write through `fs`: the job
  // runs and its result is settled as the poll loop settles it (spooled,
  // the record removed, reported, the spool file removed), then a delivery
  // pass. Returns every error the agent was handed or logged, as text.
  // A process that crashed makes no more calls: once `fs` has crashed,
  // nothing is reported.
  std::string FirstLife(const std::string& state, FaultFs& fs, const protocol::Job& job) {
    LogCapture logs;
    std::string seen;
    auto loaded = jobs::LoadNonceStore(state, absl::Now, fs);
    if (!loaded) return loaded.error().Message();
    jobs::NonceStore nonces = std::move(*loaded);
    const jobs::InFlightStore in_flight(state, "boot-1", fs);
    privsep::Client helpers = helpers_->Client();
    CutRoute route(helpers, fs);
    const base::Context ctx;
    const std::optional<protocol::ResultRequest> result =
        MakeRunner(state, nonces, in_flight, fs, route).Run(ctx, job);
    if (result) {
      seen += result->error + "\n";
      auto spooled = jobs::SpoolResult(state, *result, fs);
      if (!spooled) seen += spooled.error().Message() + "\n";
      auto removed = spooled ? in_flight.Remove(job.id) : base::Result<void>{};
      if (!removed) seen += removed.error().Message() + "\n";
      if (fs.Crashed()) return seen;
      if (auto sent = client_->ReportResult(ctx, *result);
          sent || PermanentlyRefused(sent.error())) {
        auto gone = fs.Remove(*jobs::SpoolPath(state, job.id));
        if (!gone && !base::Is(gone.error(), base::ErrNotExist)) {
          seen += gone.error().Message() + "\n";
        }
        if (!spooled) {
          auto forgot = in_flight.Remove(job.id);
          if (!forgot) seen += forgot.error().Message() + "\n";
        }
      }
    }
    if (!fs.Crashed())
      (void)DeliverPending(ctx, *client_, state, DeliveryPass::kAfterHeartbeat, fs);
    for (const auto& l : logs.Lines()) seen += l.dump() + "\n";
    return seen;
  }

  // The agent started again over `state` in boot `boot`, with the real file
  // system: stale temporaries removed, the replay store loaded, a startup
  // delivery, then a round of polling (in-flight jobs resolved first) and a
  // delivery, while the control plane offers
  // `job` until it holds a result for it. Returns the replay store.
  std::optional<jobs::NonceStore> Restart(const std::string& state, const std::string& boot,
                                          const protocol::Job& job) {
    for (const std::string& dir :
         {state, state + "/" + jobs::kSpoolDir, state + "/" + jobs::kInFlightDir}) {
      EXPECT_FALSE(base::RemoveStaleTemporaries(dir).error.has_value()) << dir;
    }
    auto loaded = jobs::LoadNonceStore(state);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    if (!loaded) return std::nullopt;
    const jobs::InFlightStore in_flight(state, boot);
    nlohmann::json script = {{"offer_until_result", nlohmann::json::array()}};
    script["offer_until_result"].push_back(
        nlohmann::json::parse(json::WriteCompact(*json::Encode(job))));
    cp_.SetScript(script.dump());
    privsep::Client route = helpers_->Client();
    const base::Context ctx;
    (void)DeliverPending(ctx, *client_, state, DeliveryPass::kStartup);
    {
      PollAndRun(ctx, PollInputs{.client = *client_,
                                 .state_dir = state,
                                 .host_id = JobSigner::kHostID,
                                 .nonces = *loaded,
                                 .platform = platform_,
                                 .elevate = &route,
                                 .clock_offset = absl::ZeroDuration(),
                                 .signers = signer_.Trusted(),
                                 .online_key = signer_.Online(),
                                 .policy = policy_,
                                 .in_flight = &in_flight});
      (void)DeliverPending(ctx, *client_, state, DeliveryPass::kAfterHeartbeat);
    }
    cp_.SetScript("{}");
    return std::move(*loaded);
  }

  // What must hold for `job` once the agent ran again after its cut.
  void ExpectSettled(const std::string& state, const protocol::Job& job,
                     const std::optional<jobs::NonceStore>& nonces, const std::string& where) {
    const size_t acted = Acted(job.id);
    EXPECT_LE(acted, 1u) << "the job ran twice: " << where;
    const std::vector<nlohmann::json> reports = Reports(job.id);
    EXPECT_FALSE(reports.empty()) << "no result reached the control plane: " << where;
    for (const auto& r : reports) {
      const std::string status = r.value("status", "");
      const std::string error = r.value("error", "");
      if (acted == 0) {
        EXPECT_NE(status, "succeeded") << "a success for a job no helper ran: " << where;
      } else {
        // The job ran: only its success, or a failure that says the outcome
        // is not known, is true of it.
        EXPECT_TRUE(status == "succeeded" || error.find("unknown") != std::string::npos)
            << status << ": " << error << " for a job that ran: " << where;
      }
    }
    if (acted == 1) {
      // The nonce that let it run stays spent, for every other job too.
      EXPECT_TRUE(nonces.has_value() && nonces->Holds(job.nonce))
          << "the nonce of a job that ran is lost: " << where;
    }
    // Settled: no record in flight and no result waiting.
    EXPECT_FALSE(jobs::InFlightStore(state, "").Holds(job.id)) << where;
    EXPECT_FALSE(fs::exists(*jobs::SpoolPath(state, job.id))) << where;
  }

  // One first life cut at `step` as `cut` says (`kept` for a power cut),
  // the restart, and the checks. How many directory operations were not
  // yet synced at the cut; nullopt once `step` is past the last step.
  std::optional<size_t> Cycle(const std::string& intent, Cut cut, size_t step, size_t kept,
                              int err) {
    const StateDir state;
    const protocol::Job job =
        signer_.Make("J" + std::to_string(++jobs_), intent,
                     intent == "packages.applySecurity" ? "{}" : R"({"delaySeconds": 0})");
    FaultFs faults;
    if (cut == Cut::kFail) {
      faults.FailAt(step, err);
    } else {
      faults.CrashAt(step);
    }
    const std::string seen = FirstLife(state.path(), faults, job);
    if (faults.Steps() < step) return std::nullopt;
    const std::string where = describe(cut, step, kept, faults);
    // A failed call to the helper says nothing of the job (it stays in
    // flight); a failed write must reach the agent's own code, which says so.
    if (cut == Cut::kFail && !faults.Trace()[step - 1].starts_with("ask ")) {
      EXPECT_NE(seen.find(base::ErrnoText(err)), std::string::npos)
          << "the failure was swallowed: " << where << "\n"
          << seen;
    }
    const size_t unsynced = faults.Unsynced();
    if (cut == Cut::kPowerCut) faults.PowerCut(kept);
    const std::optional<jobs::NonceStore> nonces =
        Restart(state.path(), cut == Cut::kPowerCut ? "boot-2" : "boot-1", job);
    ExpectSettled(state.path(), job, nonces, where);
    return unsynced;
  }

  // Every step of a job of `intent`, cut as `cut` says.
  void EveryStep(const std::string& intent, Cut cut) {
    if (cut != Cut::kPowerCut) {
      for (size_t step = 1; Cycle(intent, cut, step, 0, ENOSPC); ++step) {
      }
      return;
    }
    // Every prefix of the unsynced operations a power cut at each step
    // could keep (a few at most: every write syncs before the next).
    for (size_t step = 1;; ++step) {
      const std::optional<size_t> unsynced = Cycle(intent, cut, step, 0, 0);
      if (!unsynced) break;
      for (size_t kept = 1; kept <= *unsynced; ++kept) Cycle(intent, cut, step, kept, 0);
    }
  }

  TempDir sockets_;
  TempDir journal_;
  EnrolledControlPlane cp_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<StandInHelpers> helpers_;
  JobSigner signer_;
  policy::Policy policy_;
  testsupport::ScriptedPlatform platform_;
  int jobs_ = 0;
};

struct JobCut {
  std::string name;
  std::string intent;
  Cut cut;
};

// GoogleTest prints a parameter through this, in a failing case's listing.
std::ostream& operator<<(std::ostream& os, const JobCut& c) { return os << c.name; }

class JobCrashPointTest : public CrashPointTest, public ::testing::WithParamInterface<JobCut> {};

// An update job, and a reboot job, whose result is spooled before its
// helper is asked: one more write to cut, and a pre-record that must never
// stand for a reboot that was not asked for.
TEST_P(JobCrashPointTest, EveryStep) { EveryStep(GetParam().intent, GetParam().cut); }

INSTANTIATE_TEST_SUITE_P(
    Cuts, JobCrashPointTest,
    ::testing::Values(JobCut{"UpdateFails", "packages.applySecurity", Cut::kFail},
                      JobCut{"UpdateKilled", "packages.applySecurity", Cut::kKill},
                      JobCut{"UpdatePowerCut", "packages.applySecurity", Cut::kPowerCut},
                      JobCut{"RebootFails", "host.reboot", Cut::kFail},
                      JobCut{"RebootKilled", "host.reboot", Cut::kKill},
                      JobCut{"RebootPowerCut", "host.reboot", Cut::kPowerCut}),
    [](const ::testing::TestParamInfo<JobCut>& info) { return info.param.name; });

// The delivery pass over three held results, and one whose job is still in
// flight, cut at each of its steps (the listing, each removal and each
// directory sync): after the next pass every held result reached the
// control plane as it was held (a removal a power cut undid sends one
// twice, which the control plane takes again; none is lost), the spool
// holds only the result of the job in flight, which was never sent.
TEST_F(CrashPointTest, EveryStepOfADeliveryPass) {
  const base::Context ctx;
  int pass = 0;
  for (const Cut cut : {Cut::kFail, Cut::kKill, Cut::kPowerCut}) {
    for (size_t step = 1;; ++step) {
      const StateDir state;
      const std::string n = std::to_string(++pass);
      const std::vector<std::string> held = {"A" + n, "B" + n, "C" + n};
      std::vector<std::string> statuses = {"succeeded", "failed", "refused_by_policy"};
      for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(jobs::SpoolResult(state.path(), testsupport::HeldResult(held[i], statuses[i])));
      }
      const std::string waiting = "D" + n;
      ASSERT_TRUE(jobs::SpoolResult(state.path(), testsupport::HeldResult(waiting)));
      fs::create_directories(state.path() + "/inflight");
      testsupport::WriteBytes(state.path() + "/inflight/" + waiting + ".json", "{}");

      FaultFs faults;
      if (cut == Cut::kFail) {
        faults.FailAt(step, EIO);
      } else {
        faults.CrashAt(step);
      }
      std::string seen;
      {
        LogCapture logs;
        (void)DeliverPending(ctx, *client_, state.path(), DeliveryPass::kAfterHeartbeat, faults);
        for (const auto& l : logs.Lines()) seen += l.dump() + "\n";
      }
      if (faults.Steps() < step) break;
      const std::string where = describe(cut, step, 0, faults);
      if (cut == Cut::kFail) {
        EXPECT_NE(seen.find(base::ErrnoText(EIO)), std::string::npos)
            << "the failure was not logged: " << where << "\n"
            << seen;
      }
      // The worst a power cut can do here: undo every removal not synced.
      if (cut == Cut::kPowerCut) faults.PowerCut(0);
      const DeliveryReport next =
          DeliverPending(ctx, *client_, state.path(), DeliveryPass::kStartup);
      EXPECT_FALSE(next.stopped) << where;
      for (size_t i = 0; i < held.size(); ++i) {
        const std::vector<nlohmann::json> reports = Reports(held[i]);
        ASSERT_FALSE(reports.empty()) << held[i] << " was lost: " << where;
        for (const auto& r : reports) EXPECT_EQ(r["status"], statuses[i]) << where;
      }
      EXPECT_TRUE(Reports(waiting).empty()) << where;
      EXPECT_THAT(testsupport::Names(state.path() + "/pending-results"),
                  ::testing::ElementsAre(waiting + ".json"))
          << where;
    }
  }
}

}  // namespace
}  // namespace morlend::agent
