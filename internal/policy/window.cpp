/*
 * Turns window text into a weekday set, a start minute and a length, and answers whether an
 * instant falls in the window and when it next opens. ParseWindow splits the text into an optional
 * day list and a time range: parseDays fills the Sunday-first weekday flags, parseClock turns each
 * HH:MM into minutes after midnight, and the length is their difference wrapped into 1..1440.
 * Contains and NextOpen both go through openingOn, which places the start minute on a civil day of
 * the zone. LoadZone filters zone names by their characters before asking absl to load them.
 */
#include "internal/policy/window.h"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace morlend::policy {
namespace {

// Used to wrap a range whose end is not after its start into the next day.
constexpr int64_t kMinutesPerDay = 1440;

// Expects an already lowercased name and returns 0 for Sunday through 6 for Saturday, the index
// order of Window::days_.
std::optional<int> dayNumber(std::string_view name) {
  static constexpr std::string_view kNames[7][2] = {
      {"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
      {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"}};
  for (int d = 0; d < 7; ++d) {
    if (name == kNames[d][0] || name == kNames[d][1]) return d;
  }
  return std::nullopt;
}

// Trims and lowercases the list once, so day names match in any case. Items are separated by
// commas and empty items are skipped, so "sat,,sun" is valid but "," selects no days. Each item is
// a day or a from-to range that may wrap past Saturday: "fri-mon" sets 5, 6, 0 and 1. Errors quote
// the untrimmed list or the trimmed offending name.
base::Result<std::array<bool, 7>> parseDays(std::string_view list) {
  std::array<bool, 7> days{};
  std::string lower = base::ToLowerASCII(base::TrimUnicodeSpace(list));
  if (lower == "daily" || lower == "any" || lower == "*" || lower == "everyday") {
    days.fill(true);
    return days;
  }
  std::string_view rest = lower;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = base::TrimUnicodeSpace(rest.substr(0, comma));
    if (!item.empty()) {
      size_t hyphen = item.find('-');
      std::string_view first = base::TrimUnicodeSpace(item.substr(0, hyphen));
      auto from = dayNumber(first);
      if (!from) return base::Failf("%q is not a weekday", first);
      int to = *from;
      if (hyphen != std::string_view::npos) {
        std::string_view second = base::TrimUnicodeSpace(item.substr(hyphen + 1));
        auto last = dayNumber(second);
        if (!last) return base::Failf("%q is not a weekday", second);
        to = *last;
      }
      // The day is set before the end check, so "mon-mon" sets one day and every range ends within
      // seven steps.
      for (int d = *from;; d = (d + 1) % 7) {
        days[static_cast<size_t>(d)] = true;
        if (d == to) break;
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any) return base::Failf("%q selects no days", list);
  return days;
}

// A decimal integer with an optional sign, any number of digits.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars takes a leading minus but not a plus, so one plus is stripped here and a second, as
  // in "++5", is refused. The whole string must be consumed: "5 " or "5x" fail, as does a value
  // outside int64_t.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Any number of digits is allowed on each side, so "7:5" reads as 07:05; "02:30" gives 2 * 60 + 30
// = 150.
base::Result<int64_t> parseClock(std::string_view text) {
  std::string_view clock = base::TrimUnicodeSpace(text);
  size_t colon = clock.find(':');
  if (colon == std::string_view::npos) {
    return base::Failf("%q is not a time of the form HH:MM", clock);
  }
  auto hour = parseInt(clock.substr(0, colon));
  if (!hour || *hour < 0 || *hour > 23) return base::Failf("%q has an hour outside 00-23", clock);
  auto minute = parseInt(clock.substr(colon + 1));
  if (!minute || *minute < 0 || *minute > 59) {
    return base::Failf("%q has a minute outside 00-59", clock);
  }
  return *hour * 60 + *minute;
}

// For example, absl's Sunday 6 becomes (6 + 1) % 7 = 0, and its Monday 0 becomes 1.
int weekdayIndex(absl::CivilDay day) {
  // absl numbers Monday 0 .. Sunday 6; windows number Sunday 0 .. Saturday 6.
  return (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
}

}  // namespace

// The zone is stored even for the always-open window. The text is split on white space: one field
// is a range for every day, two are days and range, and anything else fails, so "mon - fri
// 01:00-02:00" is refused. The range splits at its first hyphen.
base::Result<Window> ParseWindow(std::string_view spec, const absl::TimeZone& zone) {
  Window w;
  w.zone_ = zone;
  std::string_view text = base::TrimUnicodeSpace(spec);
  if (text.empty()) {
    w.always_ = true;
    return w;
  }
  std::vector<std::string_view> fields = base::SplitUnicodeFields(text);
  std::string_view day_list = "daily";
  std::string_view range;
  if (fields.size() == 1) {
    range = fields[0];
  } else if (fields.size() == 2) {
    day_list = fields[0];
    range = fields[1];
  } else {
    return base::Failf("expected \"<days> HH:MM-HH:MM\" or \"HH:MM-HH:MM\", got %q", text);
  }
  w.days_ = TRY(parseDays(day_list));
  size_t hyphen = range.find('-');
  if (hyphen == std::string_view::npos) {
    return base::Failf("%q is not a time range of the form HH:MM-HH:MM", range);
  }
  int64_t start = TRY(parseClock(range.substr(0, hyphen)));
  int64_t end = TRY(parseClock(range.substr(hyphen + 1)));
  if (start == end && start != 0) {
    return base::Failf(
        "%q opens and closes at the same time, which would mean a full 24 hours rather than the "
        "narrow slot it reads as. Write the closing time you meant, or \"00:00-00:00\" for a "
        "window that is open all day",
        range);
  }
  // For example, 22:00-02:00 gives start 1320 and end 120, so a length of -1200 becomes 240
  // minutes, running past midnight; 00:00-00:00 gives 0, which becomes 1440.
  int64_t length = end - start;
  if (length <= 0) length += kMinutesPerDay;
  w.start_minutes_ = start;
  w.length_minutes_ = length;
  w.text_ = std::string(text);
  return w;
}

// A start of 150 becomes 02:30 on the given day; the zone resolves that wall time to one instant,
// and a unique time has only pre.
absl::Time Window::openingOn(absl::CivilDay day) const {
  absl::CivilSecond at(day.year(), day.month(), day.day(), static_cast<int>(start_minutes_ / 60),
                       static_cast<int>(start_minutes_ % 60), 0);
  absl::TimeZone::TimeInfo info = zone_.At(at);
  switch (info.kind) {
    case absl::TimeZone::TimeInfo::SKIPPED:
      return info.trans;  // the moment the clock jumps over the gap
    case absl::TimeZone::TimeInfo::REPEATED:
      return info.pre;  // the first of the two occurrences
    case absl::TimeZone::TimeInfo::UNIQUE:
      break;
  }
  return info.pre;
}

// Checks today and yesterday in the zone, since a window lasts at most 1440 minutes and so can
// still be open the day after it opens. The opening day, not the day of t, must be selected: for
// "sat 22:00-02:00", Sunday 01:00 is inside through Saturday's opening. The end is the opening
// plus elapsed minutes, so a clock change that night moves the wall-clock close.
bool Window::Contains(absl::Time t) const {
  if (always_) return true;
  absl::CivilDay today = absl::ToCivilDay(t, zone_);
  for (int offset : {0, -1}) {
    absl::CivilDay day = today + offset;
    if (!days_[static_cast<size_t>(weekdayIndex(day))]) continue;
    absl::Time opening = openingOn(day);
    if (opening <= t && t < opening + absl::Minutes(length_minutes_)) return true;
  }
  return false;
}

// Scans today and the seven days after, eight days in all, skipping any opening before t such as
// today's that has passed, so the same weekday next week is still reached. With no selected days
// nothing matches and the zero Timestamp is returned.
base::Timestamp Window::NextOpen(const base::Timestamp& t) const {
  if (always_ || Contains(t.instant)) return t;
  absl::CivilDay today = absl::ToCivilDay(t.instant, zone_);
  for (int offset = 0; offset <= 7; ++offset) {
    absl::CivilDay day = today + offset;
    if (!days_[static_cast<size_t>(weekdayIndex(day))]) continue;
    absl::Time opening = openingOn(day);
    if (opening < t.instant) continue;
    return base::Timestamp::In(opening, zone_);
  }
  return base::Timestamp{};
}

std::string Window::String() const {
  if (always_ || text_.empty()) return "always";
  return text_;
}

// "" and "UTC" give UTC and "Local" gives the host zone without a lookup. The loop walks the name
// one '/'-separated component at a time: "Europe/Berlin" passes, "/etc/localtime" fails on its
// empty first component, "file:/etc/localtime" on the colon, and "a//b" or "a/" on an empty
// component. Only a name that passes reaches absl::LoadTimeZone, whose failure gives the same
// message.
base::Result<absl::TimeZone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  auto unknown = [&] { return base::Failf("unknown time zone %s", name); };
  // Only IANA names reach the loader, which also reads forms of its own
  // ("file:PATH", "Fixed/UTC-05:00:00") and paths: letters, digits and
  // "/_-+", in components none of which is empty, "." or "..".
  for (std::string_view rest = name; !rest.empty();) {
    const std::string_view part = rest.substr(0, rest.find('/'));
    if (part.empty() || part == "." || part == "..") return unknown();
    for (const char c : part) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
      if (!allowed) return unknown();
    }
    rest.remove_prefix(part.size());
    if (!rest.empty()) {
      rest.remove_prefix(1);               // the '/'
      if (rest.empty()) return unknown();  // a trailing '/'
    }
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) return unknown();
  return zone;
}

}  // namespace morlend::policy
