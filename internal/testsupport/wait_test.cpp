#include "internal/testsupport/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/testsupport/control_plane.h"
#include "internal/testsupport/poll_until.h"

namespace morlend::testsupport {
namespace {

TEST(WaitFor, EndsSoonAfterTheConditionHolds) {
  std::atomic<bool> done = false;
  std::thread peer([&done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
  });
  int looks = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        ++looks;
        return done.load();
      },
      std::chrono::seconds(30), "the peer"));
  peer.join();
  // It looked more than once and did not sit out its bound.
  EXPECT_GT(looks, 1);
  EXPECT_LT(looks, 1000);
}

TEST(WaitFor, GivingUpFailsTheTestAndSaysWhatItWaitedFor) {
  bool result = true;
  int detail_calls = 0;
  EXPECT_NONFATAL_FAILURE(
      result = WaitFor([] { return false; }, std::chrono::milliseconds(100), "the marker file",
                       [&detail_calls] {
                         ++detail_calls;
                         return std::string("log: nothing yet");
                       }),
      "gave up after 100 ms waiting for the marker file\nlog: nothing yet");
  EXPECT_FALSE(result);
  EXPECT_EQ(detail_calls, 1);
  EXPECT_NONFATAL_FAILURE(WaitFor([] { return false; }, std::chrono::seconds(1), "an exit"),
                          "gave up after 1 s waiting for an exit");
}

TEST(WaitFor, ConditionThatHoldsAtOnceNeedsNoSleep) {
  int detail_calls = 0;
  EXPECT_TRUE(WaitFor([] { return true; }, std::chrono::milliseconds(0), "nothing",
                      [&] {
                        ++detail_calls;
                        return std::string();
                      }));
  EXPECT_EQ(detail_calls, 0);
}

// The loop the servers' set-ups share, which fails no test.
TEST(PollUntil, GivesUpAtItsBoundAfterOneLastLook) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds timeout, step;
    int most_looks;  // the looks its sleeps leave room for, and the last one
  };
  for (const Case c :
       {Case{milliseconds(200), milliseconds(20), 11}, Case{milliseconds(50), milliseconds(300), 2},
        Case{milliseconds(0), milliseconds(20), 1}}) {
    int looks = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PollUntil(
        [&] {
          ++looks;
          return false;
        },
        c.timeout, c.step));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout) << c.timeout.count();
    EXPECT_GE(looks, c.timeout.count() > 0 ? 2 : 1) << c.timeout.count();
    EXPECT_LE(looks, c.most_looks) << c.timeout.count();
  }
}

TEST(PollUntil, AConditionThatHeldDuringTheLastSleepCounts) {
  // True only from the bound on: no look inside the loop can see it, so
  // only the look after the last sleep does.
  const auto bound = std::chrono::milliseconds(100);
  const auto from = std::chrono::steady_clock::now() + bound;
  int looks = 0;
  EXPECT_TRUE(PollUntil(
      [&] {
        ++looks;
        return std::chrono::steady_clock::now() >= from;
      },
      bound, std::chrono::milliseconds(30)));
  EXPECT_GE(looks, 2);
}

// Stopping a child is a bounded wait for its exit; one that ignores
// SIGTERM is killed once the bound has passed, and reaped either way.
TEST(ProcessStop, KillsAChildThatOutlastsSigterm) {
  for (const char* script : {"exec sleep 60", "trap '' TERM; echo ready; exec sleep 60"}) {
    Process child;
    ASSERT_EQ(child.Start({"/bin/sh", "-c", script}, ""), "") << script;
    if (std::string_view(script).find("trap") != std::string_view::npos) {
      // The trap is set before the line comes.
      ASSERT_EQ(child.ReadLine(std::chrono::seconds(20)), "ready");
    }
    const pid_t pid = child.pid();
    ASSERT_TRUE(child.Running()) << script;
    child.Stop();
    EXPECT_EQ(child.pid(), -1) << script;
    // Reaped: no zombie is left under its id.
    EXPECT_EQ(::kill(pid, 0), -1) << script;
    EXPECT_EQ(errno, ESRCH) << script;
  }
}

}  // namespace
}  // namespace morlend::testsupport
