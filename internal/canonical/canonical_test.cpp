/*
 * Tests canonical normalisation: keys sorted by their bytes, the last of duplicate keys kept,
 * whitespace removed, escapes rewritten into one form, and floating-point numbers, out-of-range
 * integers and malformed input refused with fixed messages. Every normalisation goes through
 * both(), which runs the fast Normalize and detail::NormalizeTree on the same text. Both paths
 * must agree on success, on the bytes, on the message and on whether the error is
 * ErrFloatingPoint. Each accepted output is normalised again and must come back unchanged. Marshal
 * is tested on a record described by JsonFields, on a std::map and on a json::Value.
 */
#include "internal/canonical/canonical.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/json/reader.h"

namespace morlend::canonical {
namespace {

// Normalize and the tree path it must agree with, byte for byte and error
// for error.
base::Result<std::string> both(std::string_view text) {
  auto fast = Normalize(text);
  auto tree = detail::NormalizeTree(text);
  // A mismatch is recorded but does not stop the test, so the fast result is still returned and
  // the caller's own checks run on it.
  EXPECT_EQ(fast.has_value(), tree.has_value()) << text;
  if (fast.has_value() && tree.has_value()) {
    EXPECT_EQ(*fast, *tree) << text;
  } else if (!fast.has_value() && !tree.has_value()) {
    EXPECT_EQ(fast.error().Message(), tree.error().Message()) << text;
    // Two messages can match while only one error wraps ErrFloatingPoint, so the error kind is
    // compared separately.
    EXPECT_EQ(base::Is(fast.error(), ErrFloatingPoint), base::Is(tree.error(), ErrFloatingPoint));
  }
  return fast;
}

TEST(Normalize, Accepts) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {R"({"notBefore":1,"notAfter":2})", R"({"notAfter":2,"notBefore":1})"},
      {" { } ", "{}"},
      {"[ ]", "[]"},
      {"10", "10"},
      {"-0", "-0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[true, false, null]", "[true,false,null]"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {" \t\r\n[1]\r\n ", "[1]"},
      {R"({"a":1,"a":{"x":2},"b":3})", R"({"a":{"x":2},"b":3})"},  // last wins
      {R"({"a":1.5,"a":1})", R"({"a":1})"},                        // the refused value was replaced
      {"\"tab\\tus\\u001f\"", "\"tab\\tus\\u001f\""},
      {"\"\\b\\f\\n\\r\\\"\\\\\\u0000\\u007f\"", "\"\\b\\f\\n\\r\\\"\\\\\\u0000\x7f\""},
      {R"("\u00e9 é \u2028 / \/ < > &")", "\"\xC3\xA9 \xC3\xA9 \xE2\x80\xA8 / / < > &\""},
      {R"("\u003c\u0026")", R"("<&")"},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {R"({"é":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"([{"b":[{"d":1,"c":2}],"a":0}])", R"([{"a":0,"b":[{"c":2,"d":1}]}])"},
  };
  for (const Case& c : cases) {
    auto got = both(c.in);
    // The first case that fails stops the loop and prints the error message, because the next line
    // dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
    // Canonical text is a fixed point.
    EXPECT_EQ(*both(*got), *got);
  }
}

// The floating flag says whether the error must match ErrFloatingPoint; range errors carry the
// integer parser's message and are not floating. For {"b":1.5,"a":2e1} the expected message names
// 2e1, the value under the key that sorts first, not 1.5, which comes first in the text.
TEST(Normalize, Refuses) {
  struct Case {
    std::string in;
    std::string want;
    bool floating;
  } cases[] = {
      {"1.0", "canonical: floating-point values are not permitted: 1.0", true},
      {"1e3", "canonical: floating-point values are not permitted: 1e3", true},
      {"1E3", "canonical: floating-point values are not permitted: 1E3", true},
      {"[1, -0.0]", "canonical: floating-point values are not permitted: -0.0", true},
      {R"({"b":1.5,"a":2e1})", "canonical: floating-point values are not permitted: 2e1", true},
      // An exponent too long for the reader to count is as floating as any.
      {"1e99999999999999999999",
       "canonical: floating-point values are not permitted: 1e99999999999999999999", true},
      {R"({"a":[1,-1.5E-99999999999999999999]})",
       "canonical: floating-point values are not permitted: -1.5E-99999999999999999999", true},
      {"9223372036854775808",
       "canonical: 9223372036854775808 is not representable as an integer: parsing "
       "\"9223372036854775808\": value out of range",
       false},
      {"-9223372036854775809",
       "canonical: -9223372036854775809 is not representable as an integer: parsing "
       "\"-9223372036854775809\": value out of range",
       false},
      {"[123456789012345678901234567890]",
       "canonical: 123456789012345678901234567890 is not representable as an integer: "
       "parsing \"123456789012345678901234567890\": value out of range",
       false},
      {"", "canonical: unexpected end of JSON input", false},
      {"  \n", "canonical: unexpected end of JSON input", false},
      {R"({"a":[1,2)", "canonical: unexpected end of JSON input", false},
      {"{\"a\":1}]", "canonical: trailing data after the JSON value", false},
      {"[1]}", "canonical: trailing data after the JSON value", false},
      {"1 2", "canonical: trailing data after the JSON value", false},
      {"{} x", "canonical: trailing data after the JSON value", false},
      // Trailing data is found before any number is checked.
      {"1.5 x", "canonical: trailing data after the JSON value", false},
      {"nope", "canonical: invalid character 'o' in literal null (expecting 'u')", false},
      {std::string(1'000'000, '['), "canonical: exceeded max depth", false},
  };
  for (const Case& c : cases) {
    auto got = both(c.in);
    // Inputs are cut to 40 bytes in failure output because the depth case is a million '[' long.
    ASSERT_FALSE(got.has_value()) << c.in.substr(0, 40);
    EXPECT_EQ(got.error().Message(), c.want) << c.in.substr(0, 40);
    EXPECT_EQ(base::Is(got.error(), ErrFloatingPoint), c.floating) << c.in.substr(0, 40);
  }
}

// Builds 300 members with keys "ké<n>", numbered from 299 down to 0, so sorting must reverse them.
// Their string values grow by 40 x's each, up to 11960, and each ends in a newline escape and a
// surrogate pair.
TEST(Normalize, LongAndEscapedStringsAgreeWithTree) {
  // Strings long enough for the reader to hand them over in pieces, keys
  // with escapes, many members: the fast path copies these into its arena.
  std::string doc = "{";
  for (int i = 0; i < 300; ++i) {
    if (i) doc += ",";
    doc += "\"k\\u00e9" + std::to_string(299 - i) + "\":\"" + std::string(i * 40, 'x') +
           "\\n\\ud83d\\ude00\"";
  }
  // The repeated key is appended last, so under last-wins it replaces the earlier "ké7" value, and
  // its 5000-digit integer makes the whole document fail.
  doc += ",\"k\\u00e97\":[" + std::string(5000, '1') + "]}";
  auto got = both(doc);
  ASSERT_FALSE(got.has_value());  // the huge integer in the repeated key
  // Cuts the text back to just before the final ,"k member, which leaves the 300 distinct members,
  // then closes the object again.
  doc.resize(doc.rfind(",\"k"));
  doc += "}";
  got = both(doc);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Byte order puts "ké0" first; its value, written at i = 299, begins with x's.
  EXPECT_TRUE(
      got->starts_with("{\"k\xC3\xA9"
                       "0\":\"xxx"));
}

// ratio carries kOmitEmpty, so a zero ratio drops its key, while a tags left as nullopt is still
// written as null.
struct Config {
  std::string name;
  int64_t size = 0;
  std::optional<std::vector<std::string>> tags;
  double ratio = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Config::name), json::Field("size", &Config::size),
                           json::Field("tags", &Config::tags),
                           json::Field("ratio", &Config::ratio, json::kOmitEmpty));
  }
};

// Output is sorted by key whatever the field order, and a ratio of 3.0 is written as the integer
// 3. The fractional 0.5 is refused as floating-point, while infinity is refused with a separate
// unsupported-value message.
TEST(Marshal, RecordsAndValues) {
  Config c{.name = "n\t", .size = 3, .tags = std::nullopt, .ratio = 3.0};
  auto got = Marshal(c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"name":"n\t","ratio":3,"size":3,"tags":null})");
  c.tags = std::vector<std::string>{};
  c.ratio = 0;
  EXPECT_EQ(*Marshal(c), R"({"name":"n\t","size":3,"tags":[]})");
  c.ratio = 0.5;
  got = Marshal(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrFloatingPoint));
  EXPECT_EQ(got.error().Message(), "canonical: floating-point values are not permitted: 0.5");
  c.ratio = std::numeric_limits<double>::infinity();
  got = Marshal(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "canonical: unsupported value: +Inf");

  // Go-style escapes of the compact writer come out canonical.
  std::map<std::string, std::string> m{{"<", "&\xE2\x80\xA8"}};
  EXPECT_EQ(*Marshal(m), "{\"<\":\"&\xE2\x80\xA8\"}");
  json::Value v;
  // Number keeps the literal text "1". z is set before a, so the output shows that object keys are
  // sorted.
  v.Set("z", json::Value::Number("1"));
  v.Set("a", json::Value::Array{json::Value("x\x01")});
  EXPECT_EQ(*Marshal(v), R"({"a":["x\u0001"],"z":1})");
}

}  // namespace
}  // namespace morlend::canonical
