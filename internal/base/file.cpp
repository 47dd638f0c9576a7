#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "absl/time/clock.h"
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

namespace {

// The directory part of `path` as written: "." when there is no separator,
// "/" for a file in the root.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempPrefix = ".morlend-";

// Whether `name` is one WriteFileAtomic gives its temporary files.
bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::mt19937_64 seededGenerator() {
  try {
    return std::mt19937_64(std::random_device{}());
  } catch (...) {
    // No entropy source: the names need only differ, and O_EXCL keeps
    // them from colliding anyway.
    return std::mt19937_64(static_cast<uint64_t>(getpid()) ^
                           static_cast<uint64_t>(absl::ToUnixNanos(absl::Now())));
  }
}

uint64_t randomNumber() {
  thread_local std::mt19937_64 gen = seededGenerator();
  return gen() % 4294967296u;
}

// Closes (when still open) and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  int Close() {
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // The file was renamed away; nothing left to remove.
  void Renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  while (fd < 0) {
    tmp =
        (dir == "/" ? "/" : dir + "/") + std::string(kTempPrefix) + std::to_string(randomNumber());
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      return Failf("agent: creating a temporary file in %s: %w", dir,
                   PathError("open", tmp, errno));
    }
  }
  TempFile file(fd, tmp);
  if (fchmod(fd, mode) != 0) {
    return Failf("agent: setting permissions on %s: %w", path, PathError("chmod", tmp, errno));
  }
  if (auto w = WriteAll(fd, content, tmp); !w) {
    return Failf("agent: writing %s: %w", path, w.error());
  }
  if (fsync(fd) != 0) {
    return Failf("agent: syncing %s: %w", path, PathError("sync", tmp, errno));
  }
  if (const int err = file.Close(); err != 0) {
    return Failf("agent: closing %s: %w", path, PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Failf("agent: renaming into place at %s: %w", path,
                 PathError("rename", tmp + " " + path, errno));
  }
  file.Renamed();
  return SyncDir(dir);
}

Result<void> SyncDir(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (!fd) return Failf("agent: opening %s to sync: %w", dir, fd.error());
  // The descriptor closes on return; an error from closing is of no use here.
  if (fsync(fd->get()) != 0) {
    return Failf("agent: syncing %s: %w", dir, PathError("sync", dir, errno));
  }
  return {};
}

StaleTemporaries RemoveStaleTemporaries(const std::string& dir) {
  StaleTemporaries out;
  auto fd = Open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (!fd) {
    if (!Is(fd.error(), ErrNotExist)) {
      out.error = Errorf("agent: listing %s: %w", dir, fd.error());
    }
    return out;
  }
  // The stream owns a duplicate, so that the descriptor above closes once.
  const int list_fd = fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    if (list_fd >= 0) close(list_fd);
    out.error = Errorf("agent: listing %s: %w", dir, PathError("open", dir, err));
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (isTempName(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    // Only regular files: whatever else bears the name is not ours.
    if (fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (unlinkat(fd->get(), name.c_str(), 0) == 0) {
      out.removed.push_back(name);
    } else if (errno != ENOENT && !out.error) {
      out.error = Errorf("agent: removing a stale temporary file: %w",
                         PathError("unlink", dir + "/" + name, errno));
    }
  }
  return out;
}

// mkdir -p with `mode` for every directory it creates, whatever the umask.
Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(dir)) TRY(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  if (::chmod(dir.c_str(), mode) != 0) return Fail(PathError("chmod", dir, errno));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace morlend::base
