/*
 * Produces the main loop's delays from a uniform source of doubles in [0, 1). Backoff::Next scales
 * a doubling, capped ceiling by one draw, and Jitter scales a fraction of a duration by one draw.
 * Both cut the product to whole nanoseconds through truncatedNanoseconds.
 */
#include "internal/agent/backoff.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace morlend::agent {
namespace {

// `ns` nanoseconds cut toward zero, saturating where an int64 ends.
absl::Duration truncatedNanoseconds(double ns) {
  // Written as !(ns < 9.2e18) so that NaN also saturates; the bound sits just below int64's
  // maximum, so the cast cannot overflow.
  if (!(ns < 9.2e18)) return absl::Nanoseconds(std::numeric_limits<int64_t>::max());
  return absl::Nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

double Uniform() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lock(mu);
  // Dropping the low 11 bits leaves 53, which a double holds exactly; times 2^-53, the largest
  // result is 1 − 2^-53, never 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

Backoff::Backoff(absl::Duration base, absl::Duration cap, RandomSource random)
    : base_(base), cap_(cap), random_(std::move(random)) {}

absl::Duration Backoff::Next() {
  const double cap = absl::ToDoubleNanoseconds(cap_);
  // attempt_ is read before it is incremented, so the first call's ceiling is base itself.
  double d = absl::ToDoubleNanoseconds(base_) * std::pow(2.0, static_cast<double>(attempt_));
  if (d > cap || std::isinf(d)) d = cap;
  ++attempt_;
  return truncatedNanoseconds(d * random_());
}

Backoff NewBackoff(absl::Duration base, absl::Duration cap, RandomSource random) {
  return Backoff(base, cap, std::move(random));
}

absl::Duration Jitter(absl::Duration d, double f, const RandomSource& random) {
  if (f <= 0 || d <= absl::ZeroDuration()) return absl::ZeroDuration();
  return truncatedNanoseconds(absl::ToDoubleNanoseconds(d) * (f * random()));
}

absl::Duration HeartbeatWait(absl::Duration interval, const RandomSource& random) {
  return interval + Jitter(interval, 0.1, random);
}

bool Sleep(const base::Context& ctx, absl::Duration d) {
  if (d <= absl::ZeroDuration()) return !ctx.Done();
  return base::Sleep(ctx, d).has_value();
}

}  // namespace morlend::agent
