#include "internal/run/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "absl/strings/ascii.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"

namespace morlend::run {
namespace {

const std::vector<Program>& fixedAllowlist() {
  static const std::vector<Program> list = {
      "/usr/bin/apt-get", "/usr/bin/unattended-upgrade", "/usr/sbin/needrestart",
      "/usr/bin/pro",     "/usr/sbin/shutdown",          "/usr/bin/cloud-init",
  };
  return list;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdKill(int pidfd) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// The text of a death by signal: "signal: killed", "signal: terminated".
std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr) return base::Sprintf("signal: %d", sig);
  return "signal: " + absl::AsciiStrToLower(descr);
}

// The kernel's struct sigaction, so the child can reset every signal,
// including the two that glibc reserves for itself and hides from
// sigaction().
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// What the child reports through its error pipe when it cannot exec.
struct StartFailure {
  int stage;  // 0: chdir, 1: exec, 2: dup2
  int errnum;
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(int in, int out, int err, int report, const char* dir, const char* path,
                            char* const* argv, char* const* envp) {
  // Signals are all blocked (the parent forked with a full mask); set every
  // disposition to the default before unblocking any.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction sa{};
    sa.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(uint64_t));
  }
  StartFailure failure{2, 0};
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    failure.errnum = errno;
  } else {
    // Descriptors another thread or library opened without O_CLOEXEC must
    // not reach the program either; marking them keeps `report` usable
    // until exec succeeds.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != report) close(fd);
      }
    }
    if (chdir(dir) != 0) {
      failure = {0, errno};
    } else {
      uint64_t none = 0;
      syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
      execve(path, argv, envp);
      failure = {1, errno};
    }
  }
  ssize_t ignored = write(report, &failure, sizeof(failure));
  (void)ignored;
  _exit(127);
}

// Moves `fd` above the standard descriptors, so the child's dup2 onto 0..2
// never meets itself (dup2 of a descriptor onto itself keeps O_CLOEXEC).
base::Result<base::UniqueFd> aboveStd(base::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Fail(base::SyscallError("fcntl", errno));
  return base::UniqueFd(moved);
}

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SyscallError("pipe", errno));
  base::UniqueFd r(fds[0]), w(fds[1]);
  return Pipe{TRY(aboveStd(std::move(r))), TRY(aboveStd(std::move(w)))};
}

// The reader wakes for output at most once per kReadBatch bytes or per
// kReadPause: after a wake that read n bytes, the pipes are left alone for
// kReadPause * (1 - n / kReadBatch). A child that writes line by line thus
// costs about twenty wakes a second, not one per line. A steady writer,
// whatever its rate, gets less than kReadBatch ahead of the reader, so it
// never finds the pipe (64 KiB at least) full; a burst after a quiet spell
// may wait for the reader, at most kReadPause.
constexpr size_t kReadBatch = size_t{64} << 10;
constexpr absl::Duration kReadPause = absl::Milliseconds(50);
// The most read from one stream at one wake, so that a fast writer cannot
// keep the loop from looking at the child and the context.
constexpr size_t kMaxReadPerWake = size_t{1} << 20;

struct Drained {
  size_t bytes = 0;
  bool open = true;  // false at end of stream or on a read error
};

// Reads what is available on the non-blocking `fd` into `w`.
Drained readAvailable(int fd, LimitedWriter& w) {
  std::array<char, kReadBatch> chunk;
  Drained d;
  while (d.bytes < kMaxReadPerWake) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      w.Write(std::string_view(chunk.data(), static_cast<size_t>(n)));
      d.bytes += static_cast<size_t>(n);
      // A short read emptied the pipe.
      if (static_cast<size_t>(n) < chunk.size()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    d.open = false;
    break;
  }
  return d;
}

// When the pipes may next be read, after a wake at `now` that read `bytes`.
absl::Time nextRead(absl::Time now, size_t bytes) {
  if (bytes >= kReadBatch) return now;
  const double left = 1.0 - static_cast<double>(bytes) / static_cast<double>(kReadBatch);
  return now + kReadPause * left;
}

base::Result<void> setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(base::SyscallError("fcntl", errno));
  }
  return {};
}

// A reading of the monotonic clock, in absl::Time's form so that it works
// with the deadlines below; only differences of two readings mean anything.
// The wall clock would let a step stretch the read pause or the grace.
absl::Time steadyNow() { return absl::UnixEpoch() + base::MonotonicNow(); }

// Milliseconds from now until `t` for poll, rounded up, at least 0.
int pollMillis(absl::Time t) {
  absl::Duration left = t - steadyNow();
  if (left <= absl::ZeroDuration()) return 0;
  int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Where a started child stands while the call waits for it.
struct Wait {
  bool exited = false;       // reaped
  int64_t exit_code = -1;    // 0..255 when it exited by itself
  int signal = 0;            // the signal that ended it, if any
  bool killed = false;       // we sent SIGKILL
  bool streams_cut = false;  // the grace ran out with a stream still open
};

void reap(int pidfd, Wait& w, int options) {
  siginfo_t info{};
  for (;;) {
    int rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return;  // ECHILD cannot happen for our own child; nothing to reap
  }
  if (info.si_pid == 0) return;  // WNOHANG and still running
  w.exited = true;
  if (info.si_code == CLD_EXITED) {
    w.exit_code = info.si_status;
  } else {
    w.signal = info.si_status;
  }
}

// A started child: its pid, a pidfd for it, and our (non-blocking) ends of
// its output pipes.
struct Child {
  pid_t pid = -1;
  base::UniqueFd pidfd;
  base::UniqueFd out;
  base::UniqueFd err;
};

// What to start and how.
struct Launch {
  const Program& program;
  const std::vector<std::string>& args;
  const std::optional<std::vector<std::string>>& env;
  std::string_view dir;
};

// Starts the program with standard input from /dev/null and its output on
// two pipes. The error is the cause alone ("exec P: no such file or
// directory", "fork: ..."); when it fails no child is left running or
// unreaped.
base::Result<Child> startChild(const Launch& launch) {
  // The child's argument vector and environment, as C strings.
  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  static const std::vector<std::string> kDefaultEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                       "LC_ALL=C.UTF-8"};
  const std::vector<std::string>& envs = launch.env ? *launch.env : kDefaultEnv;
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string workdir = launch.dir.empty() ? std::string("/") : std::string(launch.dir);

  auto devnull_fd = aboveStd(base::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devnull_fd || !devnull_fd->valid()) {
    return base::Fail(base::PathError("open", "/dev/null", devnull_fd ? errno : EBADF));
  }
  base::UniqueFd devnull = std::move(*devnull_fd);
  Pipe out_pipe = TRY(makePipe());
  Pipe err_pipe = TRY(makePipe());
  Pipe report_pipe = TRY(makePipe());
  // Only our ends: the child's ends are descriptions of their own.
  TRY(setNonBlocking(out_pipe.read.get()));
  TRY(setNonBlocking(err_pipe.read.get()));

  // Fork with every signal blocked, so no handler of ours runs in the child
  // before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    execChild(devnull.get(), out_pipe.write.get(), err_pipe.write.get(), report_pipe.write.get(),
              workdir.c_str(), launch.program.c_str(), argv.data(), envp.data());
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Fail(base::SyscallError("fork", fork_errno));
  devnull.Reset();
  out_pipe.write.Reset();
  err_pipe.write.Reset();
  report_pipe.write.Reset();

  // The report pipe closes on a successful exec, or carries why it failed.
  StartFailure failure{};
  ssize_t got;
  do {
    got = read(report_pipe.read.get(), &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case 0:
        return base::Fail(base::PathError("chdir", workdir, failure.errnum));
      case 1:
        return base::Fail(base::PathError("exec", launch.program, failure.errnum));
      default:
        return base::Fail(base::SyscallError("dup2", failure.errnum));
    }
  }

  base::UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) {
    // Without a pidfd we cannot wait alongside the context; do not leave
    // the child running or unreaped.
    int e = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::SyscallError("pidfd_open", e));
  }
  return Child{pid, std::move(pidfd), std::move(out_pipe.read), std::move(err_pipe.read)};
}

// How a supervised child ended, and what it wrote.
struct Supervision {
  Wait wait;
  std::string stdout_text;
  std::string stderr_text;
};

// Reads the child's output until it has exited and both streams are closed,
// killing it when `ctx` ends; from the exit or the kill on, waits at most
// kStreamGrace. The child is always reaped and the streams closed on return.
Supervision supervise(const base::Context& ctx, Child& child) {
  Wait w;
  LimitedWriter out_w, err_w;
  bool out_open = true, err_open = true;
  std::optional<absl::Time> grace_end;
  absl::Time read_at = absl::InfinitePast();  // the pipes are polled from then on
  for (;;) {
    if (!w.exited && !w.killed && ctx.Done()) {
      pidfdKill(child.pidfd.get());
      w.killed = true;
      if (!grace_end) grace_end = steadyNow() + kStreamGrace;
    }
    if (w.exited && !out_open && !err_open) break;
    if (grace_end && steadyNow() >= *grace_end) {
      w.streams_cut = out_open || err_open;
      break;
    }

    // Once the child is gone or killed, what is left is read at once.
    const bool pausing = !w.exited && !w.killed && steadyNow() < read_at;
    std::array<pollfd, 4> fds{};
    fds[0] = {out_open && !pausing ? child.out.get() : -1, POLLIN, 0};
    fds[1] = {err_open && !pausing ? child.err.get() : -1, POLLIN, 0};
    fds[2] = {w.exited ? -1 : child.pidfd.get(), POLLIN, 0};
    // Once the child is dead or killed the context no longer matters.
    fds[3] = {(w.exited || w.killed) ? -1 : ctx.Fd(), POLLIN, 0};
    int wait_ms = -1;
    if (grace_end) wait_ms = pollMillis(*grace_end);
    if (fds[3].fd < 0 && !w.exited && !w.killed) {
      // No pollable context descriptor: look at Done() regularly.
      wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    }
    if (pausing) {
      const int pause_ms = pollMillis(read_at);
      wait_ms = wait_ms < 0 ? pause_ms : std::min(wait_ms, pause_ms);
    }
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      // poll cannot fail on valid descriptors short of ENOMEM; give up on
      // the child rather than spin.
      if (!w.exited && !w.killed) {
        pidfdKill(child.pidfd.get());
        w.killed = true;
      }
      w.streams_cut = out_open || err_open;
      break;
    }
    size_t read_now = 0;
    auto drain = [&read_now](const pollfd& p, LimitedWriter& writer, bool& open) {
      if (p.revents == 0) return;
      const Drained d = readAvailable(p.fd, writer);
      read_now += d.bytes;
      open = d.open;
    };
    drain(fds[0], out_w, out_open);
    drain(fds[1], err_w, err_open);
    if (read_now > 0) read_at = nextRead(steadyNow(), read_now);
    if (fds[2].revents != 0) {
      reap(child.pidfd.get(), w, WNOHANG);
      if (w.exited && !grace_end) grace_end = steadyNow() + kStreamGrace;
    }
  }
  child.out.Reset();
  child.err.Reset();
  if (!w.exited) {
    // The grace ran out before the child was gone: kill it (again) and
    // reap it, so no zombie outlives the call.
    pidfdKill(child.pidfd.get());
    w.killed = true;
    reap(child.pidfd.get(), w, 0);
  }
  return Supervision{w, out_w.Take(), err_w.Take()};
}

// The error of a run whose context ended: "run: P timed out after 2m0s:
// context deadline exceeded".
base::Error timedOut(const Program& program, absl::Duration timeout, const base::Context& ctx) {
  return base::Errorf("run: %s timed out after %s: %w", program, base::FormatDuration(timeout),
                      ctx.Err().value_or(base::ErrCanceled));
}

// The error of a finished run, or nothing when it succeeded: status 0 and
// both streams closed in time.
std::optional<base::Error> describe(const Program& program, absl::Duration timeout,
                                    const base::Context& ctx, const Wait& w) {
  if (w.exit_code == 0 && !w.streams_cut) return std::nullopt;
  if (ctx.Done()) return timedOut(program, timeout, ctx);
  if (w.exit_code > 0) return base::Errorf("run: %s: exit status %d", program, w.exit_code);
  if (w.signal != 0) return base::Errorf("run: %s: %s", program, signalText(w.signal));
  return base::Errorf("run: %s: output streams were still open %s after the program ended", program,
                      base::FormatDuration(kStreamGrace));
}

}  // namespace

size_t LimitedWriter::Write(std::string_view data) {
  if (buf_.size() < limit_) {
    size_t room = limit_ - buf_.size();
    buf_.append(data.substr(0, std::min(room, data.size())));
  }
  return data.size();
}

std::vector<Program> Allowlist() { return fixedAllowlist(); }

Outcome Command(const base::Context& ctx, const Program& program,
                const std::vector<std::string>& args) {
  return CommandWith(ctx, absl::ZeroDuration(), std::nullopt, "", program, args);
}

Outcome CommandWith(const base::Context& ctx, absl::Duration timeout,
                    const std::optional<std::vector<std::string>>& env, std::string_view dir,
                    const Program& program, const std::vector<std::string>& args) {
  return detail::CommandAllowing(fixedAllowlist(), ctx, timeout, env, dir, program, args);
}

namespace detail {

Outcome CommandAllowing(const std::vector<Program>& allowlist, const base::Context& parent,
                        absl::Duration timeout, const std::optional<std::vector<std::string>>& env,
                        std::string_view dir, const Program& program,
                        const std::vector<std::string>& args) {
  if (std::find(allowlist.begin(), allowlist.end(), program) == allowlist.end()) {
    return Outcome{std::nullopt, base::Errorf("%w: %q", ErrNotAllowed, program)};
  }
  if (timeout <= absl::ZeroDuration()) timeout = kDefaultTimeout;
  auto scope = base::WithTimeout(parent, timeout);
  const base::Context& ctx = scope.context();

  const absl::Time start = steadyNow();
  Outcome out;
  Execution& res = out.result.emplace();
  if (ctx.Done()) {
    // Nothing started: the caller's context was over before we began.
    res.duration = steadyNow() - start;
    out.error = timedOut(program, timeout, ctx);
    return out;
  }
  auto child = startChild(Launch{program, args, env, dir});
  if (!child) {
    res.duration = steadyNow() - start;
    out.error = base::Errorf("run: %s: %w", program, child.error());
    return out;
  }
  Supervision done = supervise(ctx, *child);
  res.stdout_text = std::move(done.stdout_text);
  res.stderr_text = std::move(done.stderr_text);
  res.exit_code = done.wait.exit_code;
  res.duration = steadyNow() - start;
  out.error = describe(program, timeout, ctx, done.wait);
  return out;
}

}  // namespace detail
}  // namespace morlend::run
