// Cancellation and deadlines for blocking work.
//
// A Context is a cheap, copyable handle. Children derive from a parent
// (WithCancel, WithTimeout, WithDeadline) and are done when the parent is.
// Done contexts report why through Err(): ErrCanceled or
// ErrDeadlineExceeded. Fd() gives a descriptor that becomes readable once the
// context is done, so poll() can wait on a socket, a pipe or a pidfd together
// with cancellation. No thread is involved: deadlines are timerfds and
// children watch their parents through nested epoll descriptors, created on
// the first call to Fd().
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "internal/base/error.h"

namespace morlend::base {

namespace detail {
struct ContextState;
}

// The time on CLOCK_MONOTONIC, from an arbitrary fixed start. Waits and
// elapsed times are measured on it, so that setting or stepping the wall
// clock neither stretches nor cuts them; only instants compared with other
// hosts' times come from absl::Now().
[[nodiscard]] absl::Duration MonotonicNow();

class Context {
 public:
  // A context that is never done.
  Context();

  // True once cancelled, past its deadline, or its parent is done.
  [[nodiscard]] bool Done() const;
  // Why it is done: ErrCanceled or ErrDeadlineExceeded; nullopt while live.
  [[nodiscard]] std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any, as a
  // wall-clock instant for display; it moves with the wall clock. To wait
  // for it, use Remaining(), which is measured on the monotonic clock.
  [[nodiscard]] std::optional<absl::Time> Deadline() const;
  // The time left before the deadline (may be negative); nullopt without one.
  [[nodiscard]] std::optional<absl::Duration> Remaining() const;
  // A descriptor that polls readable once Done(). Owned by the context; do
  // not read from or close it. Returns -1 for a context that can never be
  // done (poll ignores negative descriptors) and if the kernel refused to
  // make one; WaitFd and Sleep then look at Done() every 100 ms.
  [[nodiscard]] int Fd() const;

 private:
  friend class CancelScope;
  friend class SignalScope;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Owns a child context and cancels it when told to or when destroyed.
class CancelScope {
 public:
  CancelScope(const Context& parent);
  // Done at the wall-clock instant `deadline`, measured from now on the
  // monotonic clock.
  CancelScope(const Context& parent, absl::Time deadline);
  // Done once `timeout` has passed on the monotonic clock.
  CancelScope(const Context& parent, absl::Duration timeout);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  [[nodiscard]] const Context& context() const { return ctx_; }
  void Cancel();

 private:
  Context ctx_;
};

// Convenience constructors mirroring the usual names.
[[nodiscard]] CancelScope WithCancel(const Context& parent);
[[nodiscard]] CancelScope WithDeadline(const Context& parent, absl::Time deadline);
[[nodiscard]] CancelScope WithTimeout(const Context& parent, absl::Duration timeout);

// Sleeps for `d` (on the monotonic clock) or until `ctx` is done, whichever
// comes first; returns ctx.Err() in the second case.
[[nodiscard]] Result<void> Sleep(const Context& ctx, absl::Duration d);

// Waits until `fd` polls with any of `events` (POLLIN, POLLOUT, ...), the
// context is done or `timeout` has passed on the monotonic clock. Returns the
// revents seen on `fd` (0 after the timeout), or ctx.Err().
[[nodiscard]] Result<short> WaitFd(const Context& ctx, int fd, short events,
                                   std::optional<absl::Duration> timeout = std::nullopt);

// While alive, SIGINT and SIGTERM cancel its context (the first signal
// only); on destruction the default handling of both is restored. One at a
// time per process.
class SignalScope {
 public:
  explicit SignalScope(const Context& parent);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  [[nodiscard]] const Context& context() const { return ctx_; }
  // The signal that cancelled the context, or 0.
  [[nodiscard]] int signal() const;

 private:
  Context ctx_;
};

}  // namespace morlend::base
