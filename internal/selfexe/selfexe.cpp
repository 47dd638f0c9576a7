/*
 * Finds the program file this process runs and re-executes a replacement of it in place.
 * CurrentProgram takes the path and the device and inode of the running image from /proc/self/exe,
 * and the arguments from /proc/self/cmdline; Observe later stats the path again and compares the
 * identities. SelfUpdate::AtRest ties these together. It logs an unreadable path once and skips a
 * replacement whose exec already failed. Otherwise it blocks SIGINT and SIGTERM, checks the stop
 * context once more and calls reexec, which marks descriptors from 3 up close-on-exec before
 * execve.
 */
#include "internal/selfexe/selfexe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

// The process environment, passed unchanged to the new image.
extern char** environ;

namespace morlend::selfexe {
namespace {

constexpr char kSelfExe[] = "/proc/self/exe";
constexpr char kSelfCmdline[] = "/proc/self/cmdline";
constexpr std::string_view kDeletedMark = " (deleted)";

// readlink neither adds a NUL nor reports truncation. A result that fills the whole PATH_MAX
// buffer may have been cut off, so it is treated as ENAMETOOLONG.
base::Result<std::string> readLink(const char* path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathError("readlink", path, errno));
  if (static_cast<size_t>(n) == buf.size()) {
    return base::Fail(base::PathError("readlink", path, ENAMETOOLONG));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The NUL-separated arguments of /proc/self/cmdline.
base::Result<std::vector<std::string>> ownArguments() {
  // Each NUL ends one argument. A trailing NUL adds no empty argument, because the loop stops once
  // start passes the end: "a\0b\0" gives {"a", "b"}.
  const std::string text = TRY(base::ReadFile(kSelfCmdline, size_t{1} << 20));
  std::vector<std::string> argv;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    argv.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // An empty cmdline is an error, so a ProgramFile built here always has at least one argument.
  if (argv.empty())
    return base::Fail("agent: " + std::string(kSelfCmdline) + " holds no arguments");
  return argv;
}

// The same file means the same device and inode. A rename over the path brings a new inode, while
// rewriting the file in place keeps the old one.
bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// Execs `program`; returns only on failure, with why.
base::Error reexec(const ProgramFile& program) {
  // Descriptors 0 to 2 stay as they are. If marking the rest fails, no exec is tried.
  if (auto marked = CloseOnExecFrom(3); !marked) {
    return base::Errorf("agent: re-executing %s: %w", program.path, marked.error());
  }
  std::vector<char*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(program.path.c_str(), argv.data(), environ);
  return base::PathError("execve", program.path, errno);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Result<ProgramFile> CurrentProgram() {
  struct stat image {};
  // stat follows the link to the running image even if its file was deleted, giving the identity
  // that Observe compares against.
  if (::stat(kSelfExe, &image) != 0) return base::Fail(base::PathError("stat", kSelfExe, errno));
  std::string path = TRY(readLink(kSelfExe));
  // The kernel marks an image whose file is gone; the path the new file
  // will be found at is the one without the mark. A path that really ends
  // in the mark names the running image itself.
  if (path.ends_with(kDeletedMark)) {
    struct stat named {};
    // The mark is dropped unless a file at the marked path is itself the running image. For
    // example, "/usr/bin/agent (deleted)" becomes "/usr/bin/agent".
    if (::stat(path.c_str(), &named) != 0 || !sameFile(named, image.st_dev, image.st_ino)) {
      path.resize(path.size() - kDeletedMark.size());
    }
  }
  return ProgramFile{.path = std::move(path),
                     .dev = image.st_dev,
                     .ino = image.st_ino,
                     .argv = TRY(ownArguments())};
}

base::Result<ProgramFile> ProgramAt(std::string path, std::vector<std::string> argv) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return ProgramFile{
      .path = std::move(path), .dev = st.st_dev, .ino = st.st_ino, .argv = std::move(argv)};
}

Observation Observe(const ProgramFile& program) {
  struct stat st {};
  if (::stat(program.path.c_str(), &st) != 0) {
    return {.change = ProgramChange::kUnknown,
            .error = base::PathError("stat", program.path, errno)};
  }
  // Only the identity decides, so a file rewritten in place still counts as kSame.
  if (sameFile(st, program.dev, program.ino))
    return {.change = ProgramChange::kSame, .error = std::nullopt};
  return {.change = ProgramChange::kReplaced, .error = std::nullopt};
}

base::Result<void> CloseOnExecFrom(int lowest) {
  // The upper bound ~0U covers every descriptor number. ENOSYS (no such call) and EINVAL (flag not
  // known) fall through to the slower path; any other error is returned.
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  if (errno != ENOSYS && errno != EINVAL)
    return base::Fail(base::SyscallError("close_range", errno));
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: one descriptor at a
  // time, as the process lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return base::Fail(base::PathError("open", "/proc/self/fd", errno));
  const int own = ::dirfd(dir);
  std::optional<base::Error> failed;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", any name that is not wholly a number, descriptors below lowest, and the
    // directory's own descriptor.
    if (end == e->d_name || *end != '\0' || fd < lowest || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Skips descriptors that closed meanwhile or are already marked.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    // Carries on after a failure so that as many descriptors as possible get marked, but keeps
    // only the first error.
    if (::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0 && !failed) {
      failed =
          base::SyscallError(base::Sprintf("fcntl F_SETFD %d", static_cast<int64_t>(fd)), errno);
    }
  }
  ::closedir(dir);
  if (failed) return base::Fail(*failed);
  return {};
}

void UnblockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SelfUpdate::AtRest(const base::Context& stop) {
  // A stop already requested means no move, and the stat is skipped.
  if (stop.Done()) return;
  const Observation seen = Observe(program_);
  if (seen.change == ProgramChange::kUnknown) {
    // Logs once per stretch of unknown looks. Any later look that succeeds resets unknown_logged_,
    // so a second disappearance is logged again.
    if (!unknown_logged_ && seen.error) {
      base::log::Warn(
          "the agent's program file cannot be examined; carrying on with the running version",
          {{"path", program_.path}, {"error", *seen.error}});
      unknown_logged_ = true;
    }
    return;
  }
  unknown_logged_ = false;
  if (seen.change == ProgramChange::kSame) return;

  struct stat st {};
  // Stats again because Observe does not return the new identity. If the file vanished between the
  // two stats, the next call decides.
  if (::stat(program_.path.c_str(), &st) != 0) return;  // gone again; the next look tells
  const std::pair<dev_t, ino_t> replacement{st.st_dev, st.st_ino};
  // A replacement whose exec failed is neither retried nor logged again; a different file at the
  // path gets a fresh attempt.
  if (failed_ == replacement) return;

  base::log::Info("the agent's program file was replaced; moving to the new version",
                  {{"path", program_.path}});
  // Blocked here, a stop signal stays pending through the exec; the agent
  // runs on one thread at rest, so no other thread takes it instead.
  const sigset_t stops = stopSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  // A second look at stop, made after the signals are blocked. A stop that came before this point
  // is seen here; one that comes later stays pending through the exec.
  if (stop.Done()) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  const base::Error why = reexec(program_);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  failed_ = replacement;
  base::log::Error("could not start the new version of the agent; carrying on with the running one",
                   {{"path", program_.path}, {"error", why}});
}

}  // namespace morlend::selfexe
