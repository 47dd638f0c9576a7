#include "internal/agent/poll.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/client.h"
#include "internal/agent/spool.h"
#include "internal/agent/standin_test.h"
#include "internal/agent/testutil_test.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ControlPlane;
using testutil::JobSigner;
using testutil::kOpenPolicy;
using testutil::LogCapture;
using testutil::Names;
using testutil::ScriptedPlatform;
using testutil::StandInHelpers;
using testutil::TempDir;

nlohmann::json AsJSON(const protocol::Job& job) {
  return nlohmann::json::parse(json::WriteCompact(*json::Encode(job)));
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = LoadNonceStore(sockets_.path());
    ASSERT_TRUE(store.has_value());
    nonces_.emplace(std::move(*store));
    policy::Loaded loaded = policy::Parse(kOpenPolicy);
    ASSERT_FALSE(loaded.error.has_value());
    policy_ = loaded.policy;
  }

  // Serves `polls` (each a list of jobs) with report statuses `results`.
  void Serve(const std::vector<std::vector<protocol::Job>>& polls,
             const nlohmann::json& results = nlohmann::json::object()) {
    nlohmann::json script = {{"polls", nlohmann::json::array()}, {"results", results}};
    for (const auto& poll : polls) {
      nlohmann::json jobs = nlohmann::json::array();
      for (const auto& j : poll) jobs.push_back(AsJSON(j));
      script["polls"].push_back(jobs);
    }
    cp_.SetScript(script.dump());
    auto client = NewClient({cp_.URL(), cp_.StateDir(), cp_.CAFile()});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }

  void PollOnce(const base::Context& ctx, privsep::Invoker* invoker) {
    pollAndRun(ctx, PollInputs{.client = *client_,
                               .state_dir = cp_.StateDir(),
                               .host_id = JobSigner::kHostID,
                               .nonces = *nonces_,
                               .platform = platform_,
                               .elevate = invoker,
                               .clock_offset = absl::ZeroDuration(),
                               .signers = signer_.Trusted(),
                               .online_key = signer_.Online(),
                               .policy = policy_});
  }

  std::string Spool() const { return cp_.StateDir() + "/pending-results"; }

  TempDir sockets_;
  ControlPlane cp_;
  JobSigner signer_;
  std::optional<NonceStore> nonces_;
  policy::Policy policy_;
  ScriptedPlatform platform_;
  std::unique_ptr<Client> client_;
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
  EXPECT_EQ(requests[0]["client"], "host-1");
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
    EXPECT_EQ(reports[i], nlohmann::json::parse(testutil::ReadBytes(Spool() + "/J4.json")));
  }
  EXPECT_EQ(reports[0]["jobId"], "J1");
  EXPECT_EQ(reports[0]["result"]["required"], false);
  EXPECT_EQ(reports[1]["output"], "0123456END");
  EXPECT_EQ(reports[2]["exitCode"], 7);
  EXPECT_EQ(reports[2]["error"], "dpkg failed");
  // What stays spooled is exactly what was reported.
  EXPECT_EQ(nlohmann::json::parse(testutil::ReadBytes(Spool() + "/J3.json")), reports[2]);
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
  const auto held = nlohmann::json::parse(testutil::ReadBytes(Spool() + "/R1.json"));
  EXPECT_EQ(held["status"], "succeeded");
  EXPECT_FALSE(held.contains("output")) << "the helper's own result replaced the record";
}

// The cycle ending while the second of three jobs runs: that job's result
// is still logged and spooled, its report fails at once, and the third is
// not touched.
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
  EXPECT_THAT(logs.Messages(), ElementsAre("INFO job finished", "INFO job finished",
                                           "WARN could not report a job result; it stays "
                                           "spooled for the next pass"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["job"], "A2");
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_THAT(lines[2]["error"].get<std::string>(), HasSubstr("context deadline exceeded"));
  EXPECT_THAT(Names(Spool()), ElementsAre("A2.json"));
  const auto held = nlohmann::json::parse(testutil::ReadBytes(Spool() + "/A2.json"));
  EXPECT_EQ(held["error"], "privsep: reading the reply: context deadline exceeded");
  ASSERT_EQ(cp_.Reports().size(), 1u);
  ASSERT_EQ(helpers.Requests().size(), 1u) << "the third job reached its helper";
}

// A result that cannot be spooled is still reported; one whose id could
// change the report's path never leaves the agent.
TEST_F(PollTest, SpoolFailureStillReportsAndBadIdsGoNowhere) {
  Serve({{signer_.Make("bad-id", "reboot.checkRequired")},
         {signer_.Make("G1", "reboot.checkRequired")}},
        {{"G1", {503}}});
  {
    LogCapture logs;
    PollOnce(base::Context(), nullptr);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("INFO job finished",
                            "ERROR could not spool a job result; it may be lost if this host "
                            "restarts",
                            "WARN could not report a job result; it stays spooled for the next "
                            "pass"));
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["error"],
              "agent: job id \"bad-id\" is not an identifier: letters and digits only, at most 64 "
              "of them");
    EXPECT_EQ(lines[2]["error"], "agent: reporting a result: job id \"bad-id\" is not valid");
  }
  {
    // The spool directory cannot be made: its name is taken by a file.
    fs::remove_all(Spool());
    testutil::WriteBytes(Spool(), "");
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
  }
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["jobId"], "G1");
}

TEST_F(PollTest, PollFailureIsOneWarningUnlessStopping) {
  Serve({});
  auto unreachable = NewClient({"https://127.0.0.1:1", cp_.StateDir(), cp_.CAFile()});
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
