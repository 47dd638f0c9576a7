/*
 * Supplies the helpers that typed record codecs use around Value. DecodeState builds a path of key
 * and index parts while decoding, and turns failures into errors that carry that path. Integers
 * and doubles are read from the number text the reader keeps. Doubles that JSON cannot express are
 * refused, and times travel as RFC 3339 strings. ApplyOrder gives an object's members in the order
 * they were last assigned.
 */
#include "internal/json/record.h"

#include <algorithm>
#include <numeric>

#include "internal/base/format.h"
#include "internal/json/writer.h"

namespace morlend::json {

std::string WriteCompactText(const Value& v) { return WriteCompact(v); }

namespace detail {

void DecodeState::PushIndex(size_t i) { path_.push_back(base::Sprintf("[%d]", i)); }

// Joins the parts with dots, except before an index part and at the start. For example, "x",
// "[2]", "k" gives "x[2].k", and "[0]", "[0]", "q" gives "[0][0].q".
std::string DecodeState::path() const {
  std::string out;
  for (const std::string& part : path_) {
    if (!out.empty() && part.front() != '[') out.push_back('.');
    out.append(part);
  }
  return out;
}

// Always returns false, so decoders can return its result directly. Without a path, the message
// stands alone.
bool DecodeState::Fail(std::string what) {
  if (path_.empty()) {
    error_ = base::Error(std::move(what));
  } else {
    error_ = base::Errorf("field %q: %s", path(), what);
  }
  return false;
}

bool DecodeState::Mismatch(std::string_view expected, const Value& found) {
  return Fail(base::Sprintf("expected %s, found %s", expected, KindName(found.kind())));
}

// The key is pushed first so that the path names the unknown field itself. The error wraps both
// ErrUnknownField and a payload holding that path, so callers can match either.
bool DecodeState::Unknown(std::string_view key) {
  Push(key);
  std::string where = path();
  std::string text = base::Sprintf("unknown field %q", where);
  error_ = base::Error::Wrapping(
      text, {ErrUnknownField, base::Error::WithPayload(text, UnknownField{std::move(where)})});
  return false;
}

bool DecodeState::Repeated(std::string_view key, std::string_view first, std::string_view second) {
  Push(key);
  return Fail(base::Sprintf("given twice, as %q and %q", first, second));
}

namespace {

// Any dot or exponent counts, so "1e3" is refused as an integer even though its value is whole.
bool hasFraction(std::string_view text) {
  return text.find_first_of(".eE") != std::string_view::npos;
}

template <typename T>
bool parseInteger(std::string_view text, T& out, std::string& why) {
  if (hasFraction(text)) {
    why = base::Sprintf("number %s is not an integer", text);
    return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // A text with a leading "-" read into uint64_t fails with invalid_argument, not overflow, and
  // gets the "not valid for this field" message. "18446744073709551616" overflows uint64_t and is
  // reported as out of range.
  if (ec == std::errc::result_out_of_range) {
    why = base::Sprintf("number %s is out of range", text);
    return false;
  }
  if (ec != std::errc() || ptr != end) {
    why = base::Sprintf("number %s is not valid for this field", text);
    return false;
  }
  return true;
}

}  // namespace

bool ParseInt64(std::string_view text, int64_t& out, std::string& why) {
  return parseInteger(text, out, why);
}

bool ParseUint64(std::string_view text, uint64_t& out, std::string& why) {
  return parseInteger(text, out, why);
}

bool ParseDouble(std::string_view text, double& out, std::string& why) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    why = base::Sprintf("number %s is out of range", text);
    return false;
  }
  if (ec != std::errc() || ptr != end) {
    why = base::Sprintf("number %s is not valid", text);
    return false;
  }
  return true;
}

// NaN and the infinities have no JSON form; the sign of d picks which message is returned.
base::Result<Value> EncodeDouble(double d) {
  if (std::isnan(d)) return base::Fail("unsupported value: NaN");
  if (std::isinf(d))
    return base::Fail(d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  return Value::Double(d);
}

base::Result<Value> EncodeTime(const base::Timestamp& t) { return Value(t.RFC3339()); }

bool DecodeTime(const Value& v, base::Timestamp& out, DecodeState& st) {
  // Null succeeds and leaves out unchanged.
  if (v.is_null()) return true;
  if (!v.is_string()) return st.Mismatch("time string", v);
  auto t = base::ParseRFC3339(v.text());
  if (!t) return st.Fail(t.error().Message());
  out = *t;
  return true;
}

// The result holds indices 0 to size()-1. If LastAssigned is empty, the written order is kept;
// otherwise it must have one entry per member. For example, last = {2,0,1} gives {1,2,0}.
std::vector<size_t> ApplyOrder(const Object& obj) {
  std::vector<size_t> order(obj.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const std::vector<uint32_t>& last = obj.LastAssigned();
  if (!last.empty()) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return last[a] < last[b]; });
  }
  return order;
}

}  // namespace detail
}  // namespace morlend::json
