#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace morlend::base {
namespace {

// A type with a String() member; the %s case and the FormatArg kind test show that such a type is
// formatted as a string through that member.
struct Window {
  std::string String() const { return "Mon 02:00-04:00"; }
};

// Only formats whose verbs fit their arguments appear here; mismatched ones go through
// RuntimeFormat in the next test.
TEST(Sprintf, Verbs) {
  const std::vector<std::string> units = {"a.service", "b.service"};
  // An empty vector formats as [] under %v, with no space inside.
  const std::vector<std::string> empty;
  struct Case {
    std::string got, want;
  };
  // Widths count characters, not bytes, so "é" (two UTF-8 bytes) gets three spaces to reach width
  // 4. A width below the text length never truncates. Zero padding keeps the sign first, so -42 at
  // width 5 is -0042. %x on a string writes two hex digits per byte. 901 seconds print as 15m1s,
  // and a Timestamp with offset 3600 shows the epoch as 01:00+01:00 without its half second.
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
  // EXPECT_EQ goes on after a mismatch, so every failing case is reported, not just the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// With RuntimeFormat the format is known only at run time, so each mismatch becomes a
// %!verb(type=value) mark in the text instead of a build error; a missing argument shows as
// MISSING, a surplus one as EXTRA, and a lone trailing % as NOVERB.
TEST(Sprintf, RuntimeFormatShowsMismatchedVerbsInTheText) {
  EXPECT_EQ(Sprintf(RuntimeFormat("%d"), "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf(RuntimeFormat("%t"), 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf(RuntimeFormat("%s"), 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf(RuntimeFormat("%s %s"), "a"), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf(RuntimeFormat("%s"), "a", 2), "a%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf(RuntimeFormat("%w"), "not an error"), "%!w(string=not an error)");
  EXPECT_EQ(Sprintf(RuntimeFormat("trailing %")), "trailing %!(NOVERB)");
  // The one mismatch only the run-time path can see.
  EXPECT_EQ(Sprintf(RuntimeFormat("%x"), -1), "%!x(int=-1)");
  // %z is no verb at all, yet it gets the same mark as a verb that does not fit its argument.
  EXPECT_EQ(Sprintf(RuntimeFormat("%z"), 1), "%!z(int=1)");
  // A std::string built at run time can be wrapped by RuntimeFormat as well.
  const std::string text = "%s: %d";
  EXPECT_EQ(Sprintf(RuntimeFormat(text), "n", 3), "n: 3");
  // text.substr(0, 2) is "%s", so the format becomes "%s: %w"; %w puts in the wrapped error's
  // message and keeps ErrNotExist reachable through Is.
  const Error wrapped = Errorf(RuntimeFormat(text.substr(0, 2) + ": %w"), "op", ErrNotExist);
  EXPECT_EQ(wrapped.Message(), "op: file does not exist");
  EXPECT_TRUE(Is(wrapped, ErrNotExist));
}

// The compile-time check and the run-time formatter must agree: every
// format the check passes formats without a %! mark, and every argument
// the check refuses is marked.
TEST(FormatCheck, FindsTheFirstFault) {
  using K = detail::FormatFault::Kind;
  using A = ArgKind;
  // verb and index give the verb and the argument position of the first fault; verb is 0 when the
  // fault has no verb, and both are 0 when there is no fault.
  struct Case {
    std::string_view format;
    // An empty optional is an argument type with no ArgKind, which yields kUnformattableArgument.
    std::vector<std::optional<ArgKind>> kinds;
    K want;
    char verb = 0;
    size_t index = 0;
  };
  // Trace for "%s %d" with one string: %s takes argument 0 and %d finds no argument 1, so the
  // fault is kMoreVerbsThanArguments at 'd', index 1. With two arguments for one %s, the surplus
  // is argument 1. "%%" takes no argument, and "%-08" shows that flags and width alone still leave
  // the verb unfinished.
  const Case cases[] = {
      {"plain", {}, K::kNone},
      {"100%% of %-8s %05d %x %x %t",
       {A::kString, A::kInt, A::kUint, A::kString, A::kBool},
       K::kNone},
      {"%s %s %s %s %s %s",
       {A::kString, A::kDuration, A::kTimestamp, A::kTime, A::kError, A::kStrings},
       K::kNone},
      {"%v %v %v %v", {A::kInt, A::kBool, A::kStrings, A::kError}, K::kNone},
      {"%q %q %q %w", {A::kString, A::kStrings, A::kError, A::kError}, K::kNone},
      {"%s", {}, K::kMoreVerbsThanArguments, 's', 0},
      {"%s %d", {A::kString}, K::kMoreVerbsThanArguments, 'd', 1},
      {"%s", {A::kString, A::kInt}, K::kMoreArgumentsThanVerbs, 0, 1},
      {"%%", {A::kInt}, K::kMoreArgumentsThanVerbs, 0, 0},
      {"at the end %", {}, K::kEndsInsideVerb},
      {"at the end %-08", {}, K::kEndsInsideVerb},
      {"%s %d", {A::kString, A::kString}, K::kVerbDoesNotFit, 'd', 1},
      {"%s", {A::kInt}, K::kVerbDoesNotFit, 's', 0},
      {"%s", {A::kBool}, K::kVerbDoesNotFit, 's', 0},
      {"%q", {A::kInt}, K::kVerbDoesNotFit, 'q', 0},
      {"%q", {A::kDuration}, K::kVerbDoesNotFit, 'q', 0},
      {"%t", {A::kInt}, K::kVerbDoesNotFit, 't', 0},
      {"%w", {A::kString}, K::kVerbDoesNotFit, 'w', 0},
      {"%x", {A::kError}, K::kVerbDoesNotFit, 'x', 0},
      {"%d", {A::kDuration}, K::kVerbDoesNotFit, 'd', 0},
      {"%c", {A::kInt}, K::kVerbDoesNotFit, 'c', 0},
      {"%s", {std::nullopt}, K::kUnformattableArgument, 0, 0},
  };
  for (const auto& c : cases) {
    // FindFormatFault accepts any range of optional kinds: a vector here, a std::array in the
    // static_assert, a one-element span in the next test.
    const auto got = detail::FindFormatFault(c.format, c.kinds);
    // Streaming the format names the failing case in the report.
    EXPECT_EQ(got.kind, c.want) << c.format;
    EXPECT_EQ(got.verb, c.verb) << c.format;
    EXPECT_EQ(got.index, c.index) << c.format;
  }
  // The check runs while compiling.
  static_assert(
      detail::FindFormatFault("%d", std::array<std::optional<ArgKind>, 1>{A::kInt}).kind ==
      K::kNone);
}

// For each of the seven verbs and each argument type, the checker's verdict on the kind from
// kKindOf must match whether the run-time output holds %!, so the two paths cannot drift apart.
TEST(FormatCheck, AgreesWithTheRuntimeFormatter) {
  const Error err("e");
  const std::vector<std::string> list = {"a"};
  const Timestamp ts{absl::UnixEpoch(), 0};
  const std::string verbs = "sqdxtvw";
  const auto check = [&](const auto& arg) {
    for (char verb : verbs) {
      const std::string format = std::string("%") + verb;
      // arg binds as a const reference, so cv and reference qualifiers are removed to reach the
      // type kKindOf is keyed on.
      const std::optional<ArgKind> kind = detail::kKindOf<std::remove_cvref_t<decltype(arg)>>;
      // Every type passed to check must have a kind; without one the comparison below would test
      // nothing.
      ASSERT_TRUE(kind.has_value());
      const bool fits = detail::FindFormatFault(format, std::span(&kind, 1)).kind ==
                        detail::FormatFault::Kind::kNone;
      const std::string text = Sprintf(RuntimeFormat(format), arg);
      EXPECT_EQ(fits, text.find("%!") == std::string::npos) << format << " gave " << text;
    }
  };
  check(std::string("s"));
  check(int64_t{5});
  check(uint16_t{5});
  check(true);
  check(absl::Seconds(3));
  // Timestamp and plain absl::Time are separate kinds, so both are checked.
  check(ts);
  check(absl::UnixEpoch());
  check(err);
  check(list);
}

// The kind of each argument follows its exact type; what would only get in
// through a conversion to bool (pointers, doubles, enums) is refused.
TEST(FormatArg, KindFollowsTheArgumentType) {
  // Enums are refused whether plain or scoped, even though a plain enum converts to int
  // implicitly.
  enum Plain { kOne = 1 };
  enum class Scoped { kOne };
  // Path converts to std::string implicitly, and FormatArg accepts that conversion as kString,
  // unlike conversions to bool.
  struct Path {
    std::string text;
    operator std::string() const { return text; }  // NOLINT(google-explicit-constructor)
  };
  using K = ArgKind;
  EXPECT_EQ(FormatArg(std::string("s")).kind(), K::kString);
  EXPECT_EQ(FormatArg(std::string_view("s")).kind(), K::kString);
  // A string literal, an array of char, is also kString.
  EXPECT_EQ(FormatArg("s").kind(), K::kString);
  EXPECT_EQ(FormatArg(static_cast<const char*>("s")).kind(), K::kString);
  EXPECT_EQ(FormatArg(Window{}).kind(), K::kString);
  EXPECT_EQ(FormatArg(Path{"p"}).kind(), K::kString);
  EXPECT_EQ(FormatArg(7).kind(), K::kInt);
  // int8_t, a signed char type, still counts as kInt and not as text.
  EXPECT_EQ(FormatArg(int8_t{7}).kind(), K::kInt);
  EXPECT_EQ(FormatArg(size_t{7}).kind(), K::kUint);
  EXPECT_EQ(FormatArg(false).kind(), K::kBool);
  EXPECT_EQ(FormatArg(absl::Seconds(1)).kind(), K::kDuration);
  EXPECT_EQ(FormatArg(Timestamp{absl::UnixEpoch(), 0}).kind(), K::kTimestamp);
  EXPECT_EQ(FormatArg(absl::UnixEpoch()).kind(), K::kTime);
  EXPECT_EQ(FormatArg(Error("e")).kind(), K::kError);
  EXPECT_EQ(FormatArg(std::vector<std::string>{}).kind(), K::kStrings);

  // is_constructible_v checks the refusal while compiling without calling anything; the extra
  // parentheses keep the template's comma out of the macro arguments.
  EXPECT_FALSE((std::is_constructible_v<FormatArg, const double&>));
  EXPECT_FALSE((std::is_constructible_v<FormatArg, const int* const&>));
  EXPECT_FALSE((std::is_constructible_v<FormatArg, const Plain&>));
  EXPECT_FALSE((std::is_constructible_v<FormatArg, const Scoped&>));
  // An optional string is refused rather than unwrapped.
  EXPECT_FALSE((std::is_constructible_v<FormatArg, const std::optional<std::string>&>));
}

// A value that becomes text only through a conversion that makes a new
// string: the text must live as long as the call, not just the conversion.
TEST(Sprintf, ConvertedTextLivesThroughTheCall) {
  struct Path {
    std::string text;
    operator std::string() const { return text; }  // NOLINT(google-explicit-constructor)
  };
  // Each Path converts into a temporary string; both paths appearing in the output means that text
  // lasted until formatting finished.
  EXPECT_EQ(Sprintf("open %s: %q", Path{"/etc/a"}, Path{"/etc/b"}), "open /etc/a: \"/etc/b\"");
  // Errorf must keep converted text alive the same way, here with a longer string.
  EXPECT_EQ(Errorf("%s", Path{std::string(100, 'x')}).Message(), std::string(100, 'x'));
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
  // %q in Sprintf quotes the same way Quote does.
  EXPECT_EQ(Sprintf("unknown command %q", "Version"), "unknown command \"Version\"");
}

}  // namespace
}  // namespace morlend::base
