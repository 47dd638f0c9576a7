/*
 * Tests contexts through their public calls: Done, Err, Remaining, Fd, Sleep, WaitFd and
 * SignalScope. Most cases build chains of scopes from a background context and poll the context
 * descriptor with a zero or bounded timeout, so a broken context fails the test instead of hanging
 * it. Scopes cancel themselves and release their descriptors when their block ends, and one case
 * counts open descriptors to check this. Signal handling runs in a forked child, and its exit
 * status tells the parent which step failed.
 */
#include "internal/base/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "absl/time/clock.h"

namespace morlend::base {
namespace {

// A timeout of 0 only looks, so this checks that the descriptor is not ready yet without waiting.
bool readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Fd(), -1);
}

TEST(Context, CancelReachesChildrenAndTheirDescriptors) {
  Context bg;
  auto parent = WithCancel(bg);
  auto child = WithCancel(parent.context());
  auto grandchild = WithTimeout(child.context(), absl::Hours(1));
  // This creates the descriptors of every ancestor too, because each child adds its parent's epoll
  // descriptor to its own.
  const int fd = grandchild.context().Fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  EXPECT_FALSE(grandchild.context().Done());

  parent.Cancel();
  // The parent's cancellation reaches this descriptor through two levels of nested epoll, with no
  // call on the grandchild.
  EXPECT_TRUE(readable(fd, 1000));
  EXPECT_TRUE(child.context().Done());
  ASSERT_TRUE(grandchild.context().Err().has_value());
  // The grandchild's own hour has not passed, so it takes its reason from the parent lazily, and
  // that reason is a cancellation.
  EXPECT_TRUE(Is(*grandchild.context().Err(), ErrCanceled));
  // Cancelling a child leaves the parent alone.
  auto other = WithCancel(bg);
  auto sub = WithCancel(other.context());
  sub.Cancel();
  EXPECT_FALSE(other.context().Done());
}

TEST(Context, DeadlineExpiresAndWinsOverLaterCancel) {
  Context bg;
  auto scope = WithTimeout(bg, absl::Milliseconds(30));
  ASSERT_TRUE(scope.context().Remaining().has_value());
  EXPECT_LE(*scope.context().Remaining(), absl::Milliseconds(30));
  // The timerfd fires after about 30 ms; the 2000 ms bound only stops a failure from hanging.
  EXPECT_TRUE(readable(scope.context().Fd(), 2000));
  ASSERT_TRUE(scope.context().Err().has_value());
  EXPECT_TRUE(Is(*scope.context().Err(), ErrDeadlineExceeded));
  // The deadline has already been recorded, so Cancel's compare-exchange fails and the reason
  // stays the deadline.
  scope.Cancel();
  EXPECT_TRUE(Is(*scope.context().Err(), ErrDeadlineExceeded));

  // A child inherits the earlier deadline of its parent.
  auto outer = WithTimeout(bg, absl::Milliseconds(20));
  auto inner = WithTimeout(outer.context(), absl::Hours(1));
  EXPECT_LE(*inner.context().Remaining(), absl::Milliseconds(20));
  // This ends after about 20 ms, because WaitFd cuts each slice to Remaining(), which takes the
  // earliest deadline in the chain.
  auto slept = Sleep(inner.context(), absl::Hours(1));
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded));
}

// Deadlines at the ends of time neither overflow the monotonic arithmetic
// nor turn into their opposite.
TEST(Context, UnboundedDeadlines) {
  Context bg;
  auto never = WithTimeout(bg, absl::InfiniteDuration());
  auto never_at = WithDeadline(bg, absl::InfiniteFuture());
  for (const CancelScope* s : {&never, &never_at}) {
    EXPECT_FALSE(s->context().Done());
    ASSERT_TRUE(s->context().Remaining().has_value());
    // An infinite deadline saturates at a quarter of int64's range in nanoseconds, about 73 years,
    // so Remaining still has a value and it exceeds 50 years.
    EXPECT_GT(*s->context().Remaining(), absl::Hours(24 * 365 * 50));
    EXPECT_GE(s->context().Fd(), 0);
    EXPECT_FALSE(readable(s->context().Fd()));
  }
  // These saturate at minus that limit, which is already behind the monotonic clock. Fd arms the
  // timer for instant 1, which fires at once.
  auto past = WithDeadline(bg, absl::InfinitePast());
  auto negative = WithTimeout(bg, -absl::InfiniteDuration());
  for (const CancelScope* s : {&past, &negative}) {
    ASSERT_TRUE(s->context().Err().has_value());
    EXPECT_TRUE(Is(*s->context().Err(), ErrDeadlineExceeded));
    EXPECT_TRUE(readable(s->context().Fd(), 1000));
  }
}

TEST(Context, SleepEndsEarlyOnCancelFromAnotherThread) {
  Context bg;
  auto scope = WithCancel(bg);
  // The thread cancels after 20 ms while Sleep is blocked in ppoll on the context descriptor.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scope.Cancel();
  });
  const absl::Time start = absl::Now();
  auto slept = Sleep(scope.context(), absl::Hours(1));
  canceller.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));
  EXPECT_LT(absl::Now() - start, absl::Minutes(1));

  // A background context has no descriptor, so only the 5 ms timeout ends this sleep, and the
  // sleep succeeds.
  EXPECT_TRUE(Sleep(bg, absl::Milliseconds(5)).has_value());
}

TEST(Context, WaitFdReportsReadinessTimeoutOrCancellation) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Context bg;
  auto scope = WithCancel(bg);
  // With the pipe empty, the timeout yields revents 0 as a value, not as an error.
  auto timed_out = WaitFd(scope.context(), p[0], POLLIN, absl::Milliseconds(10));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(*timed_out, 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  auto ready = WaitFd(scope.context(), p[0], POLLIN);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready & POLLIN);
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  scope.Cancel();
  // WaitFd checks Err before it polls, so it fails even though the pipe is empty.
  auto cancelled = WaitFd(scope.context(), p[0], POLLIN);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
  close(p[0]);
  close(p[1]);
}

TEST(Context, DescriptorsAreReleasedWithTheContext) {
  auto count_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = count_fds();
  {
    Context bg;
    // Each pair opens five descriptors. Any pair that kept them would make the count after the
    // block grow.
    for (int i = 0; i < 300; ++i) {
      auto a = WithCancel(bg);
      auto b = WithTimeout(a.context(), absl::Seconds(5));
      ASSERT_GE(b.context().Fd(), 0);
    }
  }
  EXPECT_EQ(count_fds(), before);
}

// Signal handling runs in a child process so the test runner's own
// dispositions stay untouched.
TEST(SignalScope, TermCancelsThenDefaultHandlingReturns) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Context bg;
    {
      SignalScope scope(bg);
      kill(getpid(), SIGTERM);
      // Exit codes 10 to 13 name the step that failed. Death by SIGINT means every step passed.
      if (!readable(scope.context().Fd(), 2000)) _exit(10);
      if (!scope.context().Err() || !Is(*scope.context().Err(), ErrCanceled)) _exit(11);
      if (scope.signal() != SIGTERM) _exit(12);
      // The handler's compare-exchange on the signal number fails for this second signal, so the
      // handler returns and the process lives.
      kill(getpid(), SIGINT);  // a second signal is absorbed while the scope lives
    }
    // The destructor restored SIG_DFL, so this signal kills the child before it reaches _exit(13).
    kill(getpid(), SIGINT);  // default handling again: the process dies
    _exit(13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace morlend::base
