#include "internal/base/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/format.h"

namespace morlend::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::string> ReadAll(int fd, std::string_view name, size_t limit) {
  std::string data;
  char buf[65536];
  while (true) {
    const size_t want = std::min(sizeof buf, limit + 1 - data.size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return Failf("read %s: file is larger than %d bytes", name, limit);
  }
  return data;
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Fail(PathError("write", name, EIO));
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Fail(PathError("write", name, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // Without blocking: opening a FIFO would wait for a writer for ever.
  const UniqueFd fd = TRY(Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", path);
  return ReadAll(fd.get(), path, limit);
}

ConfinedDir::ConfinedDir(std::string path) : path_(std::move(path)) {
  auto fd = base::Open(path_, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd) {
    fd_ = std::move(*fd);
  } else {
    const Errno* err = As<Errno>(fd.error());
    open_errno_ = err != nullptr ? err->value : EBADF;
  }
}

Result<UniqueFd> ConfinedDir::Open(const std::string& rel, int flags) const {
  const std::string name = path_ + "/" + rel;
  if (!fd_.valid()) return Fail(PathError("open", name, open_errno_));
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return Fail(PathError("open", name, errno));
  return UniqueFd(fd);
}

Result<std::string> ConfinedDir::Read(const std::string& rel, size_t limit) const {
  const UniqueFd fd = TRY(Open(rel, O_RDONLY));
  return ReadAll(fd.get(), path_ + "/" + rel, limit);
}

}  // namespace morlend::base
