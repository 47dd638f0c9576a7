// File and descriptor helpers shared by every package: whole-file reads,
// opening and writing that survive signals and short writes, and reads
// confined below a directory. Before writing a read or write loop, look
// here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace morlend::base
