/*
 * Tests Parse and ParsePrefix only through what they return: numbers kept as text, the shape of
 * the tree, repeated keys kept or refused, repair of bad UTF-8 and lone surrogates, exact error
 * texts, the exponent payload, the depth bound and where a prefix ends. WriteCompact serves to
 * check member order and that deep trees can be written back.
 */
#include "internal/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/writer.h"

namespace morlend::json {
namespace {

// "-0", the trailing zero of "1.50", the exponent case and an integer far beyond 64 bits all come
// back as the same text, so nothing passes through a binary number.
TEST(Parse, KeepsNumbersAsWritten) {
  auto v = Parse(R"([0, -0, 10, 1.50, 1E3, -2e-7, 123456789012345678901234567890])");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  std::vector<std::string> texts;
  for (const Value& item : v->array()) texts.push_back(item.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "-0", "10", "1.50", "1E3", "-2e-7",
                                             "123456789012345678901234567890"}));
}

TEST(Parse, BuildsTheTree) {
  // The value is surrounded by white space on both sides, and the escape for U+00E9 must become
  // its two UTF-8 bytes, C3 A9.
  auto v = Parse(" {\"a\": [true, false, null, \"x\\n\\u00e9\"], \"b\": {}} \n");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_TRUE(v->is_object());
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->array().size(), 4u);
  EXPECT_TRUE(a->array()[0].as_bool());
  EXPECT_FALSE(a->array()[1].as_bool());
  EXPECT_TRUE(a->array()[2].is_null());
  EXPECT_EQ(a->array()[3].text(), "x\n\xC3\xA9");
  EXPECT_TRUE(v->Find("b")->is_object());
}

// By default, "a" stays in its first position, ahead of "b", but holds its last value, 3.
TEST(Parse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteCompact(*v), R"({"a":3,"b":2})");
}

// Asked to, the reader refuses a repeated key wherever it is and names its
// place; keys that are merely alike, or equal in different objects, pass.
TEST(Parse, RepeatedKeyRefusedOnRequest) {
  // Each case is either accepted or refused with exactly this message, naming the key path down to
  // the repeat.
  const struct {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"a":1,"a":1})", R"(member "a" is given twice)"},
      {R"({"a":{"b":1,"c":{},"b":2}})", R"(member "a.b" is given twice)"},
      {R"({"x":[0,{"k":1},{"k":1,"k":2}]})", R"(member "x[2].k" is given twice)"},
      {R"([[{"q":1,"q":2}]])", R"(member "[0][0].q" is given twice)"},
      // The first repeat is named, not the last.
      {R"({"a":1,"b":1,"b":2,"a":2})", R"(member "b" is given twice)"},
      {R"({"a":1,"A":2,"a ":3})", ""},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", ""},
      {R"({"\u0061":1,"a":2})", R"(member "a" is given twice)"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, {.refuse_repeated_keys = true});
    if (*c.error == '\0') {
      EXPECT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Message(), c.error) << c.text;
    // ParsePrefix must refuse as well, so the check is not tied to the whole-text path of Parse.
    auto prefix = ParsePrefix(c.text, {.refuse_repeated_keys = true});
    EXPECT_FALSE(prefix.has_value()) << c.text;
  }
  // Text that is not JSON keeps the syntax error.
  auto bad = Parse(R"({"a":1,"a":2)", {.refuse_repeated_keys = true});
  // The repeated "a" comes before the missing closing brace, yet the end-of-input syntax error is
  // what is reported.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unexpected end of JSON input");
}

// Each invalid byte becomes its own U+FFFD, so the three bytes that encode a surrogate give three
// replacements. A high surrogate followed by anything other than a low one is replaced alone, and
// what follows is still read normally.
TEST(Parse, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},                                                         // invalid byte
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {R"("\ud800")", "\xEF\xBF\xBD"},                               // lone high
      {R"("a\udc00b")",
       "a\xEF\xBF\xBD"
       "b"},  // lone low
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                                        // high, then not low
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                    // a pair
      {R"("\\ud800")", "\\ud800"},                                  // not an escape
      {R"("\/\b\f\r\t\"")", "/\b\f\r\t\""},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
  // Keys are repaired the same way.
  auto v = Parse("{\"k\xFF\":1,\"\\udfff\":2}");
  ASSERT_TRUE(v.has_value());
  // Keys keep their written order, and each key is repaired on its own.
  EXPECT_EQ(v->object()[0].key, "k\xEF\xBF\xBD");
  EXPECT_EQ(v->object()[1].key, "\xEF\xBF\xBD");
}

// Each repetition is six bytes of input (a, b, backslash, n, C3, A9) that decode to five: a, b,
// newline, C3, A9. So 5000 repetitions must give exactly 25000 bytes.
TEST(Parse, LongStringsWithEscapesArriveWhole) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "ab\\n\xC3\xA9";
  auto v = Parse("[\"" + body + "\"]");
  ASSERT_TRUE(v.has_value());
  const std::string& s = v->array()[0].text();
  EXPECT_EQ(s.size(), 5000u * 5);
  EXPECT_EQ(s.substr(0, 5), "ab\n\xC3\xA9");
}

TEST(Parse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1,-x]", "invalid character 'x' in numeric literal"},
      {"[1x]", "invalid character 'x' after array element"},
      {"[\"a\" true]", "invalid character 't' after array element"},
      {"1e+", "unexpected end of JSON input"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"0 1", "invalid character '1' after top-level value"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
  };
  // A finished token is judged by what follows it. In "[1x]" the 1 is complete, so x is reported
  // after an array element; in "1e+" the input simply ends, while in "[1e+]" the bracket is
  // reported inside the exponent.
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
}

// The exponents have twenty digits. Each number is tried alone and nested inside an object and an
// array, and the payload must hold the number exactly as written, including any sign in the
// exponent.
TEST(Parse, AnExponentTooLongToCountCarriesItsNumber) {
  for (const std::string number :
       {"1e99999999999999999999", "-2.5E-99999999999999999999", "1e+99999999999999999999"}) {
    for (const std::string& text : {number, R"({"a":[0,)" + number + "]}"}) {
      auto v = Parse(text);
      ASSERT_FALSE(v.has_value()) << text;
      EXPECT_EQ(v.error().Message(), "number exponent out of range") << text;
      const auto* payload = base::As<ExponentOutOfRange>(v.error());
      ASSERT_NE(payload, nullptr) << text;
      EXPECT_EQ(payload->number, number);
    }
  }
}

// Exactly kMaxDepth nested arrays are accepted. A million unclosed brackets report the depth error
// rather than the end of input.
TEST(Parse, DepthIsBounded) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(WriteCompact(*v), ok);  // and the writer copes with it
  auto deep = Parse(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  // For objects, only the refusal is checked, not its message.
  auto objects = Parse(std::string(kMaxDepth + 1, '{'));
  ASSERT_FALSE(objects.has_value());
}

// The end of "{\"a\":1}" is at least 7 because it may include the white space after the value. In
// "12 {", trailing is set only because something other than white space follows; what it is does
// not matter.
TEST(ParsePrefix, ReportsWhereTheValueEnds) {
  auto p = ParsePrefix("{\"a\":1}  \n");
  ASSERT_TRUE(p.has_value());
  EXPECT_GE(p->end, 7u);
  EXPECT_FALSE(p->trailing);
  p = ParsePrefix("[1]]");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->end, 3u);
  EXPECT_TRUE(p->trailing);
  p = ParsePrefix("12 {");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value.text(), "12");
  EXPECT_TRUE(p->trailing);
}

}  // namespace
}  // namespace morlend::json
