#include "internal/base/timestamp.h"

#include <gtest/gtest.h>

namespace morlend::base {
namespace {

TEST(Timestamp, RoundTripsKeepTheOffsetAndTrimTheFraction) {
  const char* cases[] = {
      "2026-12-15T18:00:00Z",      "2026-12-15T18:00:00.5Z", "2026-12-15T18:00:00.123456789+05:30",
      "2026-03-29T01:59:59-07:00", "0001-01-01T00:00:00Z",   "9999-12-31T23:59:59.000000001Z",
      "2024-02-29T12:00:00+14:00",
  };
  for (const char* text : cases) {
    auto ts = ParseRFC3339(text);
    ASSERT_TRUE(ts.has_value()) << text << ": " << ts.error().Message();
    EXPECT_EQ(ts->RFC3339(), text);
  }
}

TEST(Timestamp, NormalisesOnPrint) {
  struct Case {
    const char* in;
    const char* full;
    const char* seconds;
  };
  const Case cases[] = {
      {"2026-12-15T18:00:00.500000Z", "2026-12-15T18:00:00.5Z", "2026-12-15T18:00:00Z"},
      {"2026-12-15T18:00:00+00:00", "2026-12-15T18:00:00Z", "2026-12-15T18:00:00Z"},
      {"2026-12-15t18:00:00.9999999999z", "2026-12-15T18:00:00.999999999Z", "2026-12-15T18:00:00Z"},
      {"2026-12-15T18:00:00.25-00:30", "2026-12-15T18:00:00.25-00:30", "2026-12-15T18:00:00-00:30"},
  };
  for (const auto& c : cases) {
    auto ts = ParseRFC3339(c.in);
    ASSERT_TRUE(ts.has_value()) << c.in;
    EXPECT_EQ(ts->RFC3339(), c.full);
    EXPECT_EQ(ts->RFC3339Seconds(), c.seconds);
  }
}

TEST(Timestamp, SameInstantDifferentOffsets) {
  auto a = ParseRFC3339("2026-12-15T18:00:00Z");
  auto b = ParseRFC3339("2026-12-15T19:00:00+01:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->instant, b->instant);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(absl::ToUnixSeconds(a->instant), 1797357600);
}

TEST(Timestamp, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T18:00:00",
      "2026-12-15 18:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T18:60:00Z",
      "2026-12-15T18:00:60Z",
      "2026-12-15T18:00:00.Z",
      "2026-12-15T18:00:00+0100",
      "2026-12-15T18:00:00+24:00",
      "2026-12-15T18:00:00Zjunk",
      "+2026-12-15T18:00:00Z",
  };
  for (const char* text : cases) {
    auto ts = ParseRFC3339(text);
    EXPECT_FALSE(ts.has_value()) << text;
    if (!ts) {
      EXPECT_EQ(ts.error().Message().rfind("parsing time \"", 0), 0u);
    }
  }
}

TEST(Timestamp, ZeroValue) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Timestamp::UTC(absl::UnixEpoch()).IsZero());
}

TEST(Timestamp, InZoneAndMillis) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  const absl::Time summer = absl::FromUnixSeconds(1782900000);  // 2026-07-01
  EXPECT_EQ(Timestamp::In(summer, berlin).offset_seconds, 7200);
  EXPECT_EQ(RFC3339Millis(absl::FromUnixMillis(1797357600000), absl::UTCTimeZone()),
            "2026-12-15T18:00:00.000Z");
  EXPECT_EQ(RFC3339Millis(absl::FromUnixMicros(1797357600123999), berlin),
            "2026-12-15T19:00:00.123+01:00");
}

TEST(Duration, FormatsLikeMessagesShowThem) {
  struct Case {
    absl::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {absl::ZeroDuration(), "0s"},
      {absl::Seconds(901), "15m1s"},
      {absl::Minutes(2), "2m0s"},
      {-absl::Minutes(6), "-6m0s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Hours(26) + absl::Seconds(3), "26h0m3s"},
      {absl::Milliseconds(1500), "1.5s"},
      {absl::Milliseconds(1), "1ms"},
      {absl::Microseconds(1500), "1.5ms"},
      {absl::Microseconds(2), "2\xc2\xb5s"},
      {absl::Nanoseconds(999), "999ns"},
      {absl::Nanoseconds(-1), "-1ns"},
      {absl::Nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesOptionValues) {
  struct Case {
    const char* text;
    absl::Duration want;
  };
  const Case cases[] = {
      {"90s", absl::Seconds(90)},
      {"15m", absl::Minutes(15)},
      {"1h30m", absl::Minutes(90)},
      {"1.5h", absl::Minutes(90)},
      {".5s", absl::Milliseconds(500)},
      {"1.s", absl::Seconds(1)},
      {"-2m", -absl::Minutes(2)},
      {"+3s", absl::Seconds(3)},
      {"0", absl::ZeroDuration()},
      {"300ms", absl::Milliseconds(300)},
      {"10us", absl::Microseconds(10)},
      {"10\xc2\xb5s", absl::Microseconds(10)},
      {"7ns", absl::Nanoseconds(7)},
      {"1h1m1s1ms", absl::Hours(1) + absl::Minutes(1) + absl::Seconds(1) + absl::Milliseconds(1)},
      {"2562047h47m16.854775807s", absl::Nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RejectsBadText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"10", "missing unit in duration \"10\""},
      {"5d", "unknown unit \"d\" in duration \"5d\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {"9999999999999h", "invalid duration \"9999999999999h\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace morlend::base
