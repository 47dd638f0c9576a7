#include "internal/canonical/canonical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/json/reader.h"

namespace morlend::canonical {
namespace {

// Which bytes a canonical string escapes: 0 = none, else the letter after
// the backslash, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Whether any of the 8 bytes in `w` is below 0x20, '"' or '\\'.
inline bool needsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  // A zero byte in `quote` or `slash`, or a byte below 0x20 in `w`; bytes
  // with the high bit set (UTF-8) never count.
  const uint64_t hits =
      ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  return (hits & kHigh) != 0;
}

// An output buffer written through a raw pointer: a string grows in one
// check, not one per byte.
class Buffer {
 public:
  explicit Buffer(size_t expect) : buf_(expect + 64, '\0') {}

  // Room for `n` more bytes; write them at the pointer, then Commit.
  char* Reserve(size_t n) {
    if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n));
    return buf_.data() + len_;
  }
  void Commit(char* end) { len_ = static_cast<size_t>(end - buf_.data()); }

  void push_back(char c) {
    char* p = Reserve(1);
    *p = c;
    Commit(p + 1);
  }
  void append(std::string_view s) {
    char* p = Reserve(s.size());
    std::memcpy(p, s.data(), s.size());
    Commit(p + s.size());
  }

  std::string Take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  size_t len_ = 0;
};

// Writes `s` as a canonical string. Bytes up to `readable` (at or past the
// end of `s`) may be read, so short strings and tails can be checked eight
// bytes at a time too.
void writeString(Buffer& out, std::string_view s, const char* readable) {
  static_assert(std::endian::native == std::endian::little);
  // At most six bytes per input byte (\u00xx), the quotes, and slack for
  // eight-byte stores.
  char* p = out.Reserve(s.size() * 6 + 2 + 8);
  *p++ = '"';
  const char* in = s.data();
  const char* end = in + s.size();
  while (in < end) {
    const auto left = static_cast<size_t>(end - in);
    size_t block = std::min<size_t>(left, 8);
    if (left >= 8 || in + 8 <= readable) {
      uint64_t w;
      std::memcpy(&w, in, 8);
      if (left < 8) {
        // Bytes past the string count as 'A', which needs no escape.
        const uint64_t keep = (uint64_t{1} << (8 * left)) - 1;
        w = (w & keep) | (0x4141414141414141ull & ~keep);
      }
      if (!needsEscape(w)) {
        std::memcpy(p, in, 8);
        p += block;
        in += block;
        continue;
      }
    }
    for (const char* stop = in + block; in < stop; ++in) {
      const auto c = static_cast<unsigned char>(*in);
      const char e = kEscape[c];
      if (e == 0) {
        *p++ = static_cast<char>(c);
        continue;
      }
      *p++ = '\\';
      *p++ = e;
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
      }
    }
  }
  *p++ = '"';
  out.Commit(p);
}

void writeString(Buffer& out, std::string_view s) { writeString(out, s, s.data() + s.size()); }

base::Error floatError(std::string_view text) {
  return base::Errorf("%w: %s", ErrFloatingPoint, text);
}

base::Error rangeError(std::string_view text) {
  const base::Error cause(base::Sprintf("parsing %q: value out of range", text));
  return base::Errorf("canonical: %s is not representable as an integer: %w", text, cause);
}

// The number check of the canonical form, for text the reader accepted.
std::optional<base::Error> checkNumber(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return floatError(text);
  int64_t v;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc::result_out_of_range) return rangeError(text);
  if (ec != std::errc() || ptr != end) {
    return base::Errorf("canonical: %s is not representable as an integer: %w", text,
                        base::Error(base::Sprintf("parsing %q: invalid syntax", text)));
  }
  return std::nullopt;
}

base::Error readerError(const base::Error& err) {
  // An exponent too long for the reader to count still makes a
  // floating-point value, like any other exponent.
  if (const auto* n = base::As<json::ExponentOutOfRange>(err)) return floatError(n->number);
  return base::Errorf("canonical: %w", err);
}

const base::Error& trailingError() {
  static const base::Error err("canonical: trailing data after the JSON value");
  return err;
}

// ---- The fast path: a flat token list, objects sorted as they close. ----

enum class Tok : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kKey, kArray, kObject };

struct Token {
  Tok type;
  uint8_t kind = 0;      // kNumber: the reader's NumberKind
  uint8_t in_arena = 0;  // the bytes are in the arena, not the input text
  uint32_t off = 0;      // bytes (string, key, number) or first order_ entry (object)
  uint32_t len = 0;      // byte count, or member count (object)
  uint32_t end = 0;      // containers: index just past the subtree
};

class Tokens final : public json::Events {
 public:
  explicit Tokens(std::string_view text) : text_(text) { tokens_.reserve(text.size() / 16 + 16); }

  void Reset() override {
    tokens_.clear();
    arena_.clear();
    open_.clear();
    keys_.clear();
    key_base_.clear();
    order_.clear();
  }
  void Null() override { tokens_.push_back({Tok::kNull}); }
  void Bool(bool b) override { tokens_.push_back({b ? Tok::kTrue : Tok::kFalse}); }
  void Number(std::string_view text, NumberKind kind) override {
    Token t = bytes(Tok::kNumber, text);
    t.kind = static_cast<uint8_t>(kind);
    tokens_.push_back(t);
  }
  void String(std::string_view s) override { tokens_.push_back(bytes(Tok::kString, s)); }
  void Key(std::string_view key) override {
    keys_.push_back(static_cast<uint32_t>(tokens_.size()));
    tokens_.push_back(bytes(Tok::kKey, key));
  }
  void BeginArray() override {
    open_.push_back(static_cast<uint32_t>(tokens_.size()));
    tokens_.push_back({Tok::kArray});
  }
  void EndArray() override {
    tokens_[open_.back()].end = static_cast<uint32_t>(tokens_.size());
    open_.pop_back();
  }
  void BeginObject() override {
    open_.push_back(static_cast<uint32_t>(tokens_.size()));
    key_base_.push_back(static_cast<uint32_t>(keys_.size()));
    tokens_.push_back({Tok::kObject});
  }
  void EndObject() override {
    Token& obj = tokens_[open_.back()];
    open_.pop_back();
    const auto first = keys_.begin() + key_base_.back();
    key_base_.pop_back();
    // Sort by key, then by position, and keep the last of equal keys.
    scratch_.clear();
    for (auto it = first; it != keys_.end(); ++it) scratch_.emplace_back(view(tokens_[*it]), *it);
    const auto less = [](const KeyRef& a, const KeyRef& b) {
      const int c = a.first.compare(b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    };
    if (scratch_.size() <= 16) {
      // Insertion sort: objects are mostly small, and often nearly sorted.
      for (size_t i = 1; i < scratch_.size(); ++i) {
        KeyRef x = scratch_[i];
        size_t j = i;
        for (; j > 0 && less(x, scratch_[j - 1]); --j) scratch_[j] = scratch_[j - 1];
        scratch_[j] = x;
      }
    } else {
      std::sort(scratch_.begin(), scratch_.end(), less);
    }
    obj.off = static_cast<uint32_t>(order_.size());
    for (size_t i = 0; i < scratch_.size(); ++i) {
      if (i + 1 < scratch_.size() && scratch_[i].first == scratch_[i + 1].first) continue;
      order_.push_back(scratch_[i].second);
    }
    obj.len = static_cast<uint32_t>(order_.size() - obj.off);
    keys_.erase(first, keys_.end());
    obj.end = static_cast<uint32_t>(tokens_.size());
  }

  base::Result<std::string> Write() const;

 private:
  Token bytes(Tok type, std::string_view s) {
    Token t{type};
    t.len = static_cast<uint32_t>(s.size());
    if (s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size()) {
      t.off = static_cast<uint32_t>(s.data() - text_.data());
    } else {
      t.in_arena = 1;
      t.off = static_cast<uint32_t>(arena_.size());
      arena_.append(s);
    }
    return t;
  }

  [[nodiscard]] std::string_view view(const Token& t) const {
    const std::string_view from = t.in_arena ? std::string_view(arena_) : text_;
    return from.substr(t.off, t.len);
  }

  // Writes a string or key token; its buffer may be read to its end.
  void writeToken(Buffer& out, const Token& t) const {
    const std::string_view from = t.in_arena ? std::string_view(arena_) : text_;
    writeString(out, from.substr(t.off, t.len), from.data() + from.size());
  }

  // Index of the token after the subtree at i.
  [[nodiscard]] uint32_t next(uint32_t i) const {
    const Tok type = tokens_[i].type;
    return type == Tok::kArray || type == Tok::kObject ? tokens_[i].end : i + 1;
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::string arena_;
  std::vector<uint32_t> open_;      // open containers
  std::vector<uint32_t> keys_;      // key tokens of the open objects
  std::vector<uint32_t> key_base_;  // where each open object's keys start
  std::vector<uint32_t> order_;     // key tokens of each object, sorted
  using KeyRef = std::pair<std::string_view, uint32_t>;
  std::vector<KeyRef> scratch_;  // the closing object's keys
};

base::Result<std::string> Tokens::Write() const {
  Buffer out(text_.size());
  struct Frame {
    uint32_t token;
    uint32_t next;  // array: next child token; object: next order_ entry
  };
  std::vector<Frame> stack;
  // Writes token i: scalars whole, containers opened and pushed.
  auto start = [&](uint32_t i) -> std::optional<base::Error> {
    const Token& t = tokens_[i];
    switch (t.type) {
      case Tok::kNull:
        out.append("null");
        break;
      case Tok::kTrue:
        out.append("true");
        break;
      case Tok::kFalse:
        out.append("false");
        break;
      case Tok::kNumber: {
        const std::string_view text = view(t);
        if (static_cast<NumberKind>(t.kind) != NumberKind::kInt64) {
          if (auto err = checkNumber(text)) return err;
        }
        out.append(text);
        break;
      }
      case Tok::kString:
      case Tok::kKey:
        writeToken(out, t);
        break;
      case Tok::kArray:
        out.push_back('[');
        stack.push_back({i, i + 1});
        break;
      case Tok::kObject:
        out.push_back('{');
        stack.push_back({i, t.off});
        break;
    }
    return std::nullopt;
  };
  if (tokens_.empty()) return std::string();
  if (auto err = start(0)) return base::Fail(std::move(*err));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Token& c = tokens_[f.token];
    if (c.type == Tok::kArray) {
      if (f.next == c.end) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      const uint32_t child = f.next;
      if (child != f.token + 1) out.push_back(',');
      f.next = next(child);
      if (auto err = start(child)) return base::Fail(std::move(*err));
    } else {
      if (f.next == c.off + c.len) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      const uint32_t key = order_[f.next];
      if (f.next != c.off) out.push_back(',');
      ++f.next;
      writeToken(out, tokens_[key]);
      out.push_back(':');
      if (auto err = start(key + 1)) return base::Fail(std::move(*err));
    }
  }
  return out.Take();
}

// ---- The tree path ----

base::Result<std::string> writeTree(const json::Value& root) {
  Buffer out(256);
  struct Frame {
    const json::Value* v;
    std::vector<const json::Member*> members;  // objects: sorted
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto start = [&](const json::Value& v) -> std::optional<base::Error> {
    switch (v.kind()) {
      case json::Kind::kNull:
        out.append("null");
        break;
      case json::Kind::kBool:
        out.append(v.as_bool() ? "true" : "false");
        break;
      case json::Kind::kNumber:
        if (auto err = checkNumber(v.text())) return err;
        out.append(v.text());
        break;
      case json::Kind::kString:
        writeString(out, v.text());
        break;
      case json::Kind::kArray:
        out.push_back('[');
        stack.push_back({&v, {}, 0});
        break;
      case json::Kind::kObject: {
        out.push_back('{');
        Frame f{&v, {}, 0};
        for (const json::Member& m : v.object()) f.members.push_back(&m);
        std::sort(f.members.begin(), f.members.end(),
                  [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        stack.push_back(std::move(f));
        break;
      }
    }
    return std::nullopt;
  };
  if (auto err = start(root)) return base::Fail(std::move(*err));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      const auto& items = f.v->array();
      if (f.next == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const json::Value& item = items[f.next++];
      if (auto err = start(item)) return base::Fail(std::move(*err));
    } else {
      if (f.next == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const json::Member& m = *f.members[f.next++];
      writeString(out, m.key);
      out.push_back(':');
      if (auto err = start(m.value)) return base::Fail(std::move(*err));
    }
  }
  return out.Take();
}

}  // namespace

namespace detail {

base::Result<std::string> NormalizeTree(std::string_view text) {
  auto prefix = json::ParsePrefix(text);
  if (!prefix) return base::Fail(readerError(prefix.error()));
  if (prefix->trailing) return base::Fail(trailingError());
  return writeTree(prefix->value);
}

}  // namespace detail

base::Result<std::string> Normalize(std::string_view text) {
  // Token offsets are 32-bit; larger texts take the general path.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return detail::NormalizeTree(text);
  Tokens tokens(text);
  auto end = json::ReadEvents(text, tokens);
  if (!end) return base::Fail(readerError(end.error()));
  if (json::HasTrailingData(text, *end)) return base::Fail(trailingError());
  return tokens.Write();
}

base::Result<std::string> Marshal(const json::Value& v) { return Normalize(json::WriteCompact(v)); }

}  // namespace morlend::canonical
