/*
 * Compiles a unit-name glob into a list of elements, or nullopt when malformed, then matches it
 * against the whole name, decoded into runes. Matching keeps one row of flags per element, where
 * row j means the elements so far match the first j runes. Each element turns the row into the
 * next one, so the work is elements times runes, with no backtracking. A malformed pattern fails
 * with ErrBadPattern before the name is looked at.
 */
#include "internal/policy/pattern.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/strings.h"

namespace morlend::policy {
namespace {

// One compiled pattern step. For kClass, ranges holds inclusive code-point pairs, and a single
// member is stored with lo equal to hi.
struct Element {
  enum Kind { kLiteral, kAnyOne, kClass, kStar };
  explicit Element(Kind k, std::string_view lit = {}) : kind(k), literal(lit) {}
  Kind kind;
  std::string_view literal;  // the rune's bytes, for kLiteral
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// The pattern as elements, or nullopt when it is malformed.
std::optional<std::vector<Element>> compile(std::string_view p) {
  std::vector<Element> out;
  size_t i = 0;
  // One class member character, with "\" quoting; '-' and ']' must be quoted.
  auto member = [&](char32_t& r) -> bool {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    const base::Rune rune = base::DecodeRune(p, i);
    r = rune.value;
    i += rune.size;
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      // Consecutive stars collapse into one element, since "**" matches the same names as "*".
      // This keeps a run of 200 stars to a single row update.
      if (out.empty() || out.back().kind != Element::kStar) out.emplace_back(Element::kStar);
      ++i;
    } else if (c == '?') {
      out.emplace_back(Element::kAnyOne);
      ++i;
    } else if (c == '[') {
      ++i;
      Element e(Element::kClass);
      if (i < p.size() && p[i] == '^') {
        e.negated = true;
        ++i;
      }
      while (true) {
        if (i >= p.size()) return std::nullopt;  // not closed
        // A ']' closes the class only after at least one member, so "[]" and "[]a]" are rejected
        // rather than read with a literal ']'.
        if (p[i] == ']' && !e.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!member(lo)) return std::nullopt;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!member(hi)) return std::nullopt;  // incomplete range
        }
        e.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(e));
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) return std::nullopt;  // lone trailing backslash
      }
      // A literal keeps the bytes of a whole rune, so a multi-byte character is compared as one
      // unit.
      const size_t len = base::DecodeRune(p, i).size;
      out.emplace_back(Element::kLiteral, p.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Stars are handled in MatchPattern's row update, so here kStar falls through to false.
bool matchesOne(const Element& e, std::string_view bytes, char32_t r) {
  switch (e.kind) {
    case Element::kLiteral:
      return e.literal == bytes;
    case Element::kAnyOne:
      return r != '/';
    case Element::kClass: {
      bool in = std::any_of(e.ranges.begin(), e.ranges.end(), [r](const auto& range) {
        return range.first <= r && r <= range.second;
      });
      // Comparing `in` with `negated` inverts membership for "[^...]" classes.
      return in != e.negated;
    }
    case Element::kStar:
      break;
  }
  return false;
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  auto elements = compile(pattern);
  if (!elements) return base::Fail(ErrBadPattern);
  struct Rune {
    std::string_view bytes;
    char32_t value;
  };
  std::vector<Rune> runes;
  // Splitting the name into runes lets "?" and classes consume one character rather than one byte,
  // so "a?c" matches "aüc".
  for (size_t i = 0; i < name.size();) {
    const base::Rune r = base::DecodeRune(name, i);
    runes.push_back({name.substr(i, r.size), r.value});
    i += r.size;
  }
  // matched[j]: the elements so far match the first j runes.
  std::vector<char> matched(runes.size() + 1, 0), next(runes.size() + 1, 0);
  matched[0] = 1;
  for (const Element& e : *elements) {
    if (e.kind == Element::kStar) {
      // A star may match nothing, or extend the previous position over one rune other than '/'.
      // For "*" on "a/b", the row is true for zero and one runes and false from the '/' on.
      next[0] = matched[0];
      for (size_t j = 1; j <= runes.size(); ++j) {
        next[j] = matched[j] || (next[j - 1] && runes[j - 1].value != '/');
      }
    } else {
      // A non-star element must consume exactly one rune, so it can never match an empty prefix.
      next[0] = 0;
      for (size_t j = 1; j <= runes.size(); ++j) {
        next[j] = matched[j - 1] && matchesOne(e, runes[j - 1].bytes, runes[j - 1].value);
      }
    }
    std::swap(matched, next);
  }
  // A match requires the elements to cover every rune of the name.
  return matched[runes.size()] != 0;
}

}  // namespace morlend::policy
