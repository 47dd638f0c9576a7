// Errors as values.
//
// An Error is an immutable node: the full message text a user reads, the
// errors it wraps (so identities survive wrapping), and optionally one typed
// payload. Copies share the node, so copying is cheap and never throws.
//
// Fixed errors that callers test for are sentinels: an Error defined once
// (`inline const base::Error ErrX = base::NewSentinel("pkg: text");`) and
// recognised by identity with Is(), never by comparing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace morlend::base {

class Error;

// Result<T> is a value or the error that prevented it. The type itself is
// [[nodiscard]], so dropping a returned Result is a compile error; where
// ignoring a failure is right, say why and cast to void.
template <typename T>
class [[nodiscard]] Result;

namespace detail {
// The value of a successful Result for TRY: the value itself, or nothing.
template <typename T, typename E>
T TryValue(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <typename E>
void TryValue(std::expected<void, E>&&) {}

struct ErrorNode {
  std::string text;
  std::vector<std::shared_ptr<const ErrorNode>> wrapped;
  std::type_index payload_type = typeid(void);
  std::shared_ptr<const void> payload;
};
}  // namespace detail

class Error {
 public:
  // An error with the given text that wraps nothing.
  explicit Error(std::string text);

  // The whole message, as the user will read it.
  [[nodiscard]] const std::string& Message() const noexcept { return node_->text; }

  // An error with this text that also carries `payload`, found by As<T>.
  template <typename T>
  [[nodiscard]] static Error WithPayload(std::string text, T payload) {
    auto node = std::make_shared<detail::ErrorNode>();
    node->text = std::move(text);
    node->payload_type = typeid(T);
    node->payload = std::make_shared<const T>(std::move(payload));
    return Error(std::move(node));
  }

  // An error with `text` that wraps each of `causes` (their identities and
  // payloads stay reachable through Is and As).
  [[nodiscard]] static Error Wrapping(std::string text, std::vector<Error> causes);

  // Is reports whether `target` is this error or any error it wraps.
  [[nodiscard]] bool Is(const Error& target) const noexcept;

  // Typed payload lookup through the chain; nullptr when none matches.
  template <typename T>
  [[nodiscard]] const T* As() const noexcept {
    return static_cast<const T*>(findPayload(typeid(T)));
  }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  [[nodiscard]] const void* findPayload(std::type_index type) const noexcept;

  std::shared_ptr<const detail::ErrorNode> node_;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
};

// A new sentinel. Define each once, as an inline const in a header.
[[nodiscard]] inline Error NewSentinel(std::string text) { return Error(std::move(text)); }

[[nodiscard]] inline bool Is(const Error& err, const Error& target) noexcept {
  return err.Is(target);
}

template <typename T>
[[nodiscard]] const T* As(const Error& err) noexcept {
  return err.As<T>();
}

// An unexpected(Error) with the given text, for `return Fail("...")`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}

// The system's own conditions callers test for.
inline const Error ErrNotExist = NewSentinel("file does not exist");
inline const Error ErrExist = NewSentinel("file already exists");
inline const Error ErrPermission = NewSentinel("permission denied");
inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

// The errno behind a system-call failure, as a payload.
struct Errno {
  int value;
};

// errno's text in lower case: "no such file or directory".
[[nodiscard]] std::string ErrnoText(int errnum);

// A failed operation on a path, worded "open /etc/x: no such file or
// directory". It carries Errno and wraps ErrNotExist, ErrExist or
// ErrPermission where the errno means that.
[[nodiscard]] Error PathError(std::string_view op, std::string_view path, int errnum);

// A failed system call that names no path: "socket: too many open files".
[[nodiscard]] Error SyscallError(std::string_view op, int errnum);

}  // namespace morlend::base

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function (which must return some Result<U>), otherwise yields
// the value (nothing for Result<void>). This is the one propagation idiom of
// the code base:
//   auto text = TRY(ReadFile(path));
//   TRY(WriteFileAtomic(path, data, 0600));
#define TRY(...)                                                       \
  __extension__({                                                      \
    auto&& morlend_try_result_ = (__VA_ARGS__);                        \
    if (!morlend_try_result_.has_value()) {                            \
      return std::unexpected(std::move(morlend_try_result_).error());  \
    }                                                                  \
    ::morlend::base::detail::TryValue(std::move(morlend_try_result_)); \
  })
