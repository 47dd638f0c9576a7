// File and descriptor helpers shared by every package: whole-file reads,
// opening and writing that survive signals and short writes, reads
// confined below a directory, directory creation and listing, and the one
// way files are replaced (whole, atomically and durably, so that a crash or
// a power cut leaves either the old content or the new). Before writing a
// read or write loop, look here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace morlend::base {

// Reads the whole file. Errors are PathError("open"/"read", path, errno), so
// Is(err, ErrNotExist) tells a missing file. When the file holds more than
// `limit` bytes the result fails with "read PATH: file is larger than N
// bytes" (no errno), after reading at most limit + 1 bytes. A directory
// fails with "read PATH: is a directory", anything else that is not a
// regular file (a FIFO, a device) with "read PATH: not a regular file",
// without blocking.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           size_t limit = size_t{64} << 20);

// A descriptor closed on destruction; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` with open(2)'s `flags` and `mode`, retrying when a signal
// interrupts the call. Errors are PathError("open", path, errno).
[[nodiscard]] Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// Reads `fd` to its end, retrying after signals. Errors are
// PathError("read", name, errno), and "read NAME: file is larger than N
// bytes" (no errno) when more than `limit` bytes come, after reading at most
// limit + 1.
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view name, size_t limit);

// Writes all of `data` to `fd`, retrying after signals and short writes and
// waiting while a non-blocking descriptor is full. Errors are
// PathError("write", name, errno); a write that takes nothing reads as EIO.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view data, std::string_view name);

// A directory that every open stays below: paths are resolved beneath it
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so neither "..",
// an absolute symbolic link nor a /proc magic link leads out of it.
class ConfinedDir {
 public:
  // Opens `path`; when that fails, every later open fails with its error.
  explicit ConfinedDir(std::string path);

  [[nodiscard]] const std::string& path() const { return path_; }

  // Opens `rel` (a relative path) beneath the directory with `flags` (plus
  // O_CLOEXEC and O_NOCTTY), retrying after EINTR and EAGAIN. Errors are
  // PathError("open", PATH/REL, errno).
  [[nodiscard]] Result<UniqueFd> Open(const std::string& rel, int flags) const;

  // The whole content of `rel`, read as ReadAll does with `limit`.
  [[nodiscard]] Result<std::string> Read(const std::string& rel, size_t limit) const;

 private:
  std::string path_;
  UniqueFd fd_;
  int open_errno_ = 0;  // why fd_ is empty
};

// Replaces `path` with `content`, atomically and durably: a new temporary
// file ".morlend-<random>" beside it (created exclusively), given exactly
// `mode` whatever the umask, written, fsynced, closed and renamed over the
// target, then the directory fsynced. The temporary file is removed on
// every failure. Until the rename the target is untouched; if only the
// final directory sync fails, the new content is in place but the error is
// still returned. The directory is never created here. The messages begin
// with "agent: " as they always have, whichever program writes: logs and
// callers match on them.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                                           mode_t mode);

// Flushes the directory `dir` to stable storage. Errors: "agent: opening
// DIR to sync: CAUSE", "agent: syncing DIR: CAUSE".
[[nodiscard]] Result<void> SyncDir(const std::string& dir);

// What RemoveStaleTemporaries did. Not a Result: the files it removed are
// worth logging even when another one could not be removed.
struct StaleTemporaries {
  std::vector<std::string> removed;  // names, in the order they were found
  std::optional<Error> error;        // the first failure, if any
};

// Removes the temporary files that WriteFileAtomic leaves in `dir` when the
// process dies between creating and renaming one: regular files named
// ".morlend-" and decimal digits, nothing else. Only for a directory no
// other process is writing into at the time (a program's own, at start). A
// missing directory has none.
[[nodiscard]] StaleTemporaries RemoveStaleTemporaries(const std::string& dir);

// mkdir -p: creates `dir` and its missing parents, each with exactly
// `mode` whatever the umask. An existing directory (made meanwhile by
// someone else too) is success and keeps its mode. Errors are
// PathError("mkdir", DIR, errno) (ENOTDIR when something other than a
// directory has the name) and PathError("chmod", DIR, errno).
[[nodiscard]] Result<void> MkdirAll(const std::string& dir, mode_t mode);

// One name in a directory, and whether it is a directory itself (a
// symbolic link is not, wherever it points).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir` in ascending byte order of their names, without "."
// and "..". Errors are PathError("open"/"readdir", dir, errno), so
// Is(err, ErrNotExist) tells a missing directory.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& dir);

}  // namespace morlend::base
