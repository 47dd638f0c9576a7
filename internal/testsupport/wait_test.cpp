#include "internal/testsupport/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace morlend::testsupport
