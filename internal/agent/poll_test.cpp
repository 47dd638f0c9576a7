#include "internal/agent/poll.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/encoding.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/transport/client.h"
#include "internal/collect/platform/debian.h"
#include "internal/collect/simcache.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/wait.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::EnrolledControlPlane;
using testsupport::JobSigner;
using testsupport::kOpenPolicy;
using testsupport::LogCapture;
using testsupport::Names;
using testsupport::ScriptedPlatform;
using testsupport::StandInHelpers;
using testsupport::TempDir;
using testsupport::WaitFor;

nlohmann::json asJson(const protocol::Job& job) {
  return nlohmann::json::parse(json::WriteCompact(*json::Encode(job)));
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = jobs::LoadNonceStore(sockets_.path());
    ASSERT_TRUE(store.has_value());
    nonces_.emplace(std::move(*store));
    policy::Loaded loaded = policy::Parse(kOpenPolicy);
    ASSERT_FALSE(loaded.error.has_value());
    policy_ = loaded.policy;
  }

  // Serves `polls` (each a list of jobs) with report statuses `results`.
  void Serve(const std::vector<std::vector<protocol::Job>>& polls,
             const nlohmann::json& results = nlohmann::json::object(),
             const nlohmann::json& on_report = nlohmann::json::object()) {
    nlohmann::json script = {
        {"polls", nlohmann::json::array()}, {"results", results}, {"on_report", on_report}};
    for (const auto& poll : polls) {
      nlohmann::json jobs = nlohmann::json::array();
      for (const auto& j : poll) jobs.push_back(asJson(j));
      script["polls"].push_back(jobs);
    }
    cp_.SetScript(script.dump());
    auto client = transport::NewClient({cp_.URL(), cp_.StateDir(), cp_.CAFile()});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }

  void PollOnce(const base::Context& ctx, privsep::Invoker* invoker,
                const collect::Platform* platform = nullptr,
                collect::SimulationCache* simulations = nullptr,
                const std::string& policy_path = "") {
    PollAndRun(ctx, PollInputs{.client = *client_,
                               .state_dir = cp_.StateDir(),
                               .host_id = JobSigner::kHostID,
                               .nonces = *nonces_,
                               .platform = platform != nullptr ? *platform : platform_,
                               .elevate = invoker,
                               .clock_offset = absl::ZeroDuration(),
                               .signers = signer_.Trusted(),
                               .online_key = signer_.Online(),
                               .policy = policy_,
                               .policy_path = policy_path,
                               .simulations = simulations,
                               .in_flight = &in_flight_});
  }

  std::string Spool() const { return cp_.StateDir() + "/pending-results"; }

  TempDir sockets_;
  EnrolledControlPlane cp_;
  jobs::InFlightStore in_flight_{cp_.StateDir(), "boot-1"};
  JobSigner signer_;
  std::optional<jobs::NonceStore> nonces_;
  policy::Policy policy_;
  ScriptedPlatform platform_;
  std::unique_ptr<transport::Client> client_;
};

TEST_F(PollTest, EmptyPollRunsAndLogsNothing) {
  Serve({});
  LogCapture logs;
  PollOnce(base::Context(), nullptr);
  EXPECT_THAT(logs.Lines(), IsEmpty());
  const auto requests = cp_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/agent/v1/jobs?wait=25");
  EXPECT_EQ(requests[0]["client_cn"], "host-1");
  EXPECT_THAT(Names(Spool()), IsEmpty());
}

// Each job in order: run, "job finished", spooled, reported; the spool
// file goes once the control plane took the result or refused it for good.
TEST_F(PollTest, RunsSpoolsAndReportsEachJob) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0,output=10", "restart-unit.sock"},
                                           {"exit=7,error=dpkg failed", "apply-updates.sock"}});
  privsep::Client route = helpers.Client();
  const protocol::Job read = signer_.Make("J1", "reboot.checkRequired");
  const protocol::Job restart =
      signer_.Make("J2", "service.restart", R"({"unit":"nginx.service"})");
  const protocol::Job update = signer_.Make("J3", "packages.applySecurity");
  const protocol::Job refused = signer_.Make("J4", "service.stop", R"({"unit":"ssh.service"})");
  Serve({{read, restart, update, refused}}, {{"J2", {409}}, {"J3", {503}}, {"J4", {"drop"}}});
  LogCapture logs;
  PollOnce(base::Context(), &route);

  EXPECT_THAT(logs.Messages(),
              ElementsAre("INFO job finished", "INFO job finished",
                          "ERROR a job result was refused permanently and has been discarded",
                          "INFO job finished",
                          "WARN could not report a job result; it stays spooled for the next "
                          "pass",
                          "INFO job finished",
                          "WARN could not report a job result; it stays spooled for the next "
                          "pass"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["job"], "J1");
  EXPECT_EQ(lines[0]["intent"], "reboot.checkRequired");
  EXPECT_EQ(lines[0]["status"], "succeeded");
  EXPECT_EQ(lines[1]["status"], "succeeded");
  EXPECT_EQ(lines[2]["job"], "J2");
  EXPECT_EQ(lines[2]["status"], "succeeded");
  EXPECT_EQ(lines[2]["error"], "control plane returned 409 (scripted): scripted reply");
  EXPECT_EQ(lines[3]["status"], "failed");
  EXPECT_EQ(lines[4]["job"], "J3");
  EXPECT_EQ(lines[4]["error"], "control plane returned 503 (scripted): scripted reply");
  EXPECT_EQ(lines[5]["status"], "refused_by_policy");

  // Taken (J1) and refused for good (J2) are gone; the rest wait.
  EXPECT_THAT(Names(Spool()), ElementsAre("J3.json", "J4.json"));
  // A dropped connection may be retried once on a fresh one, so J4 may
  // come more than once.
  const auto reports = cp_.Reports();
  ASSERT_GE(reports.size(), 4u);
  for (size_t i = 3; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], nlohmann::json::parse(testsupport::ReadBytes(Spool() + "/J4.json")));
  }
  EXPECT_EQ(reports[0]["jobId"], "J1");
  EXPECT_EQ(reports[0]["result"]["required"], false);
  EXPECT_EQ(reports[1]["output"], "0123456END");
  EXPECT_EQ(reports[2]["exitCode"], 7);
  EXPECT_EQ(reports[2]["error"], "dpkg failed");
  // What stays spooled is exactly what was reported.
  EXPECT_EQ(nlohmann::json::parse(testsupport::ReadBytes(Spool() + "/J3.json")), reports[2]);
  EXPECT_EQ(helpers.Requests().size(), 2u) << "the refused job never reached a helper";
}

// A reboot's record is on disk when its helper is called; the helper's
// answer then replaces it.
TEST_F(PollTest, RebootIsRecordedBeforeItsHelperIsCalled) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0", "reboot-host.sock"}}, Spool());
  privsep::Client route = helpers.Client();
  Serve({{signer_.Make("R1", "host.reboot")}}, {{"R1", {503}}});
  PollOnce(base::Context(), &route);
  const auto requests = helpers.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["spooled"], "succeeded");
  const auto held = nlohmann::json::parse(testsupport::ReadBytes(Spool() + "/R1.json"));
  EXPECT_EQ(held["status"], "succeeded");
  EXPECT_FALSE(held.contains("output")) << "the helper's own result replaced the record";
}

// The cycle ending while the second of three jobs runs: the first job's
// result is reported; the second, whose helper got the request, has no
// result yet (the helper may finish it) and stays in flight, nothing
// spooled or reported for it; the third is not touched.
TEST_F(PollTest, StopDuringTheSecondJob) {
  StandInHelpers helpers(sockets_.path(),
                         {{"stall", "restart-unit.sock"}, {"exit=0", "apply-updates.sock"}});
  privsep::Client route = helpers.Client();
  Serve({{signer_.Make("A1", "reboot.checkRequired"),
          signer_.Make("A2", "service.restart", R"({"unit":"nginx.service"})"),
          signer_.Make("A3", "packages.applySecurity")}});
  LogCapture logs;
  {
    const base::CancelScope cycle = base::WithTimeout(base::Context(), absl::Seconds(2));
    PollOnce(cycle.context(), &route);
  }
  EXPECT_THAT(logs.Messages(),
              ElementsAre("INFO job finished",
                          "INFO a job stays in flight; its helper is asked again later"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["job"], "A2");
  EXPECT_THAT(Names(Spool()), IsEmpty());
  EXPECT_THAT(Names(in_flight_.Dir()), ElementsAre("A2.json"));
  ASSERT_EQ(cp_.Reports().size(), 1u);
  EXPECT_EQ(cp_.Reports()[0]["jobId"], "A1");
  ASSERT_EQ(helpers.Requests().size(), 1u) << "the third job reached its helper";
}

// A result that cannot be spooled is still reported.
TEST_F(PollTest, SpoolFailureStillReports) {
  Serve({{signer_.Make("G1", "reboot.checkRequired")}}, {{"G1", {503}}});
  // The spool directory cannot be made: its name is taken by a file.
  testsupport::WriteBytes(Spool(), "");
  LogCapture logs;
  PollOnce(base::Context(), nullptr);
  EXPECT_THAT(logs.Messages(), ElementsAre("INFO job finished",
                                           "ERROR could not spool a job result; it may be "
                                           "lost if this host restarts",
                                           "WARN could not report a job result; it stays "
                                           "spooled for the next pass"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["error"],
            "agent: creating " + Spool() + ": mkdir " + Spool() + ": not a directory");
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["jobId"], "G1");
}

// A job whose id could name no spool file and no report is never run, even
// when it is signed and its helper would take it: its outcome would be
// lost. Each is logged; the jobs after it run.
TEST_F(PollTest, JobsWhoseIdCannotNameAResultNeverRun) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0", "restart-unit.sock"}});
  privsep::Client route = helpers.Client();
  const std::vector<std::string> ids = {std::string(65, 'a'), "bad-id", "a.b", ""};
  std::vector<protocol::Job> jobs;
  for (const std::string& id : ids) {
    jobs.push_back(signer_.Make(id, "service.restart", R"({"unit":"nginx.service"})"));
  }
  jobs.push_back(signer_.Make("OK1", "service.restart", R"({"unit":"nginx.service"})"));
  Serve({jobs});
  LogCapture logs;
  PollOnce(base::Context(), &route);

  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), ids.size() + 1);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], "ERROR");
    EXPECT_EQ(lines[i]["msg"],
              "a job whose id cannot name its result was not run; nothing can be reported under "
              "that id");
    EXPECT_EQ(lines[i]["job"], ids[i]);
    EXPECT_EQ(lines[i]["intent"], "service.restart");
  }
  EXPECT_EQ(lines.back()["msg"], "job finished");
  const auto requests = helpers.Requests();
  ASSERT_EQ(requests.size(), 1u) << "only OK1 reaches its helper";
  EXPECT_THAT(requests[0]["request"].get<std::string>(), HasSubstr("\"OK1\""));
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["jobId"], "OK1");
  EXPECT_THAT(Names(Spool()), IsEmpty());
}

// A job handed out again while its result is held (its report failed) is
// not run again: the replay check would refuse it and that refusal would
// replace the outcome of the run that really happened. The held result is
// reported instead, and goes once taken.
TEST_F(PollTest, AJobOfferedAgainReportsItsHeldResult) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0,output=10", "restart-unit.sock"}});
  privsep::Client route = helpers.Client();
  const protocol::Job job = signer_.Make("H1", "service.restart", R"({"unit":"nginx.service"})");
  Serve({{job}, {job}, {job}}, {{"H1", {503, 503, 200}}});
  PollOnce(base::Context(), &route);
  ASSERT_THAT(Names(Spool()), ElementsAre("H1.json"));
  const std::string held = testsupport::ReadBytes(Spool() + "/H1.json");

  for (int again = 1; again <= 2; ++again) {
    LogCapture logs;
    PollOnce(base::Context(), &route);
    const auto lines = logs.Lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"],
              "a job offered again already has a held result; it is not run again");
    EXPECT_EQ(lines[0]["job"], "H1");
    if (again == 1) {
      EXPECT_THAT(logs.Messages(),
                  ElementsAre("WARN a job offered again already has a held result; it is not run "
                              "again",
                              "WARN could not report a job result; it stays spooled for the "
                              "next pass"));
      EXPECT_EQ(testsupport::ReadBytes(Spool() + "/H1.json"), held) << "the held result is kept";
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
  EXPECT_EQ(helpers.Requests().size(), 1u) << "the job ran again";
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    EXPECT_EQ(r, nlohmann::json::parse(held));
    EXPECT_EQ(r.value("status", ""), "succeeded");
    EXPECT_EQ(r.value("output", ""), "0123456END");
  }
  EXPECT_THAT(Names(Spool()), IsEmpty());
}

// A job offered again once its result was delivered (a control plane that
// lost track of it, or the same job twice in one reply) was carried out:
// its nonce is spent by it. It is not run and gets no second result, which
// could only be a replay refusal contradicting the one delivered.
TEST_F(PollTest, AJobOfferedAgainAfterItsResultWasDeliveredIsLeftAlone) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0", "restart-unit.sock"}});
  privsep::Client route = helpers.Client();
  const protocol::Job job = signer_.Make("D1", "service.restart", R"({"unit":"nginx.service"})");
  Serve({{job, job}, {job}});
  const std::string again =
      "WARN a job already carried out was offered again; its result was delivered";
  {
    LogCapture logs;
    PollOnce(base::Context(), &route);
    EXPECT_THAT(logs.Messages(), ElementsAre("INFO job finished", again));
  }
  {
    LogCapture logs;
    PollOnce(base::Context(), &route);
    EXPECT_THAT(logs.Messages(), ElementsAre(again));
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0]["job"], "D1");
  }
  EXPECT_EQ(helpers.Requests().size(), 1u) << "the job ran again";
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "succeeded");
  EXPECT_THAT(Names(Spool()), IsEmpty());
}

// The policy is read again for each job, so an edit made while the poll
// was held counts for the jobs it brought: here the first job's report
// rewrites the file, and the second job is judged by the new text. The
// "job finished" line is the host's own record of who authorised a job and
// why it was refused.
TEST_F(PollTest, EachJobIsJudgedByThePolicyAsItIsThenAndItsLineSaysWhoSignedIt) {
  StandInHelpers helpers(sockets_.path(), {{"exit=0", "restart-unit.sock"}});
  privsep::Client route = helpers.Client();
  const std::string policy_file = sockets_.File("policy.toml");
  testsupport::WriteBytes(policy_file, kOpenPolicy);
  const protocol::Job first = signer_.Make("P1", "service.restart", R"({"unit":"nginx.service"})");
  const protocol::Job second = signer_.Make("P2", "service.restart", R"({"unit":"nginx.service"})");
  protocol::Job stranger = signer_.Make("P3", "service.restart", R"({"unit":"nginx.service"})");
  stranger.signature.clear();
  Serve({{first, second, stranger}}, nlohmann::json::object(),
        {{"P1", {{policy_file, "[services]\nrestartable = []\n"}}}});
  LogCapture logs;
  PollOnce(base::Context(), &route, nullptr, nullptr, policy_file);

  std::vector<nlohmann::json> finished;
  for (const auto& l : logs.Lines()) {
    if (l["msg"] == "job finished") finished.push_back(l);
  }
  ASSERT_EQ(finished.size(), 3u) << nlohmann::json(logs.Lines()).dump();
  EXPECT_EQ(finished[0]["status"], "succeeded");
  EXPECT_EQ(finished[0]["signer"], "ops-1") << "the key that verified, the job naming none";
  EXPECT_FALSE(finished[0].contains("error"));
  EXPECT_EQ(finished[1]["job"], "P2");
  EXPECT_EQ(finished[1]["status"], "refused_by_policy");
  EXPECT_EQ(finished[1]["error"],
            "\"nginx.service\" is not matched by services.restartable []; judged by the policy "
            "file " +
                policy_file);
  EXPECT_EQ(finished[1]["signer"], "ops-1");
  EXPECT_EQ(finished[2]["status"], "refused_unsigned");
  EXPECT_FALSE(finished[2].contains("signer")) << "an unsigned job has no signer";
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(finished[2]["error"], reports[2]["error"]) << "the line carries the result's reason";
  EXPECT_FALSE(finished[2]["error"].get<std::string>().empty());
  EXPECT_EQ(helpers.Requests().size(), 1u) << "the edited policy did not count";
}

// A job the control plane offers again while its helper still works on it
// is answered by asking the helper, never run again nor refused as a
// replay; once the helper is done its result goes out, once.
TEST_F(PollTest, AJobOfferedAgainWhileInFlightIsAnsweredByItsHelper) {
  TempDir journal;
  StandInHelpers helpers(sockets_.path(),
                         {{"journal=" + journal.path() + ",work=1500", "apply-updates.sock"}});
  privsep::Client route = helpers.Client();
  const protocol::Job job = signer_.Make("W1", "packages.applySecurity");
  Serve({{job}, {job}, {}});
  {
    // The stop comes once the helper has started the job.
    base::CancelScope stop = base::WithCancel(base::Context());
    std::thread stopper([&] {
      WaitFor([&] { return fs::exists(journal.path() + "/W1.json"); }, std::chrono::seconds(10),
              "the helper to start job W1");
      stop.Cancel();
    });
    PollOnce(stop.context(), &route);
    stopper.join();
  }
  ASSERT_TRUE(in_flight_.Holds("W1"));
  {
    LogCapture logs;
    PollOnce(base::Context(), &route);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("INFO resolving jobs left in flight",
                            "INFO the helper is still carrying out a job in flight; it is asked "
                            "again later",
                            "WARN a job offered again is still in flight; its helper is asked for "
                            "its outcome",
                            "INFO the helper is still carrying out a job in flight; it is asked "
                            "again later"));
  }
  EXPECT_THAT(cp_.Reports(), IsEmpty());
  WaitFor([&] { return fs::exists(journal.path() + "/acted.log"); }, std::chrono::seconds(5),
          "the helper to carry out job W1");
  PollOnce(base::Context(), &route);
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["jobId"], "W1");
  EXPECT_EQ(reports[0]["status"], "succeeded");
  EXPECT_THAT(Names(Spool()), IsEmpty());
  EXPECT_FALSE(in_flight_.Holds("W1"));
  EXPECT_EQ(helpers.Requests().size(), 4u);
}

// A spool at its bound polls nothing and says so; one result short of it,
// the poll's first job runs and fills it, and the rest are left.
TEST_F(PollTest, AFullSpoolPollsNoNewJobs) {
  const std::string full_msg =
      "WARN the result spool is full; no new jobs are polled until held results are delivered";
  const auto fill = [&](size_t files) {
    fs::create_directories(Spool());
    for (size_t i = 0; i < files; ++i) {
      const std::string id = "P" + std::to_string(i);
      testsupport::WriteBytes(Spool() + "/" + id + ".json",
                              *jobs::JsonRecord(testsupport::HeldResult(id)));
    }
  };
  Serve({{signer_.Make("N1", "reboot.checkRequired")}});
  {
    fill(jobs::kMaxSpoolFiles);
    LogCapture logs;
    PollOnce(base::Context(), nullptr);
    ASSERT_THAT(logs.Messages(), ElementsAre(full_msg));
    EXPECT_EQ(logs.Lines()[0]["files"], jobs::kMaxSpoolFiles);
    EXPECT_EQ(logs.Lines()[0]["max_files"], jobs::kMaxSpoolFiles);
    EXPECT_EQ(logs.Lines()[0]["max_bytes"], jobs::kMaxSpoolBytes);
    EXPECT_THAT(cp_.Requests(), IsEmpty()) << "polled with a full spool";
    fs::remove_all(Spool());
  }
  {
    // Bytes: one sparse file as large as the whole bound.
    fs::create_directories(Spool());
    testsupport::WriteBytes(Spool() + "/Big.json", "");
    fs::resize_file(Spool() + "/Big.json", jobs::kMaxSpoolBytes);
    LogCapture logs;
    PollOnce(base::Context(), nullptr);
    ASSERT_THAT(logs.Messages(), ElementsAre(full_msg));
    EXPECT_EQ(logs.Lines()[0]["bytes"], jobs::kMaxSpoolBytes);
    EXPECT_THAT(cp_.Requests(), IsEmpty());
    fs::remove_all(Spool());
  }
  Serve({{signer_.Make("N1", "reboot.checkRequired"), signer_.Make("N2", "reboot.checkRequired"),
          signer_.Make("N3", "reboot.checkRequired")}},
        {{"N1", {503}}, {"N2", {503}}, {"N3", {503}}});
  fill(jobs::kMaxSpoolFiles - 1);
  LogCapture logs;
  PollOnce(base::Context(), nullptr);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("INFO job finished",
                          "WARN could not report a job result; it stays spooled for the next "
                          "pass",
                          "WARN the result spool is full; the rest of this poll's jobs are not "
                          "run"));
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["jobId"], "N1");
  EXPECT_EQ(Names(Spool()).size(), jobs::kMaxSpoolFiles);
}

// A server's megabytes-long intent name is refused under a clipped form:
// neither the result nor any log line carries it whole.
TEST_F(PollTest, AHugeIntentNameIsClippedInTheResultAndTheLog) {
  const std::string name(size_t{4} << 20, 'x');
  Serve({{signer_.Make("N1", name)}});
  LogCapture logs;
  PollOnce(base::Context(), nullptr);
  const std::string clipped = std::string(jobs::kMaxEchoBytes, 'x') + "... (4194304 bytes)";
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "unsupported_intent");
  EXPECT_THAT(reports[0]["error"].get<std::string>(), ::testing::StartsWith(clipped + ": "));
  EXPECT_LT(reports[0].dump().size(), 2048u);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["intent"], clipped);
  EXPECT_LT(lines[0].dump().size(), 2048u);
}

// Read jobs in one poll share the cycle's simulation: twenty facts
// documents, one run of the package tool.
TEST_F(PollTest, ReadJobsReuseTheCyclesSimulation) {
  TempDir root;
  const std::string apt_get = root.File("apt-get");
  testsupport::WriteBytes(apt_get, "#!/bin/sh\necho run >> " + root.File("runs") +
                                       "\necho 'Inst a [1] (2 Debian-Security:12/updates "
                                       "[amd64])'\n");
  fs::permissions(apt_get, fs::perms::owner_all);
  collect::Host host;
  host.apt_get = apt_get;
  host.allowlist = {apt_get};
  host.needrestart = root.File("needrestart");  // absent
  host.reboot_marker = root.File("reboot-required");
  host.reboot_packages = root.File("reboot-required.pkgs");
  const collect::platform::Debian debian(
      collect::Distribution{"debian", "debian", "bookworm", "12", "Debian GNU/Linux 12", true},
      host);
  // A clock a minute ahead, so the fixture's fresh files count as settled.
  collect::SimulationCache cache({.inputs = {apt_get},
                                  .max_age = collect::kSimulationMaxAge,
                                  .now = [] { return absl::Now() + absl::Minutes(1); }});
  constexpr int kJobs = 20;
  std::vector<protocol::Job> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(signer_.Make("F" + std::to_string(i), "facts.collect"));
  Serve({jobs});
  {
    LogCapture quiet;  // units and the rest are not reachable here, and say so
    PollOnce(base::Context(), nullptr, &debian, &cache);
  }
  const std::string runs = testsupport::ReadBytes(root.File("runs"));
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << "simulations run: " << runs;
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), size_t{kJobs});
  for (const auto& r : reports) {
    ASSERT_EQ(r["status"], "succeeded") << r.dump();
    EXPECT_EQ(r["result"]["packages"]["upgradableSecurity"], 1) << r.dump();
  }
}

TEST_F(PollTest, PollFailureIsOneWarningUnlessStopping) {
  Serve({});
  auto unreachable = transport::NewClient({"https://127.0.0.1:1", cp_.StateDir(), cp_.CAFile()});
  ASSERT_TRUE(unreachable.has_value());
  client_ = std::move(*unreachable);
  {
    LogCapture logs;
    PollOnce(base::Context(), nullptr);
    EXPECT_THAT(logs.Messages(), ElementsAre("WARN could not poll for jobs"));
  }
  {
    LogCapture logs;
    base::CancelScope stopped = base::WithCancel(base::Context());
    stopped.Cancel();
    PollOnce(stopped.context(), nullptr);
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
}

}  // namespace
}  // namespace morlend::agent
