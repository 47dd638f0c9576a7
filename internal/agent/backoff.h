// Timing of the main loop: exponential backoff with full jitter, random
// jitter, and a sleep that a stop ends early.
//
// Every random draw takes a double, uniform in [0, 1) with 53 random bits,
// from one source. By default that is the process's general-purpose
// generator; tests pass their own so that the draws are known.
#pragma once

#include <cstdint>
#include <functional>

#include "absl/time/time.h"
#include "internal/base/context.h"

namespace morlend::agent {

// A source of doubles uniform in [0, 1).
using RandomSource = std::function<double()>;

// A draw from the process's generator: a 64-bit Mersenne Twister seeded once
// from the system, of which the top 53 bits make the double. Safe to call
// from several threads.
[[nodiscard]] double Uniform();

// Retry timing after consecutive failures.
class Backoff {
 public:
  Backoff(absl::Duration base, absl::Duration cap, RandomSource random = Uniform);

  // The next delay, counting one more failure: a draw in [0, ceiling) where
  // the ceiling is base × 2^attempt (in floating point), at most cap, and the
  // result is cut to whole nanoseconds.
  [[nodiscard]] absl::Duration Next();
  // The number of consecutive failures counted so far.
  [[nodiscard]] int64_t Attempt() const { return attempt_; }
  void Reset() { attempt_ = 0; }

 private:
  absl::Duration base_;
  absl::Duration cap_;
  int64_t attempt_ = 0;
  RandomSource random_;
};

// A Backoff with `base` and `cap` and no failures counted yet.
[[nodiscard]] Backoff NewBackoff(absl::Duration base, absl::Duration cap,
                                 RandomSource random = Uniform);

// A random duration in [0, d × f), cut to whole nanoseconds; 0 when d or f
// is zero or negative.
[[nodiscard]] absl::Duration Jitter(absl::Duration d, double f,
                                    const RandomSource& random = Uniform);

// The wait after a successful heartbeat cycle: `interval` plus a jitter of
// up to a tenth of it, so that it falls in [interval, 1.1 × interval).
[[nodiscard]] absl::Duration HeartbeatWait(absl::Duration interval,
                                           const RandomSource& random = Uniform);

// Waits for `d` on the monotonic clock or until `ctx` is done (call it
// qualified, agent::Sleep: base::Sleep is found by argument-dependent lookup
// too). True when the whole duration passed, false when the context was done
// first. A zero or negative `d` returns at once: true unless the context is
// already done.
[[nodiscard]] bool Sleep(const base::Context& ctx, absl::Duration d);

}  // namespace morlend::agent
