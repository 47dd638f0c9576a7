/*
 * Checks AppendJSONString byte for byte against the expected escapes, including invalid UTF-8,
 * where each bad byte becomes its own U+FFFD.
 */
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

}  // namespace
}  // namespace morlend::base
