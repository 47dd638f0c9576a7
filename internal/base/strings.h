// Text helpers shared by every package: ASCII trimming, case folding and
// splitting (Abseil's, on std::string_view, which this Abseil does not take
// directly), hexadecimal digits, and
// the UTF-8 decoding and Unicode white space that text written by people
// needs. Before writing a string helper, look here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morlend::base {

// `s` without ASCII white space (" \t\n\v\f\r") at either end.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are equal with ASCII letters compared without regard
// to case; every other byte compares exactly.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// `s` with ASCII letters in lower case.
[[nodiscard]] std::string ToLowerASCII(std::string_view s);

// The pieces of `s` between occurrences of `sep`, empty ones included (so
// an empty `s` is one empty piece).
[[nodiscard]] std::vector<std::string_view> Split(std::string_view s, char sep);

// The value of the hexadecimal digit `c` (either case), or -1.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at s[i] (i < s.size()). Returns its length (1
// to 4) and sets `cp`, or returns 0 when the byte at s[i] does not start a
// valid, shortest form, non-surrogate sequence.
[[nodiscard]] size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

// One character of text as a reader of it sees it.
struct Rune {
  char32_t value;  // U+FFFD for a byte that is not valid UTF-8
  size_t size;     // bytes taken: 1 to 4, 1 for an invalid byte
};

// The character at s[i] (i < s.size()): an invalid byte reads as U+FFFD of
// size 1, so stepping by `size` visits every byte of any input.
[[nodiscard]] Rune DecodeRune(std::string_view s, size_t i);

// Appends `cp` encoded as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// Whether all of `s` is valid UTF-8 (shortest forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool IsValidUTF8(std::string_view s);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string ToValidUTF8(std::string_view s);

// Unicode white space: the ASCII set above, U+0085, U+00A0, U+1680, U+2000
// to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the spaces an editor
// may paste).
[[nodiscard]] bool IsUnicodeSpace(char32_t r);

// The length of the Unicode white-space character at s[i], 0 when there is
// none (or i is past the end).
[[nodiscard]] size_t UnicodeSpaceAt(std::string_view s, size_t i);

// `s` without Unicode white space at either end.
[[nodiscard]] std::string_view TrimUnicodeSpace(std::string_view s);

// The pieces of `s` between runs of Unicode white space; none for a blank
// `s`.
[[nodiscard]] std::vector<std::string_view> SplitUnicodeFields(std::string_view s);

}  // namespace morlend::base
