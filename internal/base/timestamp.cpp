/*
 * Formats and parses RFC 3339 timestamps, which keep the offset a time was written with, and
 * durations written as numbers with units from ns to h. format builds every timestamp string from
 * the instant's civil fields in a fixed-offset zone. ParseRFC3339 reads the fixed layout by
 * position. FormatDuration fills a buffer from its end, and ParseDuration adds up unsigned
 * nanoseconds with overflow checks.
 */
#include "internal/base/timestamp.h"

#include <cstdint>

#include "internal/base/format.h"

namespace morlend::base {

namespace {

// Pads the magnitude, not the sign: -5 at width 4 gives -0005.
void appendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

std::string format(absl::Time instant, int offset_seconds, bool fraction, int fixed_digits) {
  const absl::TimeZone zone = absl::FixedTimeZone(offset_seconds);
  const absl::CivilSecond civil = absl::ToCivilSecond(instant, zone);
  std::string out;
  // 35 bytes hold the longest output: 19 for the date and time, 10 for a point and nine fraction
  // digits, and 6 for an offset.
  out.reserve(35);
  appendPadded(out, civil.year(), 4);
  out.push_back('-');
  appendPadded(out, civil.month(), 2);
  out.push_back('-');
  appendPadded(out, civil.day(), 2);
  out.push_back('T');
  appendPadded(out, civil.hour(), 2);
  out.push_back(':');
  appendPadded(out, civil.minute(), 2);
  out.push_back(':');
  appendPadded(out, civil.second(), 2);
  if (fraction) {
    // The instant minus its whole civil second is the sub-second part, 0 to 999999999 nanoseconds,
    // padded to nine digits so each position holds a fixed power of ten.
    const int64_t nanos = absl::ToInt64Nanoseconds(instant - absl::FromCivil(civil, zone));
    std::string digits;
    appendPadded(digits, nanos, 9);
    if (fixed_digits > 0) {
      // A fixed count truncates rather than rounds, so 1.9996 seconds at three digits prints .999.
      // Otherwise trailing zeros are removed, and a whole second prints no point at all.
      digits.resize(static_cast<size_t>(fixed_digits));
    } else {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    if (!digits.empty()) {
      out.push_back('.');
      out.append(digits);
    }
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Seconds in the offset are dropped: -19800 seconds gives 330 minutes and prints -05:30.
    const int abs_minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    out.push_back(offset_seconds < 0 ? '-' : '+');
    appendPadded(out, abs_minutes / 60, 2);
    out.push_back(':');
    appendPadded(out, abs_minutes % 60, 2);
  }
  return out;
}

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

absl::Time ZeroTime() {
  // Built once, on the first call, from the civil fields shown, in UTC.
  static const absl::Time zero =
      absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return zero;
}

Timestamp Timestamp::In(absl::Time t, const absl::TimeZone& zone) {
  return Timestamp{t, zone.At(t).offset};
}

std::string Timestamp::RFC3339() const { return format(instant, offset_seconds, true, 0); }

std::string Timestamp::RFC3339Seconds() const { return format(instant, offset_seconds, false, 0); }

std::string RFC3339Millis(absl::Time t, const absl::TimeZone& zone) {
  return format(t, zone.At(t).offset, true, 3);
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  const auto bad = [&](std::string_view why) { return Failf("parsing time %q: %s", text, why); };
  int year, month, day, hour, minute, second;
  // The fixed layout needs at least 20 bytes, 19 for the date and time and one for Z or a sign,
  // which also makes reading text[19] below safe. digits checks its own bounds, so the year check
  // may run before the size check.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return bad("not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  const absl::CivilDay civil_day(year, month, day);
  // CivilDay normalises a day that does not exist: day 30 of month 2 moves into month 3, and day 0
  // becomes the last day of the month before. A changed month or day therefore shows the day was
  // out of range.
  if (civil_day.month() != month || civil_day.day() != day || day < 1) {
    return bad("day out of range");
  }
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read and dropped, truncating to nanoseconds; fewer digits are
      // scaled up, so .5 becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("missing fraction digits");
    for (size_t d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone offset");
  }
  if (pos != text.size()) return bad("extra text after the time");

  const absl::CivilSecond civil(year, month, day, hour, minute, second);
  // The civil fields are read in the written offset's zone, so the instant is absolute while the
  // Timestamp keeps the offset for formatting.
  const absl::Time instant =
      absl::FromCivil(civil, absl::FixedTimeZone(offset)) + absl::Nanoseconds(nanos);
  return Timestamp{instant, offset};
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf ending at w, leaving
// out trailing zeros and the point when the fraction is zero. Returns the
// new start and v / 10^prec.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come least significant first; print turns on at the first nonzero one, so trailing
  // zeros of the fraction are never written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(absl::Duration d) {
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  char buf[40];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  uint64_t u =
      neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    // Below a second, the unit and the fraction's precision are chosen by size: 1500000
    // nanoseconds takes prec 6 and unit m, giving 1.5ms.
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From a second up, the nine fraction digits come off first, then seconds, minutes and hours
    // are split off. 90 seconds gives 1m30s, and one hour gives 1h0m0s.
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<absl::Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Failf("invalid duration %q", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds with overflow checks; the range is that of
  // a signed 64-bit count of nanoseconds.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool whole_digits = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      whole_digits = true;
      s.remove_prefix(1);
    }
    uint64_t frac = 0;
    double scale = 1;
    bool frac_digits = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        frac_digits = true;
        s.remove_prefix(1);
      }
    }
    if (!whole_digits && !frac_digits) return invalid();
    if (overflow) return invalid();
    size_t unit_len = 0;
    // The unit is every byte up to the next digit or point, so 1h30m reads 1 with h, then 30 with
    // m.
    while (unit_len < s.size() && s[unit_len] != '.' && (s[unit_len] < '0' || s[unit_len] > '9')) {
      ++unit_len;
    }
    const std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t per = 0;
    if (unit.empty()) return Failf("missing unit in duration %q", text);
    if (unit == "ns")
      per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      per = 1000;
    else if (unit == "ms")
      per = 1000000;
    else if (unit == "s")
      per = 1000000000;
    else if (unit == "m")
      per = 60ull * 1000000000;
    else if (unit == "h")
      per = 3600ull * 1000000000;
    else
      return Failf("unknown unit %q in duration %q", unit, text);
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (frac_digits) {
      // The fraction is added through a double: 1.5s gives 1000000000 plus 5 times 1000000000/10.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
    }
    if (v > kMax || total > kMax - v) return invalid();
    total += v;
  }
  // Only a negative total may reach 2^63, which is the magnitude of the most negative int64; the
  // same total without a minus sign does not fit.
  if (!neg && total == kMax) return invalid();
  const int64_t ns = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return absl::Nanoseconds(ns);
}

}  // namespace morlend::base
