#include "internal/agent/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "absl/time/clock.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::agent {

namespace {

// The directory part of `path` as written: "." when there is no separator,
// "/" for a file in the root.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempPrefix = ".morlend-";

// Whether `name` is one WriteFileAtomic gives its temporary files.
bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::mt19937_64 SeededGenerator() {
  try {
    return std::mt19937_64(std::random_device{}());
  } catch (...) {
    // No entropy source: the names need only differ, and O_EXCL keeps
    // them from colliding anyway.
    return std::mt19937_64(static_cast<uint64_t>(getpid()) ^
                           static_cast<uint64_t>(absl::ToUnixNanos(absl::Now())));
  }
}

uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen = SeededGenerator();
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

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmp;
  int fd = -1;
  while (fd < 0) {
    tmp =
        (dir == "/" ? "/" : dir + "/") + std::string(kTempPrefix) + std::to_string(RandomNumber());
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      return base::Failf("agent: creating a temporary file in %s: %w", dir,
                         base::PathError("open", tmp, errno));
    }
  }
  TempFile file(fd, tmp);
  if (fchmod(fd, mode) != 0) {
    return base::Failf("agent: setting permissions on %s: %w", path,
                       base::PathError("chmod", tmp, errno));
  }
  if (auto w = base::WriteAll(fd, content, tmp); !w) {
    return base::Failf("agent: writing %s: %w", path, w.error());
  }
  if (fsync(fd) != 0) {
    return base::Failf("agent: syncing %s: %w", path, base::PathError("sync", tmp, errno));
  }
  if (const int err = file.Close(); err != 0) {
    return base::Failf("agent: closing %s: %w", path, base::PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Failf("agent: renaming into place at %s: %w", path,
                       base::PathError("rename", tmp + " " + path, errno));
  }
  file.Renamed();
  return SyncDir(dir);
}

base::Result<void> SyncDir(const std::string& dir) {
  auto fd = base::Open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (!fd) return base::Failf("agent: opening %s to sync: %w", dir, fd.error());
  // The descriptor closes on return; an error from closing is of no use here.
  if (fsync(fd->get()) != 0) {
    return base::Failf("agent: syncing %s: %w", dir, base::PathError("sync", dir, errno));
  }
  return {};
}

StaleTemporaries RemoveStaleTemporaries(const std::string& dir) {
  StaleTemporaries out;
  auto fd = base::Open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (!fd) {
    if (!base::Is(fd.error(), base::ErrNotExist)) {
      out.error = base::Errorf("agent: listing %s: %w", dir, fd.error());
    }
    return out;
  }
  // The stream owns a duplicate, so that the descriptor above closes once.
  const int list_fd = fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    if (list_fd >= 0) close(list_fd);
    out.error = base::Errorf("agent: listing %s: %w", dir, base::PathError("open", dir, err));
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (IsTempName(e->d_name)) names.emplace_back(e->d_name);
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
      out.error = base::Errorf("agent: removing a stale temporary file: %w",
                               base::PathError("unlink", dir + "/" + name, errno));
    }
  }
  return out;
}

}  // namespace morlend::agent
