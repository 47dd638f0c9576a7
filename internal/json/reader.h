// Reading JSON text.
//
// The reader accepts exactly RFC 8259 JSON (no comments, no trailing
// commas) with these rules for what it cannot represent:
//   - each byte of a string that is not part of valid UTF-8 becomes U+FFFD;
//   - a \u escape naming half of a surrogate pair without its other half
//     becomes U+FFFD (a well-formed pair becomes its character);
//   - numbers are kept as their text, exactly as written;
//   - nesting deeper than kMaxDepth arrays and objects is an error;
//   - so is a number whose exponent is too long for Boost to count (more
//     digits than any real value needs): "number exponent out of range",
//     carrying the number's text as an ExponentOutOfRange payload.
// Error texts are short, lower case and carry no package prefix, so callers
// wrap them: "unexpected end of JSON input", "invalid character 'x' looking
// for beginning of value", "exceeded max depth".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/value.h"

namespace morlend::json {

// The payload of the error for a number whose exponent is out of range.
struct ExponentOutOfRange {
  std::string number;  // the number as written
};

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t kMaxDepth = 10000;

// How a parse treats a key given twice in one object. By default the last
// value is kept, as JSON readers commonly do; strict decoders of messages
// that decide what root does ask for a refusal instead, so that the reader
// and whoever checked the text earlier cannot see different values:
// "member \"params.unit\" is given twice" (the path names the keys and
// array positions down to the repeated key: "a.b[2].c").
struct ParseOptions {
  bool refuse_repeated_keys = false;
};

// The whole of `text` as one value; only white space may follow it
// ("invalid character 'x' after top-level value" otherwise).
[[nodiscard]] base::Result<Value> Parse(std::string_view text, ParseOptions options = {});

// The first value in `text` and where it ended, for callers that give
// trailing data their own error.
struct Prefix {
  Value value;
  size_t end = 0;         // offset past the value (and white space after it)
  bool trailing = false;  // something other than white space follows
};
[[nodiscard]] base::Result<Prefix> ParsePrefix(std::string_view text, ParseOptions options = {});

// The token stream of one value, for consumers that do not need a Value
// tree (the canonical writer). Strings and keys arrive whole and already
// valid UTF-8; the views last only for the call.
class Events {
 public:
  // How the number's text reads as an integer.
  enum class NumberKind {
    kInt64,   // an integer within the signed 64-bit range
    kUint64,  // an integer above the signed range but within 64 unsigned bits
    kOther,   // a fraction, an exponent, or an integer beyond 64 bits
  };

  virtual ~Events() = default;
  // Called before the text is read again from the start (the reader does so
  // once at most, to repair lone surrogate escapes): forget everything.
  virtual void Reset() = 0;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Number(std::string_view text, NumberKind kind) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
};

// Reads the first value of `text`, reporting it to `events`; returns the
// offset past it (and perhaps some white space after it). Whether anything follows is left to the
// caller.
[[nodiscard]] base::Result<size_t> ReadEvents(std::string_view text, Events& events);

// Whether `text[from:]` holds anything other than JSON white space.
[[nodiscard]] bool HasTrailingData(std::string_view text, size_t from);

}  // namespace morlend::json
