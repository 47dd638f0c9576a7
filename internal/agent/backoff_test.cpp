/*
 * Tests for the agent's retry and wait timing: Backoff's doubling ceilings with full jitter,
 * Jitter's scaling and clamping, HeartbeatWait's spread of up to a tenth, Uniform's draws and
 * Sleep's cancellation. The Backoff, Jitter and HeartbeatWait tests pass in their own draw source,
 * so every expected duration can be worked out exactly. Uniform and Sleep run against real
 * randomness and the real clock.
 */
#include "internal/agent/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "absl/time/clock.h"

namespace morlend::agent {
namespace {

// A source that always returns the largest double below 1, so each delay
// sits just under its ceiling.
double almostOne() { return std::nextafter(1.0, 0.0); }

TEST(BackoffTest, CeilingsDoubleUpToTheCapAndResetStartsOver) {
  Backoff b = NewBackoff(absl::Seconds(1), absl::Minutes(5), almostOne);
  // The ceiling doubles from 1 s each failure; 256 doubled is 512, past the 5-minute cap, so from
  // the tenth failure on it stays at 300 s.
  const int64_t ceilings[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (size_t i = 0; i < std::size(ceilings); ++i) {
    const absl::Duration d = b.Next();
    EXPECT_LT(d, absl::Seconds(ceilings[i])) << "failure " << i + 1;
    // With almostOne each delay is the ceiling times a factor just under 1, so it lands less than
    // a millisecond below that ceiling.
    EXPECT_GT(d, absl::Seconds(ceilings[i]) - absl::Milliseconds(1)) << "failure " << i + 1;
    EXPECT_EQ(b.Attempt(), static_cast<int64_t>(i + 1));
  }
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_LT(b.Next(), absl::Seconds(1));
  EXPECT_EQ(b.Attempt(), 1);
}

TEST(BackoffTest, FullJitterScalesTheCeilingAndTruncatesToNanoseconds) {
  double u = 0.5;
  // The lambda captures u by reference, so setting u before a call fixes that call's draw.
  Backoff b(absl::Seconds(1), absl::Minutes(5), [&u] { return u; });
  // First ceiling 1 s times 0.5 is 500 ms; the second call's ceiling is 2 s, and a draw of 0 makes
  // it zero.
  EXPECT_EQ(b.Next(), absl::Milliseconds(500));
  u = 0.0;
  EXPECT_EQ(b.Next(), absl::ZeroDuration());
  // 4 s × 0.3 is 1.2 s less a fraction of a nanosecond in binary floating
  // point; the fraction is cut, not rounded.
  u = 0.3;
  EXPECT_EQ(b.Next(), absl::Nanoseconds(static_cast<int64_t>(4e9 * 0.3)));
}

TEST(BackoffTest, HugeAttemptCountsStayAtTheCap) {
  Backoff b(absl::Seconds(1), absl::Minutes(5), almostOne);
  // At 2000 attempts a doubling of 1 s would overflow any duration type, so these checks show the
  // delay stays within zero and the cap.
  for (int i = 0; i < 2000; ++i) {
    const absl::Duration d = b.Next();
    ASSERT_LT(d, absl::Minutes(5)) << i;
    ASSERT_GE(d, absl::ZeroDuration()) << i;
  }
  EXPECT_EQ(b.Attempt(), 2000);
}

TEST(JitterTest, Cases) {
  const auto half = [] { return 0.5; };
  const struct {
    absl::Duration d;
    double f;
    absl::Duration want;
  } cases[] = {
      {absl::Seconds(60), 1.0, absl::Seconds(30)},
      {absl::Seconds(300), 0.1, absl::Seconds(15)},
      {absl::Hours(24), 1.0, absl::Hours(12)},
      {absl::ZeroDuration(), 1.0, absl::ZeroDuration()},
      {absl::Seconds(-5), 1.0, absl::ZeroDuration()},
      {absl::Seconds(60), 0.0, absl::ZeroDuration()},
      {absl::Seconds(60), -1.0, absl::ZeroDuration()},
  };
  // With the draw fixed at 0.5 the result is d × f × 0.5 (60 s, 1.0 gives 30 s; 300 s, 0.1 gives
  // 15 s), and a non-positive d or f gives zero.
  for (const auto& c : cases) {
    EXPECT_EQ(Jitter(c.d, c.f, half), c.want) << c.d << " " << c.f;
  }
  EXPECT_LT(Jitter(absl::Seconds(60), 1.0, almostOne), absl::Seconds(60));
}

// The wait after a good cycle is the interval plus a tenth of it scaled by
// one draw: never the bare interval unless the draw is 0.
TEST(HeartbeatWaitTest, AddsUpToATenthOfTheInterval) {
  // The wait is interval + interval/10 × u: 60 s at 0.5 gives 63 s, 3600 s at 0.75 gives 3870 s.
  const struct {
    int64_t seconds;
    double u;
    absl::Duration want;
  } cases[] = {
      {60, 0.0, absl::Seconds(60)},
      {60, 0.5, absl::Seconds(63)},
      {15, 0.25, absl::Seconds(15) + absl::Milliseconds(375)},
      {300, 0.5, absl::Seconds(315)},
      {3600, 0.75, absl::Seconds(3870)},
  };
  for (const auto& c : cases) {
    int draws = 0;
    const absl::Duration got = HeartbeatWait(absl::Seconds(c.seconds), [&] {
      ++draws;
      return c.u;
    });
    EXPECT_EQ(got, c.want) << c.seconds << " s, draw " << c.u;
    EXPECT_EQ(draws, 1) << "one draw per wait";
  }
  const absl::Duration top = HeartbeatWait(absl::Seconds(300), almostOne);
  EXPECT_LT(top, absl::Seconds(330));
  // 300 s plus 30 s times almostOne falls just short of 330 s.
  EXPECT_GT(top, absl::Seconds(330) - absl::Microseconds(1));
}

TEST(UniformTest, DrawsLieInTheHalfOpenUnitIntervalAndVary) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    // 53 random bits: every draw is a multiple of 2^-53.
    ASSERT_EQ(std::ldexp(u, 53), std::floor(std::ldexp(u, 53)));
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(SleepTest, ZeroReturnsAtOnceAndCancellationEndsTheWait) {
  base::Context live;
  EXPECT_TRUE(agent::Sleep(live, absl::ZeroDuration()));
  // Non-positive durations still report true on a live context.
  EXPECT_TRUE(agent::Sleep(live, absl::Seconds(-1)));
  EXPECT_TRUE(agent::Sleep(live, absl::Milliseconds(20)));

  base::CancelScope scope(live);
  scope.Cancel();
  // Once cancelled, Sleep reports false even for a zero wait.
  EXPECT_FALSE(agent::Sleep(scope.context(), absl::ZeroDuration()));
  EXPECT_FALSE(agent::Sleep(scope.context(), absl::Hours(1)));

  base::CancelScope later(live);
  std::thread canceller([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later.Cancel();
  });
  const absl::Time start = absl::Now();
  EXPECT_FALSE(agent::Sleep(later.context(), absl::Hours(1)));
  canceller.join();
  // The loose 30 s bound only shows the hour-long wait ended early, through the cancel after 100
  // ms.
  EXPECT_LT(absl::Now() - start, absl::Seconds(30));
}

}  // namespace
}  // namespace morlend::agent
