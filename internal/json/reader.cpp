/*
 * Parses JSON with Boost's push parser and reports each token to an Events sink. Error messages
 * use the reader's own wording, built from the failing byte offset and the handler's position.
 * Handler joins strings, keys and numbers that arrive in parts, repairs invalid UTF-8, and tracks
 * the open containers and whether a key was just read. errorText and its helpers classify a
 * failure by rescanning the text around the offset. ReadEvents retries once with lone surrogate
 * escapes rewritten. TreeBuilder turns the events into a Value and records the first repeated key.
 * ParsePrefix and Parse differ only in whether text after the value is an error.
 */
#include "internal/json/reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace morlend::json {
namespace {

namespace bj = boost::json;

// Only the four JSON whitespace bytes. Vertical tab and form feed count as content here, and so as
// trailing data.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Forwards Boost's callbacks to Events, joining string and number pieces and
// repairing invalid UTF-8. It also remembers enough of where it is for the
// error messages.
class Handler {
 public:
  // Boost's handler interface requires these limits. The largest size_t leaves lengths unbounded,
  // so nesting depth, set in readOnce, is the only limit applied.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit Handler(Events* events) : events_(events) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    containers_.push_back('[');
    events_->BeginArray();
    return true;
  }
  // The container is popped before anything else, so container() names the enclosing one. done()
  // clears after_key_ because the closed container was the value of any pending key.
  bool on_array_end(size_t, bj::error_code&) {
    containers_.pop_back();
    done();
    events_->EndArray();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    containers_.push_back('{');
    events_->BeginObject();
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) {
    containers_.pop_back();
    done();
    events_->EndObject();
    return true;
  }
  // Boost may hand over a string in parts. They collect in pieces_ until on_string delivers the
  // last one.
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    pieces_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    events_->String(whole(s));
    done();
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    pieces_.append(s.data(), s.size());
    return true;
  }
  // after_key_ stays set until some value finishes, which lets syntaxError tell a missing colon
  // from a missing comma or brace.
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    events_->Key(whole(s));
    after_key_ = true;
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    pieces_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) {
    return onNumber(s, Events::NumberKind::kInt64);
  }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) {
    return onNumber(s, Events::NumberKind::kUint64);
  }
  // Every kind of number is sent as its source text, so the spelling survives. The parsed binary
  // value is discarded.
  bool on_double(double, bj::string_view s, bj::error_code&) {
    return onNumber(s, Events::NumberKind::kOther);
  }
  bool on_bool(bool b, bj::error_code&) {
    events_->Bool(b);
    done();
    return true;
  }
  bool on_null(bj::error_code&) {
    events_->Null();
    done();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Innermost open container: '[', '{' or 0 at the top level.
  [[nodiscard]] char container() const { return containers_.empty() ? 0 : containers_.back(); }
  [[nodiscard]] bool after_key() const { return after_key_; }

 private:
  void done() { after_key_ = false; }

  // A number that came in parts gets its final piece appended and is sent joined. pieces_ is then
  // cleared so the next token starts empty.
  bool onNumber(bj::string_view s, Events::NumberKind kind) {
    if (pieces_.empty()) {
      events_->Number(std::string_view(s.data(), s.size()), kind);
    } else {
      pieces_.append(s.data(), s.size());
      events_->Number(pieces_, kind);
      pieces_.clear();
    }
    done();
    return true;
  }

  // The complete string: the last piece alone, or joined to the earlier
  // ones; made valid UTF-8.
  std::string_view whole(bj::string_view last) {
    // A single-part string is a view into Boost's buffer. Parts are swapped into joined_, which
    // keeps the returned view valid after pieces_ is cleared for the next token.
    std::string_view s(last.data(), last.size());
    if (!pieces_.empty()) {
      pieces_.append(last.data(), last.size());
      joined_.swap(pieces_);
      pieces_.clear();
      s = joined_;
    }
    if (base::IsValidUTF8(s)) return s;
    // repaired_ owns the repaired copy. Like joined_, the view it backs is only valid until the
    // next string or key.
    repaired_ = base::ToValidUTF8(s);
    return repaired_;
  }

  // Not owned. The Events sink must outlive the parser.
  Events* events_;
  std::string pieces_;
  std::string joined_;
  std::string repaired_;
  std::vector<char> containers_;
  bool after_key_ = false;
};

// The value of the \uXXXX escape at text[i] (which is '\\'), or -1.
int escape16(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = base::HexValue(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Boost refuses a \u escape that is half a surrogate pair; the decoders this
// system talks to read it as U+FFFD. Each such escape is rewritten as
// \ufffd, which has the same length, so offsets in error messages still
// point into the caller's text. Returns false when there is none.
bool repairSurrogates(std::string_view text, std::string& out) {
  // String state changes only at quote characters. Escapes are skipped, so an escaped quote does
  // not end the string.
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int v = escape16(text, i);
    if (v < 0) {
      ++i;  // a two-character escape (or a bad one, which Boost reports)
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = escape16(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      if (!changed) out.assign(text);
      out.replace(i, 6, "\\ufffd");
      changed = true;
    }
    // Together with the loop's ++i, this steps past the whole six-byte escape.
    i += 5;
  }
  return changed;
}

// A byte as the error messages show it: 'x', '\n', '\x01'.
std::string quoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(c);
  // Control bytes and bytes from 0x7f up are shown as hex. For example byte 0x01 becomes '\x01'.
  if (u < 0x20 || u >= 0x7f) return base::Sprintf("'\\x%02x'", static_cast<unsigned>(u));
  return std::string("'") + c + "'";
}

// Whether offset `at` lies inside a string literal, by scanning the prefix.
bool insideString(std::string_view text, size_t at) {
  // Uses the same state machine as repairSurrogates. It rescans from the start each time, but it
  // runs only while building an error message.
  bool in_string = false;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (!in_string) {
      in_string = text[i] == '"';
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      in_string = false;
    }
  }
  return in_string;
}

std::string literalError(std::string_view text, size_t at) {
  // The literal is chosen by its first letter. syntaxError calls this only when that letter is t,
  // f or n.
  std::string_view word = text[at] == 't' ? "true" : text[at] == 'f' ? "false" : "null";
  for (size_t k = 0; k < word.size(); ++k) {
    if (at + k >= text.size()) return "unexpected end of JSON input";
    if (text[at + k] != word[k]) {
      return base::Sprintf("invalid character %s in literal %s (expecting %s)",
                           quoteChar(text[at + k]), word, quoteChar(word[k]));
    }
  }
  // Every letter of the literal matched, so the fault is the byte after it. For example "nullx"
  // gives "invalid character 'x' after literal null".
  return base::Sprintf("invalid character %s after literal %s", quoteChar(text[at + word.size()]),
                       word);
}

// Walks the number grammar from `at` to the first byte that breaks it. For example "1.x" stops
// after the point and gives "invalid character 'x' after decimal point in numeric literal".
// Reaching the end where a digit is required gives "unexpected end of JSON input".
std::string numberError(std::string_view text, size_t at) {
  size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size()) return "unexpected end of JSON input";
    if (text[i] < '0' || text[i] > '9') {
      return base::Sprintf("invalid character %s after decimal point in numeric literal",
                           quoteChar(text[i]));
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size()) return "unexpected end of JSON input";
    return base::Sprintf("invalid character %s in exponent of numeric literal", quoteChar(text[i]));
  }
  if (i >= text.size()) return "unexpected end of JSON input";
  return base::Sprintf("invalid character %s in numeric literal", quoteChar(text[i]));
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string syntaxError(std::string_view text, size_t at, const Handler& h) {
  if (at >= text.size()) return "unexpected end of JSON input";
  const char c = text[at];
  // Inside a string, a byte at or just after a backslash is a bad escape. For a backslash at the
  // offset, the message names the byte that follows it, so "\q" reports 'q'.
  if (insideString(text, at)) {
    if (c == '\\' || (at > 0 && text[at - 1] == '\\')) {
      return base::Sprintf("invalid character %s in string escape code",
                           quoteChar(at + 1 < text.size() && c == '\\' ? text[at + 1] : c));
    }
    return base::Sprintf("invalid character %s in string literal", quoteChar(c));
  }
  // Inside a number that has not ended properly ("-x", "1.x", "1e+")?
  if (at > 0 && isNumberChar(text[at - 1])) {
    // Walks back to the start of the number. Only when its last character is not a digit ("-",
    // ".", "e" or "+") is the number unfinished, and numberError then re-reads it from its start.
    size_t start = at;
    while (start > 0 && isNumberChar(text[start - 1])) --start;
    const char last = text[at - 1];
    if (last < '0' || last > '9') return numberError(text, start);
  }
  // The last token character before the error.
  size_t p = at;
  while (p > 0 && isSpace(text[p - 1])) --p;
  // 0 stands for the start of the text, with no token before the offset.
  const char before = p > 0 ? text[p - 1] : 0;
  // Inside an object, right after '{' or ',', a key string is the only thing allowed.
  const bool want_key = h.container() == '{' && (before == '{' || before == ',');
  if (want_key) {
    return base::Sprintf("invalid character %s looking for beginning of object key string",
                         quoteChar(c));
  }
  // After '[', ',', ':' or at the start, a value is expected. Bytes that could begin a literal or
  // a number get the more specific diagnosis.
  if (before == 0 || before == '[' || before == ',' || before == ':') {
    if (c == 't' || c == 'f' || c == 'n') return literalError(text, at);
    if (c == '-' || (c >= '0' && c <= '9')) return numberError(text, at);
    return base::Sprintf("invalid character %s looking for beginning of value", quoteChar(c));
  }
  // Otherwise a key or value has just ended. after_key tells a missing colon from a missing comma
  // or closing brace.
  if (h.container() == '{') {
    return base::Sprintf("invalid character %s after object key%s", quoteChar(c),
                         h.after_key() ? "" : ":value pair");
  }
  if (h.container() == '[') {
    return base::Sprintf("invalid character %s after array element", quoteChar(c));
  }
  // Only the top level is left, so the byte follows a complete value.
  return base::Sprintf("invalid character %s after top-level value", quoteChar(c));
}

std::string errorText(const bj::error_code& ec, std::string_view text, size_t at,
                      const Handler& h) {
  // These codes get fixed messages, whatever the offset.
  if (ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (ec == bj::error::too_deep) return "exceeded max depth";
  if (ec == bj::error::exponent_overflow) return "number exponent out of range";
  if (at >= text.size()) return "unexpected end of JSON input";
  if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape ||
      ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return base::Sprintf("invalid character %s in \\u hexadecimal character escape",
                         quoteChar(text[at]));
  }
  return syntaxError(text, at, h);
}

// The number that the byte at `at` (or just before it) belongs to.
std::string numberAround(std::string_view text, size_t at) {
  // Accepts a sign anywhere, and clamps the offset to the text, so the whole literal around the
  // failure is returned. For example "1e99999" comes back entire.
  auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  size_t begin = std::min(at, text.size());
  size_t end = begin;
  while (begin > 0 && in_number(text[begin - 1])) --begin;
  while (end < text.size() && in_number(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// One pass over `text`.
base::Result<size_t> readOnce(std::string_view text, Events& events) {
  // Nesting deeper than kMaxDepth fails with "exceeded max depth".
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Boost passes invalid UTF-8 through; the handler replaces it.
  options.allow_invalid_utf8 = true;
  bj::basic_parser<Handler> parser(options, &events);
  bj::error_code ec;
  size_t n = 0;
  try {
    // With more set to false the text is taken as complete. The count returned is used both as the
    // end of the value on success and as the failing offset on error, and ParsePrefix uses it to
    // find trailing text.
    n = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    // An exception thrown while parsing, for instance by the handler's string and vector growth,
    // becomes an ordinary error result.
    return base::Fail(std::string("reading JSON: ") + e.what());
  }
  // An exponent overflow also carries the number's text as an ExponentOutOfRange payload, so
  // callers can recover which number failed.
  if (ec == bj::error::exponent_overflow) {
    return base::Fail(base::Error::WithPayload(errorText(ec, text, n, parser.handler()),
                                               ExponentOutOfRange{numberAround(text, n)}));
  }
  if (ec) return base::Fail(errorText(ec, text, n, parser.handler()));
  return n;
}

// Builds a Value from the events.
class TreeBuilder final : public Events {
 public:
  explicit TreeBuilder(ParseOptions options) : options_(options) {}

  // ReadEvents calls this before the second pass, so nothing from the failed first pass survives.
  void Reset() override {
    stack_.clear();
    keys_.clear();
    root_ = Value();
    repeated_.reset();
  }
  void Null() override { put(Value()); }
  void Bool(bool b) override { put(Value(b)); }
  // Numbers are kept by their source text. The kind is ignored.
  void Number(std::string_view text, NumberKind) override { put(Value::Number(std::string(text))); }
  void String(std::string_view s) override { put(Value(std::string(s))); }
  // Each key waits on keys_ until its value is put. Nested objects push further keys, giving one
  // entry per open object with a pending member.
  void Key(std::string_view key) override { keys_.emplace_back(key); }
  void BeginArray() override { stack_.push_back(Value::EmptyArray()); }
  void BeginObject() override { stack_.push_back(Value::EmptyObject()); }
  void EndArray() override { close(); }
  void EndObject() override { close(); }

  Value Take() { return std::move(root_); }
  // The path of the first repeated key, when the options refuse them.
  [[nodiscard]] const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  // A finished container becomes a value of its parent, or the root when nothing is open.
  void close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
  }
  void put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().array().push_back(std::move(v));
    } else {
      Object& object = stack_.back().object();
      // Only the first repeat is recorded, and its path is taken before the key is popped. The
      // later value is still passed to Set so that building continues.
      if (options_.refuse_repeated_keys && !repeated_ && object.Find(keys_.back()) != nullptr) {
        repeated_ = path();
      }
      object.Set(keys_.back(), std::move(v));
      keys_.pop_back();
    }
  }

  // Where the value being stored goes: every open object contributes its
  // pending key, every open array the index being filled.
  [[nodiscard]] std::string path() const {
    // For {"a":[{"b":1,"b":2}]}, the second b gives "a[0].b". The inner object has not yet been
    // added to the array, so the array's size is its index.
    std::string out;
    size_t k = 0;
    for (const Value& open : stack_) {
      if (open.is_array()) {
        out += "[" + std::to_string(open.array().size()) + "]";
        continue;
      }
      if (!out.empty()) out += ".";
      out += keys_[k++];
    }
    return out;
  }

  ParseOptions options_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::optional<std::string> repeated_;
};

}  // namespace

// Only JSON whitespace is skipped, so a vertical tab or form feed after the value counts as
// trailing data.
bool HasTrailingData(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (!isSpace(text[i])) return true;
  }
  return false;
}

base::Result<size_t> ReadEvents(std::string_view text, Events& events) {
  auto first = readOnce(text, events);
  if (first.has_value()) return first;
  // Text that fails is read once more with its lone surrogate escapes
  // repaired, if it has any; that pass's result stands.
  std::string repaired;
  // Without a lone surrogate escape there is nothing to retry, and the first error is returned.
  // Otherwise the second pass's result stands, error or not, and its offsets still fit the
  // caller's text.
  if (!repairSurrogates(text, repaired)) return first;
  events.Reset();
  return readOnce(repaired, events);
}

base::Result<Prefix> ParsePrefix(std::string_view text, ParseOptions options) {
  TreeBuilder builder(options);
  const size_t end = TRY(ReadEvents(text, builder));
  // A repeated key fails the whole parse even though the text is valid JSON. The message names the
  // path, for example member "unit" is given twice.
  if (const std::optional<std::string>& at = builder.repeated(); at.has_value()) {
    return base::Fail(base::Sprintf("member %q is given twice", *at));
  }
  Prefix p;
  p.value = builder.Take();
  p.end = end;
  // p.end is where the value stopped, and trailing is set by any non-whitespace byte after it.
  p.trailing = HasTrailingData(text, end);
  return p;
}

base::Result<Value> Parse(std::string_view text, ParseOptions options) {
  auto p = TRY(ParsePrefix(text, options));
  if (p.trailing) {
    // Trailing data guarantees a non-space byte beyond p.end, so this loop stops inside the text.
    size_t i = p.end;
    while (isSpace(text[i])) ++i;
    return base::Fail(
        base::Sprintf("invalid character %s after top-level value", quoteChar(text[i])));
  }
  return std::move(p.value);
}

}  // namespace morlend::json
