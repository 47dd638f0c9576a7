// The only way the agent starts another program.
//
// A caller names the program by absolute path; anything not on the fixed
// allow-list is refused before a process exists. The program runs without a
// shell, with standard input from /dev/null, a minimal fixed environment
// unless the caller supplies one (an empty list stays empty), in "/" unless
// the caller names a directory, under a time-out, and with each output
// stream captured up to 8 MiB (the rest is read and dropped, so the child
// never blocks on a full pipe).
//
// When the context ends (time-out or the caller cancelling) the child, and
// only the child, is killed with SIGKILL. From the moment the context ends or
// the child exits, whichever comes first, the call waits at most 10 seconds
// for the child to exit and for its streams to close (a process it started
// may hold them); then it closes them and returns. A child that exited with
// status 0 but whose streams had to be closed that way counts as failed.
//
// No thread is used; every wait polls the pipes, a pidfd and the context
// together, and the child is always reaped before the call returns. Output
// is read at most once per 64 KiB or per 50 ms (a child writing line by
// line does not wake the caller for every line); the child's exit and the
// context are seen at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace morlend::run {

// An absolute path to a program.
using Program = std::string;

// The error for a program outside the allow-list; the message adds the
// quoted program: `run: program is not in the allowlist: "/bin/sh"`.
inline const base::Error ErrNotAllowed = base::NewSentinel("run: program is not in the allowlist");

// The most bytes kept of each output stream.
inline constexpr size_t kCaptureLimit = size_t{8} << 20;
// The time-out used when a caller gives 0 or less.
inline constexpr absl::Duration kDefaultTimeout = absl::Seconds(120);
// How long streams (and an exiting child) are awaited once the context
// ended or the child exited.
inline constexpr absl::Duration kStreamGrace = absl::Seconds(10);

// The outcome of one run.
struct Execution {
  std::string stdout_text;  // at most kCaptureLimit bytes
  std::string stderr_text;  // at most kCaptureLimit bytes
  // 0..255 when the program exited by itself; -1 when a signal ended it or
  // it never started.
  int64_t exit_code = -1;
  // From just before the start until the run was over.
  absl::Duration duration;
};

// What CommandWith returns: `result` is absent only when the program is not
// allowed; `error` is absent only when the program exited with status 0 and
// its streams closed in time. Callers use the captured output in their own
// messages even when the run failed, which is why this is not a Result.
struct Outcome {
  std::optional<Execution> result;
  std::optional<base::Error> error;
};

// Runs `program` with `args` (argv[0] is the program's path). `timeout` 0 or
// less means kDefaultTimeout; no `env` means exactly
// "PATH=/usr/sbin:/usr/bin:/sbin:/bin" and "LC_ALL=C.UTF-8" (the agent's own
// environment is never passed on); an empty `dir` means "/".
// Errors:
//   `run: program is not in the allowlist: "P"` (Is ErrNotAllowed), no result;
//   "run: P timed out after 2m0s: context deadline exceeded" (or "context
//     canceled"), wrapping the context's error, when the context ended and
//     the program did not exit with status 0;
//   "run: P: exit status N", "run: P: signal: killed", "run: P: exec P: no
//     such file or directory", ... otherwise.
[[nodiscard]] Outcome CommandWith(const base::Context& ctx, absl::Duration timeout,
                                  const std::optional<std::vector<std::string>>& env,
                                  std::string_view dir, const Program& program,
                                  const std::vector<std::string>& args);

// CommandWith with the default time-out, environment and directory.
[[nodiscard]] Outcome Command(const base::Context& ctx, const Program& program,
                              const std::vector<std::string>& args);

// The programs this build may start, and no others (in no particular order).
[[nodiscard]] std::vector<Program> Allowlist();

// The capture buffer of one stream: keeps the first `limit` bytes and
// silently drops the rest, so Write always takes everything.
class LimitedWriter {
 public:
  explicit LimitedWriter(size_t limit = kCaptureLimit) : limit_(limit) {}
  // Keeps what fits; always reports all of `data` as written.
  size_t Write(std::string_view data);
  [[nodiscard]] const std::string& buf() const { return buf_; }
  [[nodiscard]] std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
  size_t limit_;
};

namespace detail {
// CommandWith against the given allow-list instead of the fixed one, so
// tests can run their own programs through exactly the same path.
[[nodiscard]] Outcome CommandAllowing(const std::vector<Program>& allowlist,
                                      const base::Context& ctx, absl::Duration timeout,
                                      const std::optional<std::vector<std::string>>& env,
                                      std::string_view dir, const Program& program,
                                      const std::vector<std::string>& args);
}  // namespace detail

}  // namespace morlend::run
