#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace morlend::base {
namespace {

struct Window {
  std::string String() const { return "Mon 02:00-04:00"; }
};

TEST(Sprintf, Verbs) {
  const std::vector<std::string> units = {"a.service", "b.service"};
  const std::vector<std::string> empty;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s and %d", "x", 42), "x and 42"},
      {Sprintf("%d %d %d", -7, uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}),
       "-7 18446744073709551615 -9223372036854775808"},
      {Sprintf("%t/%t", true, false), "true/false"},
      {Sprintf("%v", units), "[a.service b.service]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", units), "[\"a.service\" \"b.service\"]"},
      {Sprintf("%v %v %v", 3, true, "s"), "3 true s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("[%-8s]", "ab"), "[ab      ]"},
      {Sprintf("[%8s]", "ab"), "[      ab]"},
      {Sprintf("[%-4s]", "é"), "[é   ]"},  // width counts characters
      {Sprintf("[%-3s]", "toolong"), "[toolong]"},
      {Sprintf("[%05d]", -42), "[-0042]"},
      {Sprintf("%x %x", 255, std::string_view("\x01\xff")), "ff 01ff"},
      {Sprintf("%s", absl::Seconds(901)), "15m1s"},
      {Sprintf("%s", Window{}), "Mon 02:00-04:00"},
      {Sprintf("%s", Timestamp{absl::FromUnixSeconds(0) + absl::Milliseconds(500), 3600}),
       "1970-01-01T01:00:00+01:00"},
      {Sprintf("%v", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchedVerbsShowInTheText) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "a", 2), "a%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"help", "\"help\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},  // invalid bytes one by one
      {"é ü 日本", "\"é ü 日本\""},
      {"\u00a0\u2028\ufeff", "\"\\u00a0\\u2028\\ufeff\""},
      {"\U000F0000", "\"\\U000f0000\""},
      {"\xc2\x85", "\"\\u0085\""},  // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("unknown command %q", "Version"), "unknown command \"Version\"");
}

}  // namespace
}  // namespace morlend::base
