#include "internal/policy/window.h"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/base/format.h"

namespace morlend::policy {
namespace {

constexpr int64_t kMinutesPerDay = 1440;

// Decodes one UTF-8 code point at s[i]; invalid bytes read as themselves
// with length 1, which no white-space test accepts.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t r = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  len = static_cast<size_t>(n);
  return r;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  size_t len;
  char32_t r = DecodeRune(s, i, len);
  return IsSpaceRune(r) ? len : 0;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t sp = SpaceAt(s, i);
    if (sp > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      size_t len;
      DecodeRune(s, i, len);
      i += len;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<int> DayNumber(std::string_view name) {
  static constexpr std::string_view kNames[7][2] = {
      {"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
      {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"}};
  for (int d = 0; d < 7; ++d) {
    if (name == kNames[d][0] || name == kNames[d][1]) return d;
  }
  return std::nullopt;
}

base::Result<std::array<bool, 7>> ParseDays(std::string_view list) {
  std::array<bool, 7> days{};
  std::string lower = LowerASCII(TrimSpace(list));
  if (lower == "daily" || lower == "any" || lower == "*" || lower == "everyday") {
    days.fill(true);
    return days;
  }
  std::string_view rest = lower;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      size_t hyphen = item.find('-');
      std::string_view first = TrimSpace(item.substr(0, hyphen));
      auto from = DayNumber(first);
      if (!from) return base::Failf("%q is not a weekday", first);
      int to = *from;
      if (hyphen != std::string_view::npos) {
        std::string_view second = TrimSpace(item.substr(hyphen + 1));
        auto last = DayNumber(second);
        if (!last) return base::Failf("%q is not a weekday", second);
        to = *last;
      }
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
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<int64_t> ParseClock(std::string_view text) {
  std::string_view clock = TrimSpace(text);
  size_t colon = clock.find(':');
  if (colon == std::string_view::npos) {
    return base::Failf("%q is not a time of the form HH:MM", clock);
  }
  auto hour = ParseInt(clock.substr(0, colon));
  if (!hour || *hour < 0 || *hour > 23) return base::Failf("%q has an hour outside 00-23", clock);
  auto minute = ParseInt(clock.substr(colon + 1));
  if (!minute || *minute < 0 || *minute > 59) {
    return base::Failf("%q has a minute outside 00-59", clock);
  }
  return *hour * 60 + *minute;
}

int WeekdayIndex(absl::CivilDay day) {
  // absl numbers Monday 0 .. Sunday 6; windows number Sunday 0 .. Saturday 6.
  return (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t sp = SpaceAt(s, b);
    if (sp == 0) break;
    b += sp;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (start + len != e || !IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

base::Result<Window> ParseWindow(std::string_view spec, const absl::TimeZone& zone) {
  Window w;
  w.zone_ = zone;
  std::string_view text = TrimSpace(spec);
  if (text.empty()) {
    w.always_ = true;
    return w;
  }
  std::vector<std::string_view> fields = Fields(text);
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
  w.days_ = TRY(ParseDays(day_list));
  size_t hyphen = range.find('-');
  if (hyphen == std::string_view::npos) {
    return base::Failf("%q is not a time range of the form HH:MM-HH:MM", range);
  }
  int64_t start = TRY(ParseClock(range.substr(0, hyphen)));
  int64_t end = TRY(ParseClock(range.substr(hyphen + 1)));
  if (start == end && start != 0) {
    return base::Failf(
        "%q opens and closes at the same time, which would mean a full 24 hours rather than the "
        "narrow slot it reads as. Write the closing time you meant, or \"00:00-00:00\" for a "
        "window that is open all day",
        range);
  }
  int64_t length = end - start;
  if (length <= 0) length += kMinutesPerDay;
  w.start_minutes_ = start;
  w.length_minutes_ = length;
  w.text_ = std::string(text);
  return w;
}

absl::Time Window::OpeningOn(absl::CivilDay day) const {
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

bool Window::Contains(absl::Time t) const {
  if (always_) return true;
  absl::CivilDay today = absl::ToCivilDay(t, zone_);
  for (int offset : {0, -1}) {
    absl::CivilDay day = today + offset;
    if (!days_[static_cast<size_t>(WeekdayIndex(day))]) continue;
    absl::Time opening = OpeningOn(day);
    if (opening <= t && t < opening + absl::Minutes(length_minutes_)) return true;
  }
  return false;
}

base::Timestamp Window::NextOpen(const base::Timestamp& t) const {
  if (always_ || Contains(t.instant)) return t;
  absl::CivilDay today = absl::ToCivilDay(t.instant, zone_);
  for (int offset = 0; offset <= 7; ++offset) {
    absl::CivilDay day = today + offset;
    if (!days_[static_cast<size_t>(WeekdayIndex(day))]) continue;
    absl::Time opening = OpeningOn(day);
    if (opening < t.instant) continue;
    return base::Timestamp::In(opening, zone_);
  }
  return base::Timestamp{};
}

std::string Window::String() const {
  if (always_ || text_.empty()) return "always";
  return text_;
}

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
