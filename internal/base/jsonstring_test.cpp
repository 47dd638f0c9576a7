#include "internal/base/jsonstring.h"

#include <gtest/gtest.h>

namespace morlend::base {
namespace {

TEST(JSONString, EscapesAsTheWireExpects) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"é/\x7f", "\"é/\x7f\""},
      {"a\xffz\xc3", "\"a\xef\xbf\xbdz\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(UTF8, DecodeRejectsOverlongAndOutOfRange) {
  char32_t cp;
  EXPECT_EQ(DecodeUTF8("\xc0\xaf", 0, cp), 0u);
  EXPECT_EQ(DecodeUTF8("\xe0\x80\xaf", 0, cp), 0u);
  EXPECT_EQ(DecodeUTF8("\xf4\x90\x80\x80", 0, cp), 0u);
  EXPECT_EQ(DecodeUTF8("\xe2\x82", 0, cp), 0u);  // truncated at the end
  ASSERT_EQ(DecodeUTF8("\xe2\x82\xac", 0, cp), 3u);
  EXPECT_EQ(cp, U'€');
  EXPECT_EQ(ToValidUTF8("ok\x80"), "ok\xef\xbf\xbd");
}

}  // namespace
}  // namespace morlend::base
