// Instants and spans as text.
//
// A Timestamp is an instant plus the UTC offset it was written in, so a time
// that came from outside can be written back exactly as it was given. The
// zero Timestamp is the first second of year 1 in UTC, which stands for "no
// time" wherever a record's time is absent.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/error.h"

namespace morlend::base {

// 0001-01-01T00:00:00Z, the instant of an absent time.
[[nodiscard]] absl::Time ZeroTime();

struct Timestamp {
  absl::Time instant = ZeroTime();
  int offset_seconds = 0;  // east of UTC

  // `t` written in UTC.
  [[nodiscard]] static Timestamp UTC(absl::Time t) { return Timestamp{t, 0}; }
  // `t` written in the offset `zone` has at that instant.
  [[nodiscard]] static Timestamp In(absl::Time t, const absl::TimeZone& zone);

  [[nodiscard]] bool IsZero() const { return instant == ZeroTime(); }

  // RFC 3339 with the fraction of a second written only as far as it has
  // non-zero digits, and "Z" for a zero offset: 2026-12-15T18:00:00.5+01:00.
  [[nodiscard]] std::string RFC3339() const;
  // RFC 3339 with whole seconds (the fraction is cut off).
  [[nodiscard]] std::string RFC3339Seconds() const;
  // The same as RFC3339Seconds; lets %s print a Timestamp.
  [[nodiscard]] std::string String() const { return RFC3339Seconds(); }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine
// digits after ".", then "Z" or "±HH:MM". Any offset is accepted and kept.
[[nodiscard]] Result<Timestamp> ParseRFC3339(std::string_view text);

// RFC 3339 in the host's local zone with exactly three fractional digits
// (the form log lines use): 2026-12-15T18:00:00.123+01:00.
[[nodiscard]] std::string RFC3339Millis(absl::Time t, const absl::TimeZone& zone);

// Duration text in hours, minutes and seconds, leading zero units left out:
// "15m1s", "2m0s", "-6m0s", "1h0m0s", "1.5s", "0s"; spans under a second use
// "ms", "µs" or "ns": "1.5ms".
// Call it qualified (base::FormatDuration): absl has a function of the same
// name that argument-dependent lookup would also find.
[[nodiscard]] std::string FormatDuration(absl::Duration d);

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign:
// "90s", "15m", "1h30m", "1.5h", "-2m". "0" alone is accepted.
[[nodiscard]] Result<absl::Duration> ParseDuration(std::string_view text);

}  // namespace morlend::base
