/*
 * Checks both writers against exact expected text. Compact output must escape strings as Go's
 * encoder does and copy number text unchanged. Indented output is checked for its layout of nested
 * and empty containers and of bare scalars. Both forms must also parse back to an equal Value.
 */
#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include "internal/json/reader.h"

namespace morlend::json {
namespace {

TEST(Writer, CompactEscapesLikeGo) {
  Value v;
  v.Set("s", "<a&b> \"q\" \\ \t\x01 \xE2\x80\xA8 / \xC3\xA9");
  // Number text is copied verbatim, so the trailing zero in 1.50 survives into the output.
  v.Set("n", Value::Number("1.50"));
  v.Set("l", Value::Array{Value(), Value(true), Value::EmptyArray(), Value::EmptyObject()});
  EXPECT_EQ(WriteCompact(v), R"({"s":"\u003ca\u0026b\u003e \"q\" \\ \t\u0001 \u2028 / é","n":1.50,)"
                             R"("l":[null,true,[],{}]})");
}

TEST(Writer, IndentedShape) {
  auto v = Parse(R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteIndented(*v), R"({
  "a": [
    1,
    {
      "b": []
    }
  ],
  "c": {},
  "d": "x"
})");
  // A scalar or empty root pushes no frame, so no newline or indentation is written at all.
  EXPECT_EQ(WriteIndented(Value(7)), "7");
  EXPECT_EQ(WriteIndented(Value::EmptyArray()), "[]");
}

TEST(Writer, CompactRoundTrips) {
  const char* docs[] = {
      R"({"a":[1,-0,1e3,"\u003c"],"b":{"c":null,"d":false}})",
      R"([[[[]]],{},"",0])",
      R"("\ud83d\ude00")",
  };
  for (const char* doc : docs) {
    auto v = Parse(doc);
    ASSERT_TRUE(v.has_value()) << doc;
    // Equality compares number text, so -0 and 1e3 must come back spelt exactly as they were read
    // for these round trips to pass.
    auto again = Parse(WriteCompact(*v));
    ASSERT_TRUE(again.has_value()) << doc;
    EXPECT_EQ(*v, *again) << doc;
    auto indented = Parse(WriteIndented(*v));
    ASSERT_TRUE(indented.has_value()) << doc;
    EXPECT_EQ(*v, *indented) << doc;
  }
}

}  // namespace
}  // namespace morlend::json
