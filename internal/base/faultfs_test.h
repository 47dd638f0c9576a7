// A state file system for tests that counts its steps, can make one of
// them fail with a chosen errno, or "crash" at one: that step and every
// later one fail, and PowerCut then leaves the directories as a power cut
// at that moment could have left them.
//
// The model of what survives a power cut, which is what POSIX promises and
// no more (ext4 often keeps more: its journal commits metadata in order,
// and it flushes a file replaced by rename early, but neither is promised):
//  - a file's content is on disk only once it was fsynced (SyncFile); a
//    file that never was may be found empty;
//  - a directory's entries (a created file, a rename into it, a removal
//    from it) are on disk only once that directory was fsynced (SyncDir);
//    until then each may be undone: a renamed file is back under its old
//    name and the target shows its old content (or does not exist), a
//    removed file is back;
//  - the metadata operations that were not synced are undone from the
//    newest back: what survives is the operations in the order they were
//    made up to some point (PowerCut's `kept`), as a journal that commits
//    in order keeps them. A directory sync makes every earlier operation
//    in that directory durable.
// Steps are counted from 1, across every call: WriteTemp, SyncFile,
// Rename, SyncDir, Remove, List and a test's own Step are one step each.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/statefs.h"

namespace morlend::base {

class FaultFs final : public StateFs {
 public:
  // Step `step` fails with `err` (nothing is done); the others pass.
  void FailAt(size_t step, int err) {
    fail_at_ = step;
    fail_errno_ = err;
  }
  // Step `step` and every later one fail with EIO, as the system calls of
  // a process that is gone never happen.
  void CrashAt(size_t step) { crash_at_ = step; }

  // Counts a step that is not the file system's (a call to a peer the
  // test makes through its own stand-in), so that a crash can cut there
  // too: an error when the step fails or the process has crashed.
  [[nodiscard]] Result<void> Step(std::string what) { return step(std::move(what)); }

  // The steps begun so far (the failing ones included).
  [[nodiscard]] size_t Steps() const { return trace_.size(); }
  // One line per step: "write-temp TARGET", "sync-file TARGET", "rename
  // FROM TO", "sync-dir DIR", "remove PATH", "list DIR".
  [[nodiscard]] const std::vector<std::string>& Trace() const { return trace_; }
  [[nodiscard]] bool Crashed() const { return crash_at_ != 0 && trace_.size() >= crash_at_; }
  // How many directory operations a power cut now could undo.
  [[nodiscard]] size_t Unsynced() const { return pending_.size(); }

  // Puts the directories as a power cut now could leave them: the first
  // `kept` of the unsynced directory operations stay (in the order they
  // were made), the others are undone from the newest back; then every
  // file whose content was never synced is emptied. Forgets what it
  // undid, so a second call keeps what the first one left.
  void PowerCut(size_t kept) {
    while (pending_.size() > kept) {
      undo(pending_.back());
      pending_.pop_back();
    }
    for (const std::string& path : unsynced_data_) {
      if (::access(path.c_str(), F_OK) == 0) ::truncate(path.c_str(), 0);
    }
    unsynced_data_.clear();
    pending_.clear();
  }

  Result<TempFile> WriteTemp(const std::string& target, std::string_view content,
                             mode_t mode) override {
    TRY(step("write-temp " + target));
    TempFile file = TRY(RealStateFs().WriteTemp(target, content, mode));
    pending_.push_back({Op::kCreate, dirOf(file.path), file.path, "", std::nullopt});
    unsynced_data_.insert(file.path);
    return file;
  }

  Result<void> SyncFile(TempFile& file, const std::string& target) override {
    TRY(step("sync-file " + target));
    TRY(RealStateFs().SyncFile(file, target));
    unsynced_data_.erase(file.path);
    return {};
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    TRY(step("rename " + from + " " + to));
    std::optional<Saved> replaced = save(to);
    TRY(RealStateFs().Rename(from, to));
    pending_.push_back({Op::kRename, dirOf(to), from, to, std::move(replaced)});
    if (unsynced_data_.erase(from) != 0) unsynced_data_.insert(to);
    return {};
  }

  Result<void> SyncDir(const std::string& dir) override {
    TRY(step("sync-dir " + dir));
    TRY(RealStateFs().SyncDir(dir));
    const std::string d = normal(dir);
    std::erase_if(pending_, [&](const Op& op) { return op.dir == d; });
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    TRY(step("remove " + path));
    std::optional<Saved> removed = save(path);
    TRY(RealStateFs().Remove(path));
    pending_.push_back({Op::kRemove, dirOf(path), path, "", std::move(removed)});
    return {};
  }

  Result<std::vector<DirEntry>> List(const std::string& dir) override {
    TRY(step("list " + dir));
    return RealStateFs().List(dir);
  }

 private:
  struct Saved {
    std::string content;
    mode_t mode = 0;
  };
  struct Op {
    enum Kind { kCreate, kRename, kRemove } kind;
    std::string dir;             // the directory whose sync makes it durable
    std::string path;            // created, renamed from, or removed
    std::string to;              // renamed to
    std::optional<Saved> saved;  // what `to` held before a rename; a removed file
  };

  static std::string normal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }
  static std::string dirOf(const std::string& path) {
    return normal(std::filesystem::path(path).parent_path().string());
  }

  static std::optional<Saved> save(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto content = ReadFile(path);
    if (!content) return std::nullopt;
    return Saved{std::move(*content), static_cast<mode_t>(st.st_mode & 07777)};
  }

  static void restore(const std::string& path, const Saved& saved) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)WriteAll(fd, saved.content, path);
    ::fchmod(fd, saved.mode);
    ::close(fd);
  }

  void undo(const Op& op) {
    switch (op.kind) {
      case Op::kCreate:
        ::unlink(op.path.c_str());
        unsynced_data_.erase(op.path);
        break;
      case Op::kRename:
        (void)::rename(op.to.c_str(), op.path.c_str());
        if (unsynced_data_.erase(op.to) != 0) unsynced_data_.insert(op.path);
        if (op.saved) restore(op.to, *op.saved);
        break;
      case Op::kRemove:
        if (op.saved) restore(op.path, *op.saved);
        break;
    }
  }

  Result<void> step(std::string what) {
    trace_.push_back(std::move(what));
    const size_t n = trace_.size();
    if (crash_at_ != 0 && n >= crash_at_) {
      return Fail(PathError("crashed", trace_.back(), EIO));
    }
    if (n == fail_at_) return Fail(PathError("injected", trace_.back(), fail_errno_));
    return {};
  }

  size_t fail_at_ = 0;
  int fail_errno_ = EIO;
  size_t crash_at_ = 0;
  std::vector<std::string> trace_;
  std::vector<Op> pending_;
  std::set<std::string> unsynced_data_;
};

}  // namespace morlend::base
