/*
 * Linux file helpers that return Result: open, read and write wrappers that retry after signals, a
 * size-bounded reader, and a directory handle that opens paths only beneath itself through
 * openat2. WriteFileAtomic drives a StateFs in a fixed order (WriteTemp, SyncFile, Rename,
 * SyncDir), so the target holds either its old content or its new content. RealFs makes the system
 * calls directly, and RealStateFs hands out one shared instance of it. Temporary files get a
 * prefix followed by digits, which lets RemoveStaleTemporaries find and delete the ones left
 * behind.
 */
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
#include "internal/base/statefs.h"

namespace morlend::base {

// A negative held value means there is nothing to close; the old descriptor is closed before the
// new one is taken over.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  // Only EINTR is retried. Any other failure keeps its errno inside a PathError, which is what
  // lets callers match it with Is, for example against ErrNotExist.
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
    // Asks for at most one byte more than `limit`. A file of exactly `limit` bytes is read whole,
    // and a longer one trips the size check below. Example: with limit 10 and 8 bytes already
    // read, want is min(65536, 3) = 3.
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
    // A write of zero bytes with data still left would otherwise loop for ever, so it is reported
    // as EIO.
    if (n == 0) return Fail(PathError("write", name, EIO));
    const int err = errno;
    if (err == EINTR) continue;
    // A full non-blocking descriptor waits for POLLOUT with no timeout and then retries. If poll
    // fails with anything but EINTR, the code falls through and reports the write's own errno.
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
  // A directory gets EISDIR so callers can match the errno; other non-regular kinds, such as
  // devices or FIFOs, get a plain message that carries no errno.
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", path);
  return ReadAll(fd.get(), path, limit);
}

// A failed open is recorded instead of thrown, and every later Open reports the recorded errno;
// EBADF is used when the error carries no Errno.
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
  // RESOLVE_BENEATH makes the kernel refuse a `rel` that leaves the directory through "..", an
  // absolute path or a symlink. RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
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
  // Examples: "a/b/c" gives "a/b", "c" gives ".", and "/c" gives "/".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempPrefix = ".morlend-";

// Whether `name` is one WriteFileAtomic gives its temporary files.
bool isTempName(std::string_view name) {
  // ".morlend-123" matches. ".morlend-" on its own does not, and neither does ".morlend-12a".
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::mt19937_64 seededGenerator() {
  try {
    // std::random_device may throw when no entropy source is available; the catch below handles
    // that.
    return std::mt19937_64(std::random_device{}());
  } catch (...) {
    // No entropy source: the names need only differ, and O_EXCL keeps
    // them from colliding anyway.
    return std::mt19937_64(static_cast<uint64_t>(getpid()) ^
                           static_cast<uint64_t>(absl::ToUnixNanos(absl::Now())));
  }
}

uint64_t randomNumber() {
  // Each thread has its own generator, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 gen = seededGenerator();
  // Keeps every number below 2^32, so a name has at most ten digits after the prefix.
  return gen() % 4294967296u;
}

// The real state file system: the system calls themselves, each step
// retried after a signal where the call allows it.
class RealFs final : public StateFs {
 public:
  Result<TempFile> WriteTemp(const std::string& target, std::string_view content,
                             mode_t mode) override {
    // The temporary file is created in the target's own directory so the later rename stays within
    // one file system.
    const std::string dir = dirOf(target);
    TempFile file;
    // EEXIST (the name is taken) or EINTR draws a new name and tries again. O_EXCL never reuses an
    // existing file, and O_NOFOLLOW refuses a symlink in the final component.
    while (!file.fd.valid()) {
      file.path = (dir == "/" ? "/" : dir + "/") + std::string(kTempPrefix) +
                  std::to_string(randomNumber());
      const int fd =
          open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        file.fd.Reset(fd);
      } else if (errno != EEXIST && errno != EINTR) {
        return Failf("agent: creating a temporary file in %s: %w", dir,
                     PathError("open", file.path, errno));
      }
    }
    // From here on a failure removes what was created.
    auto failed = [&file](Error err) -> Result<TempFile> {
      file.fd.Reset();
      unlink(file.path.c_str());
      return Fail(std::move(err));
    };
    // The file is created as 0600, which the umask may narrow; fchmod then sets exactly `mode`.
    if (fchmod(file.fd.get(), mode) != 0) {
      return failed(Errorf("agent: setting permissions on %s: %w", target,
                           PathError("chmod", file.path, errno)));
    }
    if (auto w = WriteAll(file.fd.get(), content, file.path); !w) {
      return failed(Errorf("agent: writing %s: %w", target, w.error()));
    }
    // Returns with the descriptor still open; SyncFile closes it.
    return file;
  }

  Result<void> SyncFile(TempFile& file, const std::string& target) override {
    // fsync comes before the rename can expose the file under the target's name. Release hands
    // over the descriptor so it is closed only once, and a failed close is reported rather than
    // lost.
    if (fsync(file.fd.get()) != 0) {
      return Failf("agent: syncing %s: %w", target, PathError("sync", file.path, errno));
    }
    const int rc = close(file.fd.Release());
    if (rc != 0) {
      return Failf("agent: closing %s: %w", target, PathError("close", file.path, errno));
    }
    return {};
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) {
      return Failf("agent: renaming into place at %s: %w", to,
                   PathError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<void> SyncDir(const std::string& dir) override {
    // A directory's entries (creates, renames, removals) become durable only when the directory
    // itself is fsynced.
    auto fd = Open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (!fd) return Failf("agent: opening %s to sync: %w", dir, fd.error());
    // The descriptor closes on return; an error from closing is of no use here.
    if (fsync(fd->get()) != 0) {
      return Failf("agent: syncing %s: %w", dir, PathError("sync", dir, errno));
    }
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    // The errno is kept in the PathError so RemoveDurably can recognise a file that was already
    // gone.
    if (unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
    return {};
  }

  Result<std::vector<DirEntry>> List(const std::string& dir) override { return ListDir(dir); }
};

}  // namespace

StateFs& RealStateFs() {
  // A function-local static, built on the first call; every caller shares it.
  static RealFs fs;
  return fs;
}

Result<void> WriteFileAtomic(StateFs& fs, const std::string& path, std::string_view content,
                             mode_t mode) {
  // A failure from WriteTemp ends the call before there is anything to clean up.
  TempFile file = TRY(fs.WriteTemp(path, content, mode));
  // Groups the two steps after which a failure must remove the temporary file.
  auto placed = [&]() -> Result<void> {
    TRY(fs.SyncFile(file, path));
    return fs.Rename(file.path, path);
  }();
  // Reset closes the descriptor unless SyncFile already released it. Any error from Remove is
  // ignored, so the caller sees the original failure.
  if (!placed) {
    // Until the rename the target is untouched; the temporary goes.
    file.fd.Reset();
    (void)fs.Remove(file.path);
    return placed;
  }
  // If the directory sync fails, the target already holds the new content, but the rename may not
  // survive a power cut; the error is still returned.
  return fs.SyncDir(dirOf(path));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return WriteFileAtomic(RealStateFs(), path, content, mode);
}

Result<void> SyncDir(const std::string& dir) { return RealStateFs().SyncDir(dir); }

Result<void> RemoveDurably(StateFs& fs, const std::string& path) {
  if (auto removed = fs.Remove(path); !removed) {
    // A file that is already missing counts as success, and in that case the directory is not
    // synced.
    if (Is(removed.error(), ErrNotExist)) return {};
    return removed;
  }
  return fs.SyncDir(dirOf(path));
}

// Errors are stored in out.error instead of being returned early. A missing directory gives an
// empty result with no error.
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
  // All names are collected and closedir runs before any unlink, so the directory is not changed
  // while readdir walks it.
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
    // ENOENT means the file vanished between listing and unlinking, which is not an error. Only
    // the first other error is kept, and later removals still go ahead.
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
  // stat follows symlinks, so a symlink that points to a directory counts as already existing.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  // Parents are created first. The comparison stops at "/", whose parent_path is itself, and a
  // relative name such as "a" has an empty parent.
  if (!parent.empty() && parent != std::filesystem::path(dir)) TRY(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  // mkdir's mode is narrowed by the umask, for example 0750 under umask 077 gives 0700, so chmod
  // restores 0750. Directories that already existed are left unchanged.
  if (::chmod(dir.c_str(), mode) != 0) return Fail(PathError("chmod", dir, errno));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> out;
  // errno is cleared before each readdir, so the end of the directory (null with errno 0) can be
  // told apart from an error (null with errno set).
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN. For those, fstatat without following symlinks decides,
    // and a failed fstatat counts as not a directory.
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
  // Sorting by name gives callers a fixed order, whatever order readdir returned.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace morlend::base
