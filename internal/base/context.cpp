#include "internal/base/context.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>

#include "absl/time/clock.h"

namespace morlend::base {

namespace {

int64_t monoNowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// `d` in nanoseconds, kept within a quarter of int64's range so that adding
// it to a monotonic reading cannot overflow.
int64_t saturatedNanos(absl::Duration d) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 4;
  if (d >= absl::Nanoseconds(kLimit)) return kLimit;
  if (d <= absl::Nanoseconds(-kLimit)) return -kLimit;
  return absl::ToInt64Nanoseconds(d);
}

enum Reason : int { kLive = 0, kCanceledReason = 1, kDeadlineReason = 2 };

}  // namespace

namespace detail {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::optional<int64_t> deadline_mono;  // this context's own deadline
  std::atomic<int> reason{kLive};

  std::mutex mu;  // guards creation of the descriptors below
  int epoll_fd = -1;
  int event_fd = -1;
  int timer_fd = -1;

  ~ContextState() {
    for (int fd : {epoll_fd, event_fd, timer_fd}) {
      if (fd >= 0) close(fd);
    }
  }

  // The reason this context is done, evaluating its deadline and its
  // ancestors lazily; kLive while it is not.
  int Reason() {
    int r = reason.load(std::memory_order_acquire);
    if (r != kLive) return r;
    if (deadline_mono && monoNowNanos() >= *deadline_mono) {
      int expected = kLive;
      reason.compare_exchange_strong(expected, kDeadlineReason);
      return reason.load();
    }
    if (parent) return parent->Reason();
    return kLive;
  }

  void Cancel() {
    int r = kCanceledReason;
    if (parent) {
      if (int pr = parent->Reason(); pr != kLive) r = pr;
    }
    if (r == kCanceledReason && deadline_mono && monoNowNanos() >= *deadline_mono) {
      r = kDeadlineReason;
    }
    int expected = kLive;
    if (!reason.compare_exchange_strong(expected, r)) return;
    std::lock_guard lock(mu);
    Signal();
  }

  // Makes event_fd readable; the caller holds mu or runs in a signal handler
  // with event_fd already created.
  void Signal() const {
    if (event_fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(event_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  int Fd() {
    std::lock_guard lock(mu);
    if (epoll_fd >= 0) return epoll_fd;
    const int parent_fd = parent ? parent->Fd() : -1;
    if (parent && parent_fd < 0) return -1;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int tm = -1;
    if (deadline_mono) tm = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const auto fail = [&] {
      for (int fd : {ep, ev, tm}) {
        if (fd >= 0) close(fd);
      }
      return -1;
    };
    if (ep < 0 || ev < 0 || (deadline_mono && tm < 0)) return fail();
    const auto add = [&](int fd) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
    };
    if (!add(ev)) return fail();
    if (deadline_mono) {
      itimerspec spec{};
      // A zero it_value would disarm the timer rather than fire it.
      const int64_t at = *deadline_mono > 0 ? *deadline_mono : 1;
      spec.it_value.tv_sec = at / 1000000000;
      spec.it_value.tv_nsec = at % 1000000000;
      if (timerfd_settime(tm, TFD_TIMER_ABSTIME, &spec, nullptr) != 0 || !add(tm)) return fail();
    }
    if (parent_fd >= 0 && !add(parent_fd)) return fail();
    epoll_fd = ep;
    event_fd = ev;
    timer_fd = tm;
    if (reason.load() != kLive) Signal();
    return epoll_fd;
  }
};

}  // namespace detail

namespace {

std::optional<Error> reasonError(int r) {
  if (r == kCanceledReason) return ErrCanceled;
  if (r == kDeadlineReason) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::shared_ptr<detail::ContextState> newState(const std::shared_ptr<detail::ContextState>& parent,
                                               std::optional<int64_t> deadline_mono) {
  auto state = std::make_shared<detail::ContextState>();
  state->parent = parent;
  state->deadline_mono = deadline_mono;
  return state;
}

}  // namespace

absl::Duration MonotonicNow() { return absl::Nanoseconds(monoNowNanos()); }

Context::Context() = default;

bool Context::Done() const { return state_ && state_->Reason() != kLive; }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return reasonError(state_->Reason());
}

std::optional<absl::Duration> Context::Remaining() const {
  std::optional<int64_t> earliest;
  for (auto* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline_mono && (!earliest || *s->deadline_mono < *earliest)) {
      earliest = s->deadline_mono;
    }
  }
  if (!earliest) return std::nullopt;
  return absl::Nanoseconds(*earliest - monoNowNanos());
}

std::optional<absl::Time> Context::Deadline() const {
  auto left = Remaining();
  if (!left) return std::nullopt;
  return absl::Now() + *left;
}

int Context::Fd() const { return state_ ? state_->Fd() : -1; }

CancelScope::CancelScope(const Context& parent) : ctx_(newState(parent.state_, std::nullopt)) {}

// A wall-clock instant becomes a monotonic one once, here; from then on a
// step of the wall clock does not move the deadline.
CancelScope::CancelScope(const Context& parent, absl::Time deadline)
    : ctx_(newState(parent.state_, monoNowNanos() + saturatedNanos(deadline - absl::Now()))) {}

CancelScope::CancelScope(const Context& parent, absl::Duration timeout)
    : ctx_(newState(parent.state_, monoNowNanos() + saturatedNanos(timeout))) {}

CancelScope::~CancelScope() { Cancel(); }

void CancelScope::Cancel() { ctx_.state_->Cancel(); }

CancelScope WithCancel(const Context& parent) { return CancelScope(parent); }

CancelScope WithDeadline(const Context& parent, absl::Time deadline) {
  return CancelScope(parent, deadline);
}

CancelScope WithTimeout(const Context& parent, absl::Duration timeout) {
  return CancelScope(parent, timeout);
}

namespace {

// Waits on up to two descriptors for at most `slice`; returns poll's result.
int pollFor(pollfd* fds, nfds_t n, absl::Duration slice) {
  if (slice < absl::ZeroDuration()) slice = absl::ZeroDuration();
  const timespec ts = absl::ToTimespec(slice);
  int r;
  do {
    r = ppoll(fds, n, &ts, nullptr);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

Result<short> WaitFd(const Context& ctx, int fd, short events,
                     std::optional<absl::Duration> timeout) {
  // The end is kept on the monotonic clock: a step of the wall clock must
  // neither stretch the wait nor cut it short.
  const absl::Duration end = timeout ? MonotonicNow() + *timeout : absl::InfiniteDuration();
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int ctx_fd = ctx.Fd();
    absl::Duration slice = end - MonotonicNow();
    if (slice <= absl::ZeroDuration() && timeout) return short{0};
    if (auto left = ctx.Remaining(); left && *left < slice) slice = *left;
    // Without a descriptor for the context, look at it again often.
    if (ctx_fd < 0 && slice > absl::Milliseconds(100)) slice = absl::Milliseconds(100);
    if (slice == absl::InfiniteDuration()) slice = absl::Hours(1);
    pollfd fds[2] = {{fd, events, 0}, {ctx_fd, POLLIN, 0}};
    const int r = pollFor(fds, 2, slice);
    if (r < 0) return Fail(SyscallError("poll", errno));
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

Result<void> Sleep(const Context& ctx, absl::Duration d) {
  TRY(WaitFd(ctx, -1, 0, d));
  return {};
}

// Signal handling. The handler may only touch async-signal-safe state: the
// state pointer it cancels is published before the handler is installed and
// withdrawn after the default disposition is back.
namespace {

std::atomic<detail::ContextState*> g_signal_state{nullptr};
std::atomic<int> g_signal_number{0};
struct sigaction g_old_int, g_old_term;

void onSignal(int sig) {
  detail::ContextState* state = g_signal_state.load();
  if (state == nullptr) return;
  int expected = 0;
  if (!g_signal_number.compare_exchange_strong(expected, sig)) return;
  int live = kLive;
  if (state->reason.compare_exchange_strong(live, kCanceledReason)) state->Signal();
}

}  // namespace

SignalScope::SignalScope(const Context& parent) : ctx_(newState(parent.state_, std::nullopt)) {
  (void)ctx_.Fd();  // the handler needs the event descriptor to exist already
  g_signal_number.store(0);
  g_signal_state.store(ctx_.state_.get());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

SignalScope::~SignalScope() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  g_signal_state.store(nullptr);
  ctx_.state_->Cancel();
}

int SignalScope::signal() const { return g_signal_number.load(); }

}  // namespace morlend::base
