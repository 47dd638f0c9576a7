#include "internal/json/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::json {
namespace {

TEST(Value, ObjectKeepsInsertionOrderAndReplacesInPlace) {
  Value v;
  v.Set("b", 1);
  v.Set("a", "x");
  v.Set("b", true);
  ASSERT_EQ(v.object().size(), 2u);
  EXPECT_EQ(v.object()[0].key, "b");
  EXPECT_TRUE(v.object()[0].value.as_bool());
  EXPECT_EQ(v.Find("a")->text(), "x");
  EXPECT_EQ(v.Find("c"), nullptr);
}

TEST(Value, LargeObjectsStayIndexed) {
  // Many distinct keys, then every key again: each lookup must still find
  // the one member (not append a second) past the index threshold.
  Value v = Value::EmptyObject();
  constexpr int kKeys = 200'000;
  for (int i = 0; i < kKeys; ++i) v.Set("k" + std::to_string(i), i);
  for (int i = 0; i < kKeys; ++i) v.Set("k" + std::to_string(i), -i);
  ASSERT_EQ(v.object().size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(v.Find("k199999")->text(), "-199999");
  EXPECT_EQ(v.object()[5].key, "k5");
  // The copy carries a working index of its own.
  Value copy = v;
  copy.Set("k7", "seven");
  EXPECT_EQ(copy.object().size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(copy.Find("k7")->text(), "seven");
  EXPECT_EQ(v.Find("k7")->text(), "-7");
}

TEST(Value, LastAssignedRecordsRepeats) {
  Value v;
  v.Set("a", 1);
  v.Set("b", 2);
  EXPECT_TRUE(v.object().LastAssigned().empty());
  v.Set("a", 3);
  EXPECT_EQ(v.object().LastAssigned(), (std::vector<uint32_t>{2, 1}));
}

TEST(Value, StringsAreValidUTF8) {
  EXPECT_EQ(Value("a\xFF").text(), "a\xEF\xBF\xBD");
  EXPECT_EQ(Value(std::string("\xC3\xA9")).text(), "\xC3\xA9");
  Value v;
  v.Set("\xFE", 1);
  EXPECT_EQ(v.object()[0].key, "\xEF\xBF\xBD");
}

TEST(Value, Integers) {
  EXPECT_EQ(Value(int8_t{-5}).text(), "-5");
  EXPECT_EQ(Value(uint16_t{7}).text(), "7");
  EXPECT_EQ(Value(size_t{18446744073709551615u}).text(), "18446744073709551615");
  EXPECT_EQ(Value(int64_t{-9223372036854775807 - 1}).text(), "-9223372036854775808");
  EXPECT_TRUE(Value(true).is_bool());
  static_assert(!std::is_constructible_v<Value, double>);
}

TEST(Value, Doubles) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e-10, "1e-10"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      // Integral values beyond 2^53: the shortest digits that read back,
      // then zeros, as other encoders write them.
      {1152921504606846976.0, "1152921504606847000"},
      {-1152921504606846976.0, "-1152921504606847000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value::Double(c.in).text(), c.want) << c.want;
}

// Node's JSON.stringify is an independent encoder with the same number
// form; each value goes to it as a literal that reads back exactly.
TEST(Value, DoublesMatchAnIndependentEncoder) {
  const std::vector<double> values = {
      9007199254740991.0,   // 2^53 - 1
      9007199254740992.0,   // 2^53
      9007199254740994.0,   // 2^53 + 2, the next double
      std::ldexp(1.0, 60),  // 1152921504606846976
      std::ldexp(1.0, 69),  // 590295810358705651712
      1e20,
      123456789012345680000.0,
      9.999999999999999e20,
      999999999999999868928.0,  // the largest double below 1e21
      1e21,
      -std::ldexp(1.0, 60),
      -1.2345678901234568e20,
      -9.999999999999999e20,
      4.35e18,
      1e15 + 0.5,
      1.0,
      -3.0,
      0.1 + 0.2,
      1.5e-7,
      5e-324,
      1.7976931348623157e308,
  };
  std::string literals;
  std::string ours;
  for (const double d : values) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    literals += (literals.empty() ? "" : ",") + std::string(buf);
    ours += (ours.empty() ? "" : ",") + Value::Double(d).text();
  }
  const std::string node =
      testsupport::Sh("node -e 'process.stdout.write(JSON.stringify([" + literals + "]))'");
  EXPECT_EQ("[" + ours + "]", node);
}

TEST(Value, Equality) {
  auto a = Parse(R"({"a":[1,"x",{"b":null}],"c":true})");
  auto b = Parse(R"({"a":[1,"x",{"b":null}],"c":true})");
  auto order = Parse(R"({"c":true,"a":[1,"x",{"b":null}]})");
  auto number = Parse(R"({"a":[1.0,"x",{"b":null}],"c":true})");
  ASSERT_TRUE(a && b && order && number);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *order);
  EXPECT_FALSE(*a == *number);  // numbers compare as text
  EXPECT_FALSE(Value(false) == Value());
}

TEST(Value, DeepTreesNeedNoStack) {
  // Built by hand, far deeper than the reader allows: destruction, copy,
  // equality and the writers must all cope.
  constexpr int kDepth = 1'000'000;
  Value root;
  Value* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at = i % 2 ? &at->Append(Value()) : &at->Set("k", Value());
  }
  const Value copy = root;
  EXPECT_TRUE(copy == root);
  const std::string compact = WriteCompact(root);
  EXPECT_EQ(compact.size(), static_cast<size_t>(kDepth / 2 * (6 + 2) + 4));
  // Indentation grows with depth, so a shallower tree for that writer.
  Value nested;
  for (int i = 0; i < 2'000; ++i) {
    Value outer = Value::EmptyArray();
    outer.Append(std::move(nested));
    nested = std::move(outer);
  }
  const std::string indented = WriteIndented(nested);
  EXPECT_EQ(indented.substr(0, 6), "[\n  [\n");
  auto reread = Parse(indented);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, nested);
  Value moved = std::move(root);
  root = Value(1);
  moved = Value(2);
}

}  // namespace
}  // namespace morlend::json
