/*
 * Checks ParseWindow, the Window it yields and LoadZone against fixed instants. The helpers below
 * parse while recording any failure, build absolute instants from civil times in a zone, and
 * render NextOpen as RFC 3339 text, so expectations read as wall-clock times with an offset. Cases
 * cover accepted and refused syntax with exact messages, always-open and default windows, midnight
 * and week wrap, other zones, and Berlin's daylight-saving nights.
 */
#include "internal/policy/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlend::policy {
namespace {

// Records a test failure for a zone that will not load, then falls back to UTC so the test can go
// on instead of dereferencing an empty result.
absl::TimeZone zone(const char* name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : absl::UTCTimeZone();
}

// The seconds come last so that most calls can leave them at zero; the default zone makes the
// civil time a UTC one.
absl::Time at(int y, int mo, int d, int h, int mi, const absl::TimeZone& z = absl::UTCTimeZone(),
              int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z);
}

// A refused spec puts the parser's own error in the failure message and yields a default Window,
// which is never open, so later checks fail instead of crashing.
Window mustParse(const std::string& spec, const absl::TimeZone& z = absl::UTCTimeZone()) {
  auto w = ParseWindow(spec, z);
  EXPECT_TRUE(w.has_value()) << spec << ": " << (w ? "" : w.error().Message());
  return w ? *w : Window();
}

// The text carries the window's zone offset, e.g. +09:00 for the Tokyo window below.
std::string next(const Window& w, absl::Time t) {
  return w.NextOpen(base::Timestamp::UTC(t)).RFC3339Seconds();
}

// Worked values: a range closing before it opens runs into the next day, so 22:00-02:00 is start
// 1320 (22 × 60) and length 240; 00:00-00:00 is a full 1440; 7:5 reads as 07:05, 425; fri-mon
// wraps past Saturday to Sunday and Monday; repeated days and empty list items are tolerated; only
// the ends are trimmed, so the inner em space stays in the text.
TEST(ParseWindow, Accepted) {
  struct Case {
    std::string spec;
    std::array<bool, 7> days;  // Sunday first
    int64_t start, length;
    std::string text;
  };
  const std::array<bool, 7> all{true, true, true, true, true, true, true};
  const std::vector<Case> cases = {
      {"02:00-04:00", all, 120, 120, "02:00-04:00"},
      {"  Sat,SUN 02:00-04:00 ",
       {true, false, false, false, false, false, true},
       120,
       120,
       "Sat,SUN 02:00-04:00"},
      {"fri-mon 01:00-02:00",
       {true, true, false, false, false, true, true},
       60,
       60,
       "fri-mon 01:00-02:00"},
      {"mon,mon 01:00-02:00",
       {false, true, false, false, false, false, false},
       60,
       60,
       "mon,mon 01:00-02:00"},
      {"mon,,tue 01:00-02:00",
       {false, true, true, false, false, false, false},
       60,
       60,
       "mon,,tue 01:00-02:00"},
      {"sun-sat 01:00-02:00", all, 60, 60, "sun-sat 01:00-02:00"},
      {"wed-wed 01:00-02:00",
       {false, false, false, true, false, false, false},
       60,
       60,
       "wed-wed 01:00-02:00"},
      {"Monday,FRIDAY 01:00-02:00",
       {false, true, false, false, false, true, false},
       60,
       60,
       "Monday,FRIDAY 01:00-02:00"},
      {"DAILY 00:00-00:00", all, 0, 1440, "DAILY 00:00-00:00"},
      {"any 22:00-02:00", all, 1320, 240, "any 22:00-02:00"},
      {"* 22:00-00:00", all, 1320, 120, "* 22:00-00:00"},
      {"everyday 23:59-00:00", all, 1439, 1, "everyday 23:59-00:00"},
      {"7:5-8:05", all, 425, 60, "7:5-8:05"},
      {"+07:05-08:05", all, 425, 60, "+07:05-08:05"},
      {"\u00a0tue\u2003 01:00-02:00\t",
       {false, false, true, false, false, false, false},
       60,
       60,
       "tue\u2003 01:00-02:00"},
  };
  // Every accepted spec gives a restricted window, and both text() and String() return the spec
  // with its outer whitespace removed.
  for (const Case& c : cases) {
    Window w = mustParse(c.spec);
    EXPECT_FALSE(w.Always()) << c.spec;
    EXPECT_EQ(w.days(), c.days) << c.spec;
    EXPECT_EQ(w.start_minutes(), c.start) << c.spec;
    EXPECT_EQ(w.length_minutes(), c.length) << c.spec;
    EXPECT_EQ(w.text(), c.text) << c.spec;
    EXPECT_EQ(w.String(), c.text) << c.spec;
  }
}

// The messages show how the parser splits: spaced dashes fail the overall shape; a day range
// splits at its first dash, leaving "tue-wed" as one name; "daily" only stands alone; -1:00 splits
// into an empty opening; an extra ":00" field is reported as a bad minute; and an hour too large
// for any integer is reported as out of range.
TEST(ParseWindow, Refused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mon - fri 02:00-04:00",
       R"(expected "<days> HH:MM-HH:MM" or "HH:MM-HH:MM", got "mon - fri 02:00-04:00")"},
      {"funday 01:00-02:00", R"("funday" is not a weekday)"},
      {"Mon-Fre 01:00-02:00", R"("fre" is not a weekday)"},
      {"tues 01:00-02:00", R"("tues" is not a weekday)"},
      {"mon-tue-wed 01:00-02:00", R"("tue-wed" is not a weekday)"},
      {"daily,mon 01:00-02:00", R"("daily" is not a weekday)"},
      {", 01:00-02:00", R"("," selects no days)"},
      {",,, 01:00-02:00", R"(",,," selects no days)"},
      {"0100-0200", R"("0100" is not a time of the form HH:MM)"},
      {"01:00", R"("01:00" is not a time range of the form HH:MM-HH:MM)"},
      {"24:00-01:00", R"("24:00" has an hour outside 00-23)"},
      {"-1:00-01:00", R"("" is not a time of the form HH:MM)"},
      {"xx:00-01:00", R"("xx:00" has an hour outside 00-23)"},
      {"01:60-02:00", R"("01:60" has a minute outside 00-59)"},
      {"01:00-02:-1", R"("02:-1" has a minute outside 00-59)"},
      {"12:30:00-13:00", R"("12:30:00" has a minute outside 00-59)"},
      {"01:00-25:00", R"("25:00" has an hour outside 00-23)"},
      {"99999999999999999999:00-01:00", R"("99999999999999999999:00" has an hour outside 00-23)"},
      // The opening side is read first, so its error wins.
      {"25:00-26:00", R"("25:00" has an hour outside 00-23)"},
      // Day errors come before time errors.
      {"funday 25:00", R"("funday" is not a weekday)"},
  };
  for (const auto& [spec, message] : cases) {
    auto w = ParseWindow(spec);
    ASSERT_FALSE(w.has_value()) << spec;
    EXPECT_EQ(w.error().Message(), message) << spec;
  }
  // Equal opening and closing times are refused with a pointer to 00:00-00:00, which Accepted
  // shows to mean a 1440-minute day.
  auto same = ParseWindow("sat 03:00-03:00");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(),
            "\"03:00-03:00\" opens and closes at the same time, which would mean a full 24 hours "
            "rather than the narrow slot it reads as. Write the closing time you meant, or "
            "\"00:00-00:00\" for a window that is open all day");
}

// Blank or whitespace-only specs give an always-open window with empty text; it contains any
// instant, the zero time included, and NextOpen hands back the very timestamp it was given.
TEST(Window, AlwaysOpen) {
  for (std::string spec : {"", "   ", "\t\n"}) {
    Window w = mustParse(spec, zone("Europe/Berlin"));
    EXPECT_TRUE(w.Always());
    EXPECT_EQ(w.String(), "always");
    EXPECT_EQ(w.text(), "");
    for (absl::Time t : {at(2024, 6, 1, 0, 0), at(1999, 12, 31, 23, 59), base::ZeroTime()}) {
      EXPECT_TRUE(w.Contains(t));
    }
    base::Timestamp t{at(2024, 6, 1, 12, 0), 3600};
    EXPECT_EQ(w.NextOpen(t), t);
  }
  // The empty window has no days and is never open.
  Window none;
  EXPECT_FALSE(none.Contains(at(2024, 6, 1, 0, 0)));
  EXPECT_TRUE(none.NextOpen(base::Timestamp::UTC(at(2024, 6, 1, 0, 0))).IsZero());
  // String() also reads "always" here, so only Always() or Contains tell this window apart from an
  // always-open one.
  EXPECT_EQ(none.String(), "always");
}

// 2024-05-31 is a Friday, 2024-06-01 a Saturday.
TEST(Window, AcrossMidnightAndWeekWrap) {
  // The Friday opening runs 240 minutes, into Saturday until 02:00 exclusive.
  Window w = mustParse("fri 22:00-02:00");
  EXPECT_TRUE(w.Contains(at(2024, 5, 31, 22, 0)));
  EXPECT_TRUE(w.Contains(at(2024, 5, 31, 23, 59)));
  EXPECT_TRUE(w.Contains(at(2024, 6, 1, 1, 59, absl::UTCTimeZone(), 59)));
  EXPECT_FALSE(w.Contains(at(2024, 6, 1, 2, 0)));
  // Friday 01:00 is closed: the early hours belong only to the day after a selected day, and
  // Thursday is not selected.
  EXPECT_FALSE(w.Contains(at(2024, 5, 31, 1, 0)));
  EXPECT_FALSE(w.Contains(at(2024, 5, 31, 21, 59)));
  EXPECT_EQ(next(w, at(2024, 6, 1, 3, 0)), "2024-06-07T22:00:00Z");
  EXPECT_EQ(next(w, at(2024, 6, 1, 1, 0)), "2024-06-01T01:00:00Z");  // open: t itself

  Window sat = mustParse("sat 02:00-04:00");
  EXPECT_FALSE(sat.Contains(at(2024, 6, 1, 4, 0)));  // the end is exclusive
  EXPECT_EQ(next(sat, at(2024, 6, 1, 5, 0)), "2024-06-08T02:00:00Z");
  EXPECT_EQ(next(sat, at(2024, 6, 1, 1, 0)), "2024-06-01T02:00:00Z");
  EXPECT_EQ(next(sat, at(2024, 5, 31, 12, 0)), "2024-06-01T02:00:00Z");
  // An opening exactly at t is open, and returns t.
  EXPECT_EQ(next(sat, at(2024, 6, 1, 2, 0)), "2024-06-01T02:00:00Z");

  // Saturday night into Sunday wraps the week.
  Window weekend = mustParse("sat 23:00-01:00");
  // Sunday 00:30 is inside Saturday's spill-over, while Sunday 23:30 is not, because Sunday itself
  // is not a selected day.
  EXPECT_TRUE(weekend.Contains(at(2024, 6, 2, 0, 30)));
  EXPECT_FALSE(weekend.Contains(at(2024, 6, 2, 23, 30)));

  // 00:00-00:00 covers exactly the selected calendar day: open from Sunday 00:00 up to, but not
  // including, Monday 00:00.
  Window allday = mustParse("sun 00:00-00:00");
  EXPECT_TRUE(allday.Contains(at(2024, 6, 2, 0, 0)));
  EXPECT_TRUE(allday.Contains(at(2024, 6, 2, 23, 59)));
  EXPECT_FALSE(allday.Contains(at(2024, 6, 3, 0, 0)));
  EXPECT_FALSE(allday.Contains(at(2024, 6, 1, 23, 59)));
}

TEST(Window, ReadInItsOwnZone) {
  // Tokyo (UTC+9): Saturday 02:00 there is Friday 17:00 UTC.
  Window tokyo = mustParse("sat 02:00-04:00", zone("Asia/Tokyo"));
  EXPECT_TRUE(tokyo.Contains(at(2024, 5, 31, 17, 0)));
  EXPECT_FALSE(tokyo.Contains(at(2024, 6, 1, 2, 30)));
  EXPECT_EQ(next(tokyo, at(2024, 5, 31, 12, 0)), "2024-06-01T02:00:00+09:00");
  EXPECT_EQ(next(tokyo, at(2024, 6, 1, 2, 30)), "2024-06-08T02:00:00+09:00");

  // New York (UTC-4 in June): Friday 22:00 there is Saturday 02:00 UTC.
  Window ny = mustParse("fri 22:00-02:00", zone("America/New_York"));
  EXPECT_TRUE(ny.Contains(at(2024, 6, 1, 2, 0)));
  EXPECT_TRUE(ny.Contains(at(2024, 6, 1, 5, 59)));
  // The close at Saturday 02:00 New York time is 06:00 UTC.
  EXPECT_FALSE(ny.Contains(at(2024, 6, 1, 6, 0)));
  EXPECT_FALSE(ny.Contains(at(2024, 5, 31, 22, 30)));
  // From 19:00 New York time the opening is that same evening, printed with the -04:00 offset.
  EXPECT_EQ(next(ny, at(2024, 5, 31, 23, 0)), "2024-05-31T22:00:00-04:00");
}

TEST(Window, DaylightSavingNights) {
  absl::TimeZone berlin = zone("Europe/Berlin");
  // 2024-03-31: 02:00 CET jumps to 03:00 CEST (01:00 UTC). An opening in the
  // gap opens at the jump and keeps its length in elapsed minutes.
  Window gap = mustParse("sun 02:30-03:30", berlin);
  EXPECT_FALSE(gap.Contains(at(2024, 3, 31, 0, 59)));
  EXPECT_TRUE(gap.Contains(at(2024, 3, 31, 1, 0)));
  EXPECT_TRUE(gap.Contains(at(2024, 3, 31, 1, 59)));
  // Sixty elapsed minutes from 01:00 UTC end at 02:00 UTC, which is 04:00 CEST rather than the
  // written 03:30.
  EXPECT_FALSE(gap.Contains(at(2024, 3, 31, 2, 0)));
  EXPECT_EQ(next(gap, at(2024, 3, 30, 12, 0)), "2024-03-31T03:00:00+02:00");

  // 2024-10-27: 03:00 CEST falls back to 02:00 CET (01:00 UTC); 02:30
  // happens twice, and the window opens at the first.
  Window overlap = mustParse("sun 02:30-03:00", berlin);
  EXPECT_TRUE(overlap.Contains(at(2024, 10, 27, 0, 30)));
  // Thirty elapsed minutes from 00:30 UTC end at 01:00 UTC, the fall-back instant.
  EXPECT_FALSE(overlap.Contains(at(2024, 10, 27, 1, 0)));
  EXPECT_FALSE(overlap.Contains(at(2024, 10, 27, 1, 30)));
  EXPECT_EQ(next(overlap, at(2024, 10, 26, 12, 0)), "2024-10-27T02:30:00+02:00");

  // A window across the night keeps 240 elapsed minutes: it opens at 23:00
  // CEST (21:00 UTC) and closes at 02:00 CET on the wall clock.
  Window night = mustParse("sat 23:00-03:00", berlin);
  EXPECT_TRUE(night.Contains(at(2024, 10, 26, 21, 0)));
  EXPECT_TRUE(night.Contains(at(2024, 10, 27, 0, 59)));
  EXPECT_FALSE(night.Contains(at(2024, 10, 27, 1, 0)));
  // And in spring it runs to 04:00 CEST on the wall clock.
  EXPECT_TRUE(night.Contains(at(2024, 3, 31, 1, 59)));
  // Saturday 23:00 CET is 22:00 UTC, and 240 minutes later is 02:00 UTC, the closing instant.
  EXPECT_FALSE(night.Contains(at(2024, 3, 31, 2, 0)));
}

// Empty and "UTC" both load UTC, "Local" is accepted, and each accepted name, with its slashes,
// signs, dashes, underscores or legacy form, comes back under the name given.
TEST(LoadZone, Names) {
  EXPECT_EQ(LoadZone("")->name(), "UTC");
  EXPECT_EQ(LoadZone("UTC")->name(), "UTC");
  EXPECT_EQ(LoadZone("Europe/Berlin")->name(), "Europe/Berlin");
  EXPECT_TRUE(LoadZone("Local").has_value());
  for (const char* good : {"America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14",
                           "America/Port-au-Prince", "EST5EDT"}) {
    auto z = LoadZone(good);
    // gtest only streams the message when the assertion fails, so error() is called only on a
    // failed load.
    ASSERT_TRUE(z.has_value()) << good << ": " << z.error().Message();
    EXPECT_EQ(z->name(), good);
  }
  // Only IANA names: none of the loader's own forms, no paths, no empty,
  // "." or ".." components.
  for (std::string bad : std::vector<std::string>{
           "Mars/Base", "/usr/share/zoneinfo/Europe/Berlin", "../zoneinfo/UTC",
           "Europe/../Europe/Berlin", std::string("UTC\0x", 5), "Europe",
           "file:/usr/share/zoneinfo/Europe/Berlin", "Fixed/UTC-05:00:00", "Europe//Berlin",
           "Europe/./Berlin", "./UTC", "Europe/Berlin/", "Europe/Ber lin", "Europe\\Berlin"}) {
    auto z = LoadZone(bad);
    ASSERT_FALSE(z.has_value()) << bad;
    // The message quotes the input verbatim; the five-character string keeps its embedded NUL, so
    // the name is not cut short at "UTC".
    EXPECT_EQ(z.error().Message(), "unknown time zone " + bad);
  }
}

}  // namespace
}  // namespace morlend::policy
