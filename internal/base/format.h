// Printf-style formatting with the verbs the system's messages use.
//
//   %s  text: strings, durations ("15m1s"), timestamps (RFC 3339, whole
//       seconds), errors, and any type with a String() member
//   %q  a string (or list of strings) double-quoted with Go-style escapes
//   %d  an integer          %x  an integer or string in lower-case hex
//   %t  a bool ("true"/"false")
//   %v  the default form: like %s, a list of strings as "[a b]", bools and
//       integers as with %t and %d
//   %w  an error's text; Errorf keeps it reachable through Is and As
//   %%  a percent sign
// Flags and width: "-" pads on the right, "0" pads integers with zeros, and a
// decimal width pads to that many characters (counted in code points).
//
// A verb that does not fit its argument, a missing argument or an extra one
// is a programming error: it shows in the text as "%!d(string=x)",
// "%!s(MISSING)" or "%!(EXTRA string=x)", which tests comparing messages
// catch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"

namespace morlend::base {

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One argument of Sprintf/Errorf, referring to the caller's value (which
// outlives the call) or holding its String() text.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDuration, kTimestamp, kTime, kError, kStrings };

  FormatArg(std::string_view v) : kind_(Kind::kString), str_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), str_(v) {}
  FormatArg(const char* v) : kind_(Kind::kString), str_(v) {}
  FormatArg(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FormatArg(T v)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      FormatArg(T v)
      : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}
  FormatArg(absl::Duration v) : kind_(Kind::kDuration), duration_(v) {}
  FormatArg(const Timestamp& v) : kind_(Kind::kTimestamp), timestamp_(&v) {}
  FormatArg(absl::Time v) : kind_(Kind::kTime), time_(v) {}
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strings_(&v) {}
  template <HasStringMethod T>
  FormatArg(const T& v) : kind_(Kind::kString), owned_(v.String()), str_(owned_) {}

  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view str() const { return str_; }
  [[nodiscard]] int64_t int_value() const { return int_; }
  [[nodiscard]] uint64_t uint_value() const { return uint_; }
  [[nodiscard]] absl::Duration duration() const { return duration_; }
  [[nodiscard]] const Timestamp& timestamp() const { return *timestamp_; }
  [[nodiscard]] absl::Time time() const { return time_; }
  [[nodiscard]] const Error& error() const { return *error_; }
  [[nodiscard]] const std::vector<std::string>& strings() const { return *strings_; }

 private:
  Kind kind_;
  std::string owned_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  absl::Duration duration_;
  const Timestamp* timestamp_ = nullptr;
  absl::Time time_;
  const Error* error_ = nullptr;
  const std::vector<std::string>* strings_ = nullptr;
};

namespace detail {
// Formats into `out`; appends the index of every argument consumed by %w to
// `wrapped` when it is not null.
void FormatInto(std::string& out, std::string_view format, std::span<const FormatArg* const> args,
                std::vector<size_t>* wrapped);
Error ErrorfImpl(std::string_view format, std::span<const FormatArg* const> args);
}  // namespace detail

template <typename... Args>
[[nodiscard]] std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    detail::FormatInto(out, format, {}, nullptr);
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &converted[i];
    detail::FormatInto(out, format, ptrs, nullptr);
  }
  return out;
}

// An error whose text is Sprintf(format, args...) and which wraps every
// error given to %w.
template <typename... Args>
[[nodiscard]] Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::ErrorfImpl(format, {});
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &converted[i];
    return detail::ErrorfImpl(format, ptrs);
  }
}

// std::unexpected(Errorf(...)), for `return Failf("...: %w", err);`.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(std::string_view format, const Args&... args) {
  return std::unexpected(Errorf(format, args...));
}

// Go-style double-quoted string: \" \\ \a \b \f \n \r \t \v, \xNN for bytes
// that are not valid UTF-8 and for other ASCII controls, \uNNNN or
// \UNNNNNNNN for unprintable code points; printable UTF-8 stays as it is.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace morlend::base
