#include "internal/policy/pattern.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace morlend::policy {
namespace {

char32_t RuneAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) return 0xFFFD;
  char32_t r = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  len = static_cast<size_t>(n);
  return r;
}

struct Element {
  enum Kind { kLiteral, kAnyOne, kClass, kStar };
  explicit Element(Kind k, std::string_view lit = {}) : kind(k), literal(lit) {}
  Kind kind;
  std::string_view literal;  // the rune's bytes, for kLiteral
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// The pattern as elements, or nullopt when it is malformed.
std::optional<std::vector<Element>> Compile(std::string_view p) {
  std::vector<Element> out;
  size_t i = 0;
  // One class member character, with "\" quoting; '-' and ']' must be quoted.
  auto member = [&](char32_t& r) -> bool {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    size_t len;
    r = RuneAt(p, i, len);
    i += len;
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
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
      size_t len;
      RuneAt(p, i, len);
      out.emplace_back(Element::kLiteral, p.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool MatchesOne(const Element& e, std::string_view bytes, char32_t r) {
  switch (e.kind) {
    case Element::kLiteral:
      return e.literal == bytes;
    case Element::kAnyOne:
      return r != '/';
    case Element::kClass: {
      bool in = std::any_of(e.ranges.begin(), e.ranges.end(), [r](const auto& range) {
        return range.first <= r && r <= range.second;
      });
      return in != e.negated;
    }
    case Element::kStar:
      break;
  }
  return false;
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  auto elements = Compile(pattern);
  if (!elements) return base::Fail(ErrBadPattern);
  struct Rune {
    std::string_view bytes;
    char32_t value;
  };
  std::vector<Rune> runes;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    char32_t r = RuneAt(name, i, len);
    runes.push_back({name.substr(i, len), r});
    i += len;
  }
  // matched[j]: the elements so far match the first j runes.
  std::vector<char> matched(runes.size() + 1, 0), next(runes.size() + 1, 0);
  matched[0] = 1;
  for (const Element& e : *elements) {
    if (e.kind == Element::kStar) {
      next[0] = matched[0];
      for (size_t j = 1; j <= runes.size(); ++j) {
        next[j] = matched[j] || (next[j - 1] && runes[j - 1].value != '/');
      }
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= runes.size(); ++j) {
        next[j] = matched[j - 1] && MatchesOne(e, runes[j - 1].bytes, runes[j - 1].value);
      }
    }
    std::swap(matched, next);
  }
  return matched[runes.size()] != 0;
}

}  // namespace morlend::policy
