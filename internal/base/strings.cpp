/*
 * Implements the text helpers on top of one UTF-8 decoder. DecodeUTF8 decides what a valid
 * sequence is, and DecodeRune turns each failure into a one-byte U+FFFD. The validation, repair
 * and Unicode-space functions all step through text with these two, so an invalid byte is never a
 * space and never stops a walk. The ASCII helpers hand their work to Abseil.
 */
#include "internal/base/strings.h"

#include <cstdint>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace morlend::base {
namespace {

// Both conversions build a view over the same bytes, so nothing is copied.
absl::string_view toAbsl(std::string_view s) { return {s.data(), s.size()}; }
std::string_view fromAbsl(absl::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  return fromAbsl(absl::StripAsciiWhitespace(toAbsl(s)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(toAbsl(a), toAbsl(b));
}

std::string ToLowerASCII(std::string_view s) { return absl::AsciiStrToLower(toAbsl(s)); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (absl::string_view piece : absl::StrSplit(toAbsl(s), sep)) out.push_back(fromAbsl(piece));
  return out;
}

size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  // b(k) reads s[i + k] without a bound check, so b(0) relies on the precondition i < s.size();
  // every later byte goes through cont, which tests k < n first.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t n = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  const auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so they start no valid sequence;
  // a continuation byte (0x80 to 0xBF) used as a lead falls through every branch to 0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t{c0 & 0x1Fu} << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (char32_t{c0 & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
    // Overlong three-byte forms (E0 80 AF yields 0x2F) and surrogate values are refused after
    // decoding, not by the lead byte's range.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t{c0 & 0x07u} << 18) | (char32_t{b(1) & 0x3Fu} << 12) |
         (char32_t{b(2) & 0x3Fu} << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

Rune DecodeRune(std::string_view s, size_t i) {
  char32_t cp;
  const size_t len = DecodeUTF8(s, i, cp);
  // Taking one byte on failure lets the caller resynchronise at the very next byte.
  if (len == 0) return Rune{0xFFFD, 1};
  return Rune{cp, len};
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask keeps the top bit of each of the eight bytes, so zero means all eight are ASCII;
      // memcpy makes the unaligned load legal, and byte order does not matter because every byte
      // has the same mask.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    // One U+FFFD per failing byte means a truncated two-byte sequence becomes two U+FFFD; valid
    // sequences are copied unchanged, so ToValidUTF8(s) == s exactly when IsValidUTF8(s).
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

size_t UnicodeSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const Rune r = DecodeRune(s, i);
  return IsUnicodeSpace(r.value) ? r.size : 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  for (size_t n; (n = UnicodeSpaceAt(s, 0)) > 0;) s.remove_prefix(n);
  // Every white-space character is one to three bytes long.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // Each length n is tried by decoding n bytes before the end and requiring a space of exactly n
    // bytes. A space at the end is therefore found even when the bytes before it are invalid. A
    // lone trailing continuation byte decodes as U+FFFD, so n = 1 fails and n = 2 or 3 finds the
    // whole character.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (UnicodeSpaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

std::vector<std::string_view> SplitUnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    // Skipping the whole run first means adjacent spaces and a trailing run make no empty field:
    // when only spaces remain, start equals the end and nothing is pushed.
    for (size_t n; (n = UnicodeSpaceAt(s, i)) > 0;) i += n;
    const size_t start = i;
    while (i < s.size() && UnicodeSpaceAt(s, i) == 0) i += DecodeRune(s, i).size;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace morlend::base
