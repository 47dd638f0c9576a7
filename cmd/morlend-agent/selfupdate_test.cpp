// End-to-end tests of the agent moving to a new version of itself: the real
// binary, copied to a path of the test's own and started from there as
// nobody, sees that path replaced by rename (as a package upgrade does) and
// re-executes it between jobs, never under one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gtest/gtest.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/testsupport/standin.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::Reply;
using testsupport::Str;
using testsupport::WriteBytes;

constexpr char kStarting[] = "morlend agent starting";
constexpr char kMoving[] = "the agent's program file was replaced; moving to the new version";
constexpr char kUnknown[] =
    "the agent's program file cannot be examined; carrying on with the running version";
constexpr char kHeartbeat[] = "/agent/v1/heartbeat";
constexpr char kPoll[] = "/agent/v1/jobs?wait=25";

class SelfUpdateTest : public testsupport::AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    // The agent runs from a copy that the test may replace; the fixture
    // starts whatever MORLEND_AGENT_BIN names.
    if (const char* bin = std::getenv("MORLEND_AGENT_BIN")) saved_bin_ = bin;
    fs::create_directories(dir_.File("bin"));
    fs::permissions(dir_.File("bin"), fs::perms(0755));
    fs::copy_file(testsupport::AgentBin(), program());
    fs::permissions(program(), fs::perms(0755));
    ::setenv("MORLEND_AGENT_BIN", program().c_str(), 1);
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
               "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n");
  }

  void TearDown() override {
    AgentProcessTest::TearDown();
    if (saved_bin_) {
      ::setenv("MORLEND_AGENT_BIN", saved_bin_->c_str(), 1);
    } else {
      ::unsetenv("MORLEND_AGENT_BIN");
    }
  }

  [[nodiscard]] std::string program() const { return dir_.File("bin/morlend-agent"); }

  // What a package upgrade does: the new file is written beside the old
  // one and renamed over it.
  void UpgradeProgram() {
    const std::string staged = dir_.File("bin/morlend-agent.dpkg-new");
    fs::copy_file(saved_bin_.value_or(program()), staged);
    fs::permissions(staged, fs::perms(0755));
    fs::rename(staged, program());
  }

  // The control plane: every heartbeat hands out the online key (and the
  // interval, when given); the polls are the test's.
  void ServeJobs(const std::vector<protocol::Job>& first_poll, int heartbeat_seconds = 0) {
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& j : first_poll) {
      jobs.push_back(nlohmann::json::parse(json::WriteCompact(*json::Encode(j))));
    }
    nlohmann::json body = {
        {"serverTimeOffset", 0},
        {"onlineKey", "ecdsa-p256 " + signer_.Online().Keys()[0].encoded + " cp"}};
    if (heartbeat_seconds > 0) body["nextHeartbeatSeconds"] = heartbeat_seconds;
    serve(nlohmann::json{
        {"heartbeat", nlohmann::json::array({nlohmann::json::parse(Reply(body.dump()))})},
        {"polls", nlohmann::json::array({jobs})}}
              .dump());
  }

  // Starts the agent with a stand-in apply-updates helper in its namespace,
  // which logs each request to helper.log and answers success with 16
  // bytes of output once the file "gate" exists.
  void StartWithHelper() {
    start("--no-startup-jitter", StandInHelper({"--log", dir_.File("helper.log"),
                                                "output=16,gate=" + dir_.File("gate") +
                                                    "@/run/morlend/apply-updates.sock"},
                                               "/dev/null"));
  }

  // How many requests reached the helper.
  [[nodiscard]] size_t HelperRequests() const {
    const std::string log = ReadBytes(dir_.File("helper.log"));
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Where /proc says the agent's image came from.
  [[nodiscard]] std::string image() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(agent_) + "/exe", ec).string();
  }

  // The index in the log of the first line with `msg`, or -1.
  [[nodiscard]] int LineOf(const std::string& msg) const {
    const std::vector<json::Value> lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (Str(lines[i], "msg") == msg) return static_cast<int>(i);
    }
    return -1;
  }

  std::optional<std::string> saved_bin_;
  testsupport::JobSigner signer_;
};

// The upgrade lands while its own job runs: the job is reported with its
// true outcome by the version that ran it, and only then does the agent
// exec the new file, in the same process, which goes on heartbeating.
TEST_F(SelfUpdateTest, AnUpgradeUnderARunningJobTakesEffectOnceItsResultIsReported) {
  ServeJobs({signer_.Make("upgrade", "packages.applySecurity")});
  enrol();
  StartWithHelper();
  ASSERT_TRUE(testsupport::WaitFor([&] { return HelperRequests() == 1; }, std::chrono::seconds(60),
                                   "the job to reach the helper",
                                   [this] { return "the agent's log:\n" + AgentLog(); }));
  const pid_t pid = agent_;
  ASSERT_EQ(image(), program());

  UpgradeProgram();
  EXPECT_EQ(image(), program() + " (deleted)");
  // The job is still held by the helper: the agent must not move now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(logged(kMoving).size(), 0u);
  EXPECT_EQ(logged(kStarting).size(), 1u);

  WriteBytes(dir_.File("gate"), "");
  ASSERT_TRUE(WaitForLog(kStarting, 2, 60));
  ASSERT_TRUE(WaitForRequests(kHeartbeat, 2, 60));
  ASSERT_TRUE(WaitForRequests(kPoll, 2, 60));

  // Same process, new image.
  EXPECT_EQ(agent_, pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(image(), program());

  // The job's true outcome, reported once, before the move.
  const auto reports = requests("/agent/v1/jobs/upgrade/result");
  ASSERT_EQ(reports.size(), 1u);
  const json::Value& body = testsupport::Member(reports[0], "body");
  EXPECT_EQ(Str(body, "status"), "succeeded");
  EXPECT_EQ(Str(body, "output"), "0123456789012END");
  const auto finished = logged("job finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(Str(finished[0], "status"), "succeeded");
  EXPECT_LT(LineOf("job finished"), LineOf(kMoving));
  const auto moving = logged(kMoving);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_EQ(Str(moving[0], "path"), program());
  EXPECT_TRUE(fs::is_empty(dir_.File("state/pending-results")));
  EXPECT_EQ(HelperRequests(), 1u) << "the job ran again";

  EXPECT_EQ(stop().status, 0);
}

// Idle, a removed program file is logged once and the agent carries on; a
// new file at the path is then taken up at the next look, before the old
// version makes another heartbeat.
TEST_F(SelfUpdateTest, WhileIdleARemovedFileIsToleratedAndANewOneIsTakenUpWithinACycle) {
  ServeJobs({}, 15);
  enrol();
  StartWithHelper();
  ASSERT_TRUE(WaitForRequests(kPoll, 1, 60));
  const pid_t pid = agent_;

  fs::remove(program());
  ASSERT_TRUE(WaitForRequests(kPoll, 2, 60));
  EXPECT_EQ(logged(kUnknown).size(), 1u);
  EXPECT_EQ(logged(kMoving).size(), 0u);

  UpgradeProgram();
  ASSERT_TRUE(WaitForLog(kStarting, 2, 60));
  ASSERT_TRUE(WaitForRequests(kHeartbeat, 3, 60));
  // Two heartbeats by the old version (before and after the removal), the
  // third by the new one: none by the old version after the new file came.
  EXPECT_EQ(requests(kHeartbeat).size(), 3u);
  EXPECT_EQ(logged(kUnknown).size(), 1u);
  EXPECT_EQ(logged(kMoving).size(), 1u);
  EXPECT_EQ(agent_, pid);
  EXPECT_EQ(image(), program());
  EXPECT_EQ(stop().status, 0);
}

// A stop while a job runs under a replaced program file stops the agent as
// it would without the upgrade: promptly, and without starting the new
// version.
TEST_F(SelfUpdateTest, AStopDuringTheJobEndsTheAgentInsteadOfMovingIt) {
  ServeJobs({signer_.Make("upgrade", "packages.applySecurity")});
  enrol();
  StartWithHelper();
  ASSERT_TRUE(testsupport::WaitFor([&] { return HelperRequests() == 1; }, std::chrono::seconds(60),
                                   "the job to reach the helper",
                                   [this] { return "the agent's log:\n" + AgentLog(); }));
  UpgradeProgram();
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);
  EXPECT_EQ(logged(kMoving).size(), 0u);
  EXPECT_EQ(logged(kStarting).size(), 1u);
}

// Not enrolled, the agent runs no jobs: it takes up a new program file at
// its next report.
TEST_F(SelfUpdateTest, AnUnenrolledAgentMovesAtItsNextReport) {
  start("--report-interval 1s");
  ASSERT_TRUE(WaitForLog("not enrolled; reporting local state only", 1, 30));
  const pid_t pid = agent_;
  UpgradeProgram();
  ASSERT_TRUE(WaitForLog(kStarting, 2, 30));
  ASSERT_TRUE(WaitForLog("not enrolled; reporting local state only", 2, 30));
  EXPECT_EQ(logged(kMoving).size(), 1u);
  EXPECT_EQ(agent_, pid);
  EXPECT_EQ(image(), program());
  EXPECT_EQ(stop().status, 0);
}

// The file is replaced between the agent's exec and its first look at
// itself (a library constructor preloaded into it renames the new file
// over its path): the kernel already calls the running image deleted, and
// the agent must still watch the path and move at its first rest.
TEST_F(SelfUpdateTest, AFileReplacedBeforeTheAgentLookedAtItselfIsStillTakenUp) {
  WriteBytes(dir_.File("replace.c"),
             "#include <stdio.h>\n#include <stdlib.h>\n"
             "__attribute__((constructor)) static void replace(void) {\n"
             "  const char* from = getenv(\"SELFUPDATE_STAGED\");\n"
             "  const char* to = getenv(\"SELFUPDATE_PROGRAM\");\n"
             "  if (from != NULL && to != NULL) rename(from, to);\n}\n");
  testsupport::Sh("cc -shared -fPIC -o " + dir_.File("replace.so") + " " + dir_.File("replace.c"));
  const std::string staged = dir_.File("bin/morlend-agent.dpkg-new");
  fs::copy_file(saved_bin_.value_or(program()), staged);
  fs::permissions(staged, fs::perms(0755));
  testsupport::Sh("chown nobody " + dir_.File("bin"));
  start("--report-interval 1s",
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n",
        "env LD_PRELOAD=" + dir_.File("replace.so") + " SELFUPDATE_STAGED=" + staged +
            " SELFUPDATE_PROGRAM=" + program() + " ");
  ASSERT_TRUE(WaitForLog(kStarting, 2, 30));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(logged(kUnknown).size(), 0u);
  const auto moving = logged(kMoving);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_EQ(Str(moving[0], "path"), program());
  EXPECT_EQ(image(), program());
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace morlend::cmd
