// Records: C++ structs that encode to and decode from JSON objects.
//
// A record declares its fields once, in order; that one declaration drives
// both directions. Either specialise json::Fields (from namespace
// morlend::json or the global namespace):
//
//   struct Job {
//     std::string id;
//     base::Timestamp not_after;
//     std::optional<std::vector<std::string>> units;  // absent: null
//     int64_t delay_seconds = 0;
//   };
//   template <>
//   struct morlend::json::Fields<Job> {
//     static constexpr auto value = std::make_tuple(
//         json::Field("id", &Job::id),
//         json::Field("notAfter", &Job::not_after, json::kOmitEmpty),
//         json::Field("units", &Job::units),
//         json::Field("delaySeconds", &Job::delay_seconds, json::kOmitEmpty));
//   };
//
// or, from any namespace, give the record a static member function:
//
//   static constexpr auto JsonFields() {
//     return std::make_tuple(json::Field("id", &Job::id), ...);
//   }
//
// then:
//   base::Result<json::Value> v = json::Encode(job);
//   base::Result<std::string> text = json::EncodeCompact(job);
//   base::Result<Job> job = json::Decode<Job>(value, {.strict = true});
//
// Field types: std::string, bool, the integer types, double, base::Timestamp,
// json::Value (any JSON), records, and std::optional, std::vector and
// std::map<std::string, T> of these.
//
// Encoding, in declaration order:
//   - a field flagged kOmitEmpty is left out when it holds false, zero, an
//     empty string, an empty list or map, a zero time, no value (an empty
//     optional) or null (a Value); records are never left out;
//   - std::optional without a value is null, so std::optional<std::vector>
//     tells an absent list (null) from an empty one ([]); a plain vector or
//     map is [] or {} when empty;
//   - doubles as Value::Double: 3.0 gives 3, 0.5 gives 0.5; NaN and the
//     infinities fail ("unsupported value: NaN");
//   - times as RFC 3339 with the fraction only as far as it has digits and
//     "Z" for a zero offset; std::map keys in byte order.
//
// Decoding:
//   - each member's key matches a field's key exactly or, failing that,
//     without regard to ASCII letter case; the first field so matched wins;
//   - of several members that name one field (a key repeated, exactly or in
//     another letter case) only the last in the text is decoded, as if the
//     others were absent; strict decoding refuses them instead:
//     `field "unit": given twice, as "UNIT" and "unit"`;
//   - a key that matches no field is ignored, or with strict decoding fails
//     with an error that Is ErrUnknownField and carries UnknownField (the
//     strictness reaches nested records too);
//   - absent members and JSON null leave the zero value (null also empties
//     an optional, a vector, a map or a Value);
//   - a value of the wrong type fails naming the field:
//     `field "delaySeconds": expected integer, found string`;
//   - integer fields refuse fractions, exponents and values outside their
//     type: `field "delaySeconds": number 1.5 is not an integer`.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/timestamp.h"
#include "internal/json/value.h"

namespace morlend::json {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,  // leave the member out when the field is empty
};

template <typename C, typename M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = kNoFlags) {
  return FieldDef<C, M>{key, member, flags};
}

// Specialise with `static constexpr auto value = std::make_tuple(Field...)`.
template <typename T>
struct Fields;

template <typename T>
concept HasFieldsTrait = requires {
  Fields<T>::value;
};
template <typename T>
concept HasFieldsMember = requires {
  T::JsonFields();
};
template <typename T>
concept Record = HasFieldsTrait<T> || HasFieldsMember<T>;

struct DecodeOptions {
  bool strict = false;  // a key that matches no field is an error
};

// The identity of every unknown-key error from strict decoding.
inline const base::Error ErrUnknownField = base::NewSentinel("unknown field");

// The payload of an unknown-key error: the key, with the keys of the
// records it is nested in before it ("limits.extra").
struct UnknownField {
  std::string key;
};

namespace detail {

template <Record T>
constexpr auto FieldsOf() {
  if constexpr (HasFieldsTrait<T>) {
    return Fields<T>::value;
  } else {
    return T::JsonFields();
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

class DecodeState {
 public:
  explicit DecodeState(DecodeOptions options) : options_(options) {}

  [[nodiscard]] const DecodeOptions& options() const { return options_; }
  void Push(std::string_view key) { path_.emplace_back(key); }
  void PushIndex(size_t i);
  void Pop() { path_.pop_back(); }

  // Record a failure at the current path; always returns false.
  bool Fail(std::string what);
  bool Mismatch(std::string_view expected, const Value& found);
  bool Unknown(std::string_view key);
  // Two members, `first` and `second`, name the field `key`.
  bool Repeated(std::string_view key, std::string_view first, std::string_view second);

  [[nodiscard]] base::Error TakeError() { return std::move(*error_); }

 private:
  [[nodiscard]] std::string path() const;

  DecodeOptions options_;
  std::vector<std::string> path_;
  std::optional<base::Error> error_;
};

// Number text as integers and doubles; false with `why` set on failure.
bool ParseInt64(std::string_view text, int64_t& out, std::string& why);
bool ParseUint64(std::string_view text, uint64_t& out, std::string& why);
bool ParseDouble(std::string_view text, double& out, std::string& why);
base::Result<Value> EncodeDouble(double d);
base::Result<Value> EncodeTime(const base::Timestamp& t);
bool DecodeTime(const Value& v, base::Timestamp& out, DecodeState& st);
// The positions of `obj`'s members in the order they were last assigned.
std::vector<size_t> ApplyOrder(const Object& obj);

template <typename T>
base::Result<Value> EncodeAny(const T& v);
template <typename T>
bool DecodeAny(const Value& v, T& out, DecodeState& st);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records
  }
}

template <Record T>
base::Result<Value> EncodeRecord(const T& rec) {
  Value out = Value::EmptyObject();
  std::optional<base::Error> failure;
  std::apply(
      [&](const auto&... field) {
        // Stops at the first failure.
        (([&] {
           if (failure) return;
           const auto& member = rec.*(field.member);
           if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
           auto encoded = EncodeAny(member);
           if (!encoded) {
             failure = std::move(encoded).error();
             return;
           }
           out.object().Set(field.key, std::move(*encoded));
         }()),
         ...);
      },
      FieldsOf<T>());
  if (failure) return base::Fail(std::move(*failure));
  return out;
}

template <Record T>
bool DecodeRecord(const Value& v, T& rec, DecodeState& st) {
  if (v.is_null()) return true;
  if (!v.is_object()) return st.Mismatch("object", v);
  static constexpr auto fields = FieldsOf<T>();
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr std::array<std::string_view, n> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  const Object& obj = v.object();
  const std::vector<size_t> order = ApplyOrder(obj);
  // The field each member names (n for none) and, per field, the member
  // that names it last; the reader has already kept only the last of
  // exactly repeated keys, and keys repeated in another case go the same way.
  std::vector<size_t> field_of(obj.size(), n);
  std::array<size_t, n> last{};
  for (size_t i : order) {
    size_t found = n;
    for (size_t k = 0; k < n && found == n; ++k) {
      if (keys[k] == obj[i].key) found = k;
    }
    for (size_t k = 0; k < n && found == n; ++k) {
      if (base::EqualFold(keys[k], obj[i].key)) found = k;
    }
    field_of[i] = found;
    if (found != n) last[found] = i;
  }
  for (size_t i : order) {
    const Member& m = obj[i];
    const size_t found = field_of[i];
    if (found == n) {
      if (st.options().strict) return st.Unknown(m.key);
      continue;
    }
    if (last[found] != i) {
      if (st.options().strict) return st.Repeated(keys[found], m.key, obj[last[found]].key);
      continue;
    }
    bool ok = true;
    size_t k = 0;
    std::apply(
        [&](const auto&... field) {
          ((k++ == found ? (st.Push(field.key), ok = DecodeAny(m.value, rec.*(field.member), st), 0)
                         : 0),
           ...);
        },
        fields);
    if (!ok) return false;
    st.Pop();
  }
  return true;
}

template <typename T>
base::Result<Value> EncodeAny(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (Integer<T>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return EncodeTime(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return Value();
    return EncodeAny(*v);
  } else if constexpr (IsVector<T>::value) {
    Value::Array items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(TRY(EncodeAny(item)));
    return Value(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    Value out = Value::EmptyObject();
    for (const auto& [key, item] : v) out.object().Set(key, TRY(EncodeAny(item)));
    return out;
  } else if constexpr (Record<T>) {
    return EncodeRecord(v);
  } else {
    static_assert(sizeof(T) == 0, "json: this type has no JSON encoding");
  }
}

template <typename T>
bool DecodeAny(const Value& v, T& out, DecodeState& st) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out.has_value()) out.emplace();
    return DecodeAny(v, *out, st);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return st.Mismatch("array", v);
    out.clear();
    out.resize(v.array().size());
    for (size_t i = 0; i < out.size(); ++i) {
      st.PushIndex(i);
      if (!DecodeAny(v.array()[i], out[i], st)) return false;
      st.Pop();
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_object()) return st.Mismatch("object", v);
    const Object& obj = v.object();
    for (size_t i : ApplyOrder(obj)) {
      st.Push(obj[i].key);
      if (!DecodeAny(obj[i].value, out[obj[i].key], st)) return false;
      st.Pop();
    }
    return true;
  } else if constexpr (Record<T>) {
    return DecodeRecord(v, out, st);
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return DecodeTime(v, out, st);
  } else {
    if (v.is_null()) return true;  // leaves the zero value
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return st.Mismatch("bool", v);
      out = v.as_bool();
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return st.Mismatch("string", v);
      out = v.text();
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return st.Mismatch("number", v);
      double d;
      std::string why;
      if (!ParseDouble(v.text(), d, why)) return st.Fail(why);
      out = static_cast<T>(d);
      return true;
    } else if constexpr (Integer<T>) {
      if (!v.is_number()) return st.Mismatch("integer", v);
      std::string why;
      if constexpr (std::is_signed_v<T>) {
        int64_t x;
        if (!ParseInt64(v.text(), x, why)) return st.Fail(why);
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
          return st.Fail("number " + v.text() + " is out of range");
        }
        out = static_cast<T>(x);
      } else {
        uint64_t x;
        if (!ParseUint64(v.text(), x, why)) return st.Fail(why);
        if (x > std::numeric_limits<T>::max()) {
          return st.Fail("number " + v.text() + " is out of range");
        }
        out = static_cast<T>(x);
      }
      return true;
    } else {
      static_assert(sizeof(T) == 0, "json: this type has no JSON decoding");
    }
  }
}

}  // namespace detail

// `v` as a JSON value.
template <typename T>
[[nodiscard]] base::Result<Value> Encode(const T& v) {
  return detail::EncodeAny(v);
}

// `v` as compact JSON text.
[[nodiscard]] std::string WriteCompactText(const Value& v);
template <typename T>
[[nodiscard]] base::Result<std::string> EncodeCompact(const T& v) {
  return WriteCompactText(TRY(detail::EncodeAny(v)));
}

// Decodes `v` into `out`, which keeps what `v` does not mention.
template <typename T>
[[nodiscard]] base::Result<void> DecodeInto(const Value& v, T& out, DecodeOptions options = {}) {
  detail::DecodeState st(options);
  if (!detail::DecodeAny(v, out, st)) return base::Fail(st.TakeError());
  return {};
}

// A T decoded from `v`, starting from T's zero value.
template <typename T>
[[nodiscard]] base::Result<T> Decode(const Value& v, DecodeOptions options = {}) {
  T out{};
  TRY(DecodeInto(v, out, options));
  return out;
}

}  // namespace morlend::json
