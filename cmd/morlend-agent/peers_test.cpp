// The peers of the end-to-end tests end with the test that started them:
// a test process that is killed outright (a crash, a runner's timeout)
// leaves neither the agent under test, nor the scripted control plane, nor
// a stand-in helper running, and none of them holding its output pipe,
// which a test runner reads until every writer has closed it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/launch.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::ReadBytes;
using testsupport::Reply;

class PeersTest : public testsupport::AgentProcessTest {};

void reportPid(int fd, const std::string& name, long id) {
  (void)testsupport::WriteAll(fd, name + " " + std::to_string(id) + "\n");
}

TEST_F(PeersTest, EndWithAKilledTestProcessAndReleaseItsOutput) {
  const std::string helper =
      testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py");
  const testsupport::Aftermath a = testsupport::StartThenKill(
      [&](int report) {
        serve(R"({"heartbeat":[)" + Reply(R"({"nextHeartbeatSeconds":15})") + "]}");
        reportPid(report, "control_plane", server_);
        enrol();
        // A stand-in helper in the agent's namespace, as the job tests
        // start them.
        start("--no-startup-jitter",
              StandInHelper({"--lifetime", "300", "exit=0@/run/morlend/apply-updates.sock"},
                            dir_.File("helper.pid")));
        if (WaitForRequests("/agent/v1/heartbeat", 1, 60)) reportPid(report, "agent", agent_);
        reportPid(report, "stand_in_helper",
                  -std::atol(ReadBytes(dir_.File("helper.pid")).c_str()));
        const testsupport::Finished direct = testsupport::RunToEnd(
            {.argv = {"/usr/bin/python3", helper, "--lifetime", "300", "--owner",
                      std::to_string(::getpid()), "stall@" + dir_.File("stall.sock")}});
        reportPid(report, "stand_in_helper_outside", -std::atol(direct.out.c_str()));
      },
      std::chrono::seconds(20));
  // The victim's own objects are gone with it; nothing is left to stop.
  agent_ = -1;
  server_ = -1;
  ASSERT_THAT(a.error, IsEmpty());
  ASSERT_THAT(a.started, SizeIs(4)) << ReadBytes(dir_.File("agent.log"));
  for (const std::string& s : a.started) {
    EXPECT_NE(std::atol(s.substr(s.find(' ') + 1).c_str()), 0) << s;
  }
  EXPECT_THAT(a.left, IsEmpty());
  EXPECT_TRUE(a.streams_closed) << "a peer still holds the killed test's output pipe";
}

}  // namespace
}  // namespace morlend::cmd
