// Printf-style formatting with the verbs the system's messages use.
//
//   %s  text: strings, durations ("15m1s"), timestamps (RFC 3339, whole
//       seconds), errors, and any type with a String() member
//   %q  a string, a list of strings or an error's text, double-quoted with
//       Go-style escapes
//   %d  an integer          %x  an integer or string in lower-case hex
//   %t  a bool ("true"/"false")
//   %v  the default form: like %s, a list of strings as "[a b]", bools and
//       integers as with %t and %d
//   %w  an error's text; Errorf keeps it reachable through Is and As
//   %%  a percent sign
// Flags and width: "-" pads on the right, "0" pads integers with zeros, and a
// decimal width pads to that many characters (counted in code points).
//
// The format is checked when the program is compiled: the number of verbs
// must match the number of arguments, each verb must fit its argument's
// type, and the format must be a constant. A wrong message is a compile
// error that names the fault, such as a call to the non-constexpr function
// verb_d_needs_an_integer().
//
// A format that is only known at run time goes through RuntimeFormat(text)
// and is checked as it is used: a verb that does not fit its argument, a
// missing argument or an extra one shows in the text as "%!d(string=x)",
// "%!s(MISSING)" or "%!(EXTRA string=x)". So does %x with a negative
// integer, which the compiler cannot see.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// What an argument is, which decides the verbs that fit it.
enum class ArgKind { kString, kInt, kUint, kBool, kDuration, kTimestamp, kTime, kError, kStrings };

namespace detail {

// The kind a value of type T formats as, or nothing when T cannot be
// formatted. Only exact types count: a pointer, a double or an enum would
// otherwise slip in as a bool.
template <typename T>
consteval std::optional<ArgKind> KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return ArgKind::kBool;
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? ArgKind::kInt : ArgKind::kUint;
  } else if constexpr (std::is_same_v<U, absl::Duration>) {
    return ArgKind::kDuration;
  } else if constexpr (std::is_same_v<U, Timestamp>) {
    return ArgKind::kTimestamp;
  } else if constexpr (std::is_same_v<U, absl::Time>) {
    return ArgKind::kTime;
  } else if constexpr (std::is_same_v<U, Error>) {
    return ArgKind::kError;
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return ArgKind::kStrings;
  } else if constexpr (HasStringMethod<U> || std::is_convertible_v<const U&, std::string_view> ||
                       std::is_convertible_v<const U&, std::string>) {
    return ArgKind::kString;
  } else {
    return std::nullopt;
  }
}

template <typename T>
inline constexpr std::optional<ArgKind> kKindOf = KindOf<T>();

// Whether `verb` may format an argument of kind `k`.
constexpr bool VerbFits(char verb, ArgKind k) {
  switch (verb) {
    case 's':
      return k != ArgKind::kInt && k != ArgKind::kUint && k != ArgKind::kBool;
    case 'v':
      return true;
    case 'q':
      return k == ArgKind::kString || k == ArgKind::kStrings || k == ArgKind::kError;
    case 'd':
      return k == ArgKind::kInt || k == ArgKind::kUint;
    case 'x':
      return k == ArgKind::kInt || k == ArgKind::kUint || k == ArgKind::kString;
    case 't':
      return k == ArgKind::kBool;
    case 'w':
      return k == ArgKind::kError;
    default:
      return false;
  }
}

// One directive: flags, width and verb.
struct Directive {
  bool minus = false;
  bool zero = false;
  size_t width = 0;
  char verb = 0;   // 0 when the format ended before the verb
  size_t end = 0;  // the index just past the directive
};

// The directive whose '%' is at `at`.
constexpr Directive ParseDirective(std::string_view format, size_t at) {
  Directive d;
  size_t j = at + 1;
  for (; j < format.size() && (format[j] == '-' || format[j] == '0'); ++j) {
    (format[j] == '-' ? d.minus : d.zero) = true;
  }
  for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
    d.width = d.width * 10 + static_cast<size_t>(format[j] - '0');
  }
  if (j < format.size()) {
    d.verb = format[j];
    ++j;
  }
  d.end = j;
  return d;
}

}  // namespace detail

// The compile-time diagnostics: each is called from the check only when the
// format is wrong, and, not being constexpr, stops the compilation with its
// name in the message.
// Their names are sentences, read in the compiler's message, hence the
// unusual case.
// NOLINTBEGIN(readability-identifier-naming)
namespace format_error {
void argument_type_cannot_be_formatted();
void more_verbs_than_arguments();
void more_arguments_than_verbs();
void format_ends_inside_a_verb();
void unknown_verb();
void verb_s_needs_text_not_a_number_or_bool();
void verb_q_needs_a_string_a_list_or_an_error();
void verb_d_needs_an_integer();
void verb_x_needs_an_integer_or_a_string();
void verb_t_needs_a_bool();
void verb_w_needs_an_error();
}  // namespace format_error
// NOLINTEND(readability-identifier-naming)

namespace detail {

// What is wrong with a format for arguments of the given kinds (a missing
// kind is an argument that cannot be formatted); the first fault found.
struct FormatFault {
  enum class Kind {
    kNone,
    kUnformattableArgument,
    kMoreVerbsThanArguments,
    kMoreArgumentsThanVerbs,
    kEndsInsideVerb,
    kVerbDoesNotFit,
  };
  Kind kind = Kind::kNone;
  char verb = 0;     // for kVerbDoesNotFit
  size_t index = 0;  // the argument concerned
};

constexpr FormatFault FindFormatFault(std::string_view format,
                                      std::span<const std::optional<ArgKind>> kinds) {
  using K = FormatFault::Kind;
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (!kinds[k]) return {K::kUnformattableArgument, 0, k};
  }
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    const Directive d = ParseDirective(format, i);
    i = d.end;
    if (d.verb == 0) return {K::kEndsInsideVerb, 0, next};
    if (d.verb == '%') continue;
    if (next >= kinds.size()) return {K::kMoreVerbsThanArguments, d.verb, next};
    const size_t index = next++;
    if (!VerbFits(d.verb, *kinds[index])) return {K::kVerbDoesNotFit, d.verb, index};
  }
  if (next < kinds.size()) return {K::kMoreArgumentsThanVerbs, 0, next};
  return {};
}

// Stops the compilation, through one of the functions above, when the
// format does not fit the arguments.
consteval void CheckFormat(std::string_view format, std::span<const std::optional<ArgKind>> kinds) {
  const FormatFault fault = FindFormatFault(format, kinds);
  switch (fault.kind) {
    case FormatFault::Kind::kNone:
      return;
    case FormatFault::Kind::kUnformattableArgument:
      format_error::argument_type_cannot_be_formatted();
      return;
    case FormatFault::Kind::kMoreVerbsThanArguments:
      format_error::more_verbs_than_arguments();
      return;
    case FormatFault::Kind::kMoreArgumentsThanVerbs:
      format_error::more_arguments_than_verbs();
      return;
    case FormatFault::Kind::kEndsInsideVerb:
      format_error::format_ends_inside_a_verb();
      return;
    case FormatFault::Kind::kVerbDoesNotFit:
      break;
  }
  switch (fault.verb) {
    case 's':
      format_error::verb_s_needs_text_not_a_number_or_bool();
      return;
    case 'q':
      format_error::verb_q_needs_a_string_a_list_or_an_error();
      return;
    case 'd':
      format_error::verb_d_needs_an_integer();
      return;
    case 'x':
      format_error::verb_x_needs_an_integer_or_a_string();
      return;
    case 't':
      format_error::verb_t_needs_a_bool();
      return;
    case 'w':
      format_error::verb_w_needs_an_error();
      return;
    default:
      format_error::unknown_verb();
      return;
  }
}

}  // namespace detail

// A format known only at run time; see RuntimeFormat.
struct RuntimeFormatString {
  std::string_view text;
};

// Marks a format that is not a constant, so that it is checked as it is
// used instead of at compile time: Sprintf(RuntimeFormat(text), args...).
[[nodiscard]] constexpr RuntimeFormatString RuntimeFormat(std::string_view text) { return {text}; }

// The format of a call with arguments of types Args: a constant checked
// against them at compile time, or a RuntimeFormat.
template <typename... Args>
class FormatString {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& text) : text_(text) {  // NOLINT(google-explicit-constructor)
    const std::array<std::optional<ArgKind>, sizeof...(Args)> kinds = {detail::kKindOf<Args>...};
    detail::CheckFormat(text_, kinds);
  }
  FormatString(RuntimeFormatString runtime)  // NOLINT(google-explicit-constructor)
      : text_(runtime.text) {}

  [[nodiscard]] constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of Sprintf and its kin: Args are deduced from the
// arguments alone.
template <typename... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

// One argument of Sprintf/Errorf, referring to the caller's value (which
// outlives the call) or holding its String() text.
class FormatArg {
 public:
  using Kind = ArgKind;

  template <typename T>
  requires(detail::kKindOf<T>.has_value())
      FormatArg(const T& v)           // NOLINT(google-explicit-constructor)
      : kind_(*detail::kKindOf<T>) {  // NOLINT(bugprone-unchecked-optional-access): required above
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      int_ = v ? 1 : 0;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      int_ = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      uint_ = static_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<U, absl::Duration>) {
      duration_ = v;
    } else if constexpr (std::is_same_v<U, Timestamp>) {
      timestamp_ = &v;
    } else if constexpr (std::is_same_v<U, absl::Time>) {
      time_ = v;
    } else if constexpr (std::is_same_v<U, Error>) {
      error_ = &v;
    } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
      strings_ = &v;
    } else if constexpr (HasStringMethod<U>) {
      owned_ = v.String();
      str_ = owned_;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      str_ = std::string_view(v);
    } else {
      // Converts to a string only by making one: keep it for the call.
      owned_ = std::string(v);
      str_ = owned_;
    }
  }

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
[[nodiscard]] std::string Sprintf(FormatFor<Args...> format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    detail::FormatInto(out, format.get(), {}, nullptr);
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &converted[i];
    detail::FormatInto(out, format.get(), ptrs, nullptr);
  }
  return out;
}

// An error whose text is Sprintf(format, args...) and which wraps every
// error given to %w.
template <typename... Args>
[[nodiscard]] Error Errorf(FormatFor<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::ErrorfImpl(format.get(), {});
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &converted[i];
    return detail::ErrorfImpl(format.get(), ptrs);
  }
}

// std::unexpected(Errorf(...)), for `return Failf("...: %w", err);`.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(FormatFor<Args...> format, const Args&... args) {
  return std::unexpected(Errorf<Args...>(format, args...));
}

// Go-style double-quoted string: \" \\ \a \b \f \n \r \t \v, \xNN for bytes
// that are not valid UTF-8 and for other ASCII controls, \uNNNN or
// \UNNNNNNNN for unprintable code points; printable UTF-8 stays as it is.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace morlend::base
