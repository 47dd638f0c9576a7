// Small file helpers shared by every package.
#pragma once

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

}  // namespace morlend::base
