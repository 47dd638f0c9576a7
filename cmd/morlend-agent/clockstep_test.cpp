// The agent's waits when the wall clock is stepped: the real binary under
// libfaketime, whose offset the test changes through a file while the
// monotonic clock stays the kernel's. Stepping the wall clock back must not
// stretch a wait, so the next heartbeat or report still comes on time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "internal/base/timestamp.h"

namespace morlend::cmd {
namespace {

using testsupport::AgentProcessTest;
using testsupport::ReadBytes;
using testsupport::Reply;
using testsupport::Str;

class ClockStepTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    const std::string lib = testsupport::Sh("ls /usr/lib/*/faketime/libfaketimeMT.so.1 | head -1");
    if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed";
    lib_ = lib.substr(0, lib.find('\n'));
    offset_file_ = dir_.File("faketime");
    StepClock("+0");
  }

  // The wall clock the agent sees: the real one moved by `offset`
  // ("-30m", "+0"), from the next time the agent reads it.
  void StepClock(const std::string& offset) {
    testsupport::WriteBytes(offset_file_ + ".new", offset + "\n");
    std::filesystem::permissions(offset_file_ + ".new", std::filesystem::perms(0644));
    std::filesystem::rename(offset_file_ + ".new", offset_file_);
  }

  // Shell lines that set libfaketime's options: the offset read afresh at
  // every call, the monotonic clock left alone, and libfaketime ahead of
  // the sanitizer runtime.
  std::string FakeClock() const {
    return "export FAKETIME_TIMESTAMP_FILE=" + offset_file_ +
           " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1\n"
           "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n";
  }
  // libfaketime is preloaded into the agent alone: root's setpriv would
  // make shared state that the agent, as nobody, could not open.
  std::string preload() const { return "env LD_PRELOAD=" + lib_ + " "; }

  // Whether the agent's clock really moved: a line logged after the step
  // carries a time at least 25 minutes before the first line's.
  void ExpectSteppedBack() const {
    const std::vector<json::Value> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    auto first = base::ParseRFC3339(Str(lines.front(), "time"));
    auto last = base::ParseRFC3339(Str(lines.back(), "time"));
    ASSERT_TRUE(first && last) << ReadBytes(dir_.File("agent.log"));
    EXPECT_LE(last->instant, first->instant - absl::Minutes(25))
        << "the wall clock step did not reach the agent";
  }

  std::string lib_;
  std::string offset_file_;
};

// A wall clock stepped back by half an hour during the 15 s wait after a
// heartbeat: the next heartbeat still comes 15 to 16.5 s after the first.
TEST_F(ClockStepTest, HeartbeatWaitIgnoresAWallClockSteppedBack) {
  // The agent's clock will lag by 30 minutes: the certificates must already
  // be valid then.
  MakeServerCertificates(absl::Hours(48));
  IssueClientCert(1);
  serve(R"({"heartbeat":[)" + Reply(R"({"nextHeartbeatSeconds":15})") + "]}");
  enrol();
  start("--no-startup-jitter", FakeClock(), preload());
  ASSERT_TRUE(WaitForRequests("/agent/v1/jobs", 1, 40));
  // The cycle ends with the poll; the agent is in its wait by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StepClock("-30m");
  const bool second = WaitForRequests("/agent/v1/heartbeat", 2, 30);
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  ASSERT_TRUE(second);

  const std::vector<double> t = times("/agent/v1/heartbeat");
  // Neither shortened nor stretched to the half hour the step would give.
  ASSERT_GE(t.size(), 2u);
  EXPECT_GE(t[1] - t[0], 14.5);
  EXPECT_TRUE(logged("cycle failed; backing off").empty()) << ReadBytes(dir_.File("agent.log"));
  ExpectSteppedBack();
}

// Unenrolled, reports come every --report-interval; a wall clock stepped
// back between two of them changes nothing.
TEST_F(ClockStepTest, UnenrolledReportsIgnoreAWallClockSteppedBack) {
  start("--report-interval 2s --policy /etc/morlend/policy.toml", FakeClock(), preload());
  // The start-up report and the first one after an interval.
  ASSERT_TRUE(WaitForLog("effective local policy", 2, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StepClock("-30m");
  // Two more reports, due 1.5 s and 3.5 s after the step, not half an hour.
  const bool more = WaitForLog("effective local policy", 4, 15);
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  ASSERT_TRUE(more);
  const auto reports = logged("effective local policy");
  EXPECT_EQ(Str(reports.back(), "source"), "/etc/morlend/policy.toml");
  ExpectSteppedBack();
}

}  // namespace
}  // namespace morlend::cmd
