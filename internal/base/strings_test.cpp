/*
 * Checks the text helpers against hand-built byte strings. ASCII trimming and folding leave
 * non-ASCII bytes alone, and the decoder refuses overlong, surrogate, out-of-range and truncated
 * sequences. Validity agrees with repair, and Unicode trimming and splitting treat invalid bytes
 * as ordinary non-space text.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlend::base {
namespace {

TEST(ASCII, TrimFoldAndHex) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n x y \n"), "x y");
  // TrimSpace strips only the ASCII set, so a leading non-ASCII white-space character stays.
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_TRUE(EqualFold("Debian-Security", "debian-SECURITY"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // é and É: bytes compare exactly
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(ToLowerASCII("Mon-FRI \xc3\x89"), "mon-fri \xc3\x89");
  using Pieces = std::vector<std::string_view>;
  // Empty pieces are kept, including the one after a trailing separator.
  EXPECT_EQ(Split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), Pieces{""});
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

  // A lead byte whose sequence is cut short by a non-continuation byte reads as U+FFFD of size 1,
  // not as a longer error.
  const Rune bad = DecodeRune("\xe2\x82x", 0);
  EXPECT_EQ(bad.value, U'\uFFFD');
  EXPECT_EQ(bad.size, 1u);
  const Rune euro = DecodeRune("a\xe2\x82\xac", 1);
  EXPECT_EQ(euro.value, U'€');
  EXPECT_EQ(euro.size, 3u);
}

TEST(UTF8, ValidityAgreesWithRepair) {
  const std::string cases[] = {
      "",
      "plain ascii text, long enough for the fast path",
      "é€😀",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "abcdefgh\xff",
      "\xe2\x82",
  };
  for (const std::string& s : cases) {
    // ToValidUTF8 returns its input unchanged exactly when every byte is valid, so the two must
    // agree. The case of eight ASCII bytes followed by an invalid one passes the eight-byte fast
    // path before failing in the tail.
    EXPECT_EQ(IsValidUTF8(s), ToValidUTF8(s) == s) << s;
  }
  std::string out;
  AppendUTF8(out, U'😀');
  AppendUTF8(out, U'é');
  EXPECT_EQ(out, "😀é");
}

TEST(UnicodeSpace, TrimAndSplit) {
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0\xe3\x80\x80 key \xe2\x80\xaf\xc2\x85\n"), "key");
  EXPECT_EQ(TrimUnicodeSpace("\xe2\x80\x80"), "");
  // An overlong encoding of a space is not a space, nor is a lone lead byte.
  EXPECT_EQ(TrimUnicodeSpace("\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");
  EXPECT_EQ(TrimUnicodeSpace("x\xe2\x80"), "x\xe2\x80");
  // A space after bytes that do not form a character is still trimmed.
  EXPECT_EQ(TrimUnicodeSpace("x\xe2\x80\xc2\xa0"), "x\xe2\x80");

  EXPECT_EQ(UnicodeSpaceAt("a\xe2\x80\x8a", 1), 3u);
  EXPECT_EQ(UnicodeSpaceAt("a\xe2\x80\x8b", 1), 0u);  // zero-width space is not white space
  EXPECT_EQ(UnicodeSpaceAt("a", 1), 0u);

  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(SplitUnicodeFields("  mon-fri\xe3\x80\x80"
                               "02:00-04:00\t"),
            (Fields{"mon-fri", "02:00-04:00"}));
  EXPECT_EQ(SplitUnicodeFields("\xe2\x80\x83"), Fields{});
  // Invalid bytes are not spaces, so each one becomes a field of its own on either side of the
  // space.
  EXPECT_EQ(SplitUnicodeFields("\xff\xc2\xa0\xe2"), (Fields{"\xff", "\xe2"}));
}

}  // namespace
}  // namespace morlend::base
