// The one narrow interface every durable write of a state directory goes
// through: write a temporary file, sync it, rename it, sync a directory,
// remove a file, list a directory. The real implementation does exactly
// the system calls WriteFileAtomic always made; a test puts another one in
// its place to fail or cut any of those steps in-process, where a
// seccomp-filtered child or a SIGKILL would take seconds and could never
// show what a power cut loses.
//
// The engine's stores take the seam where they already take the state
// directory (their constructors, their inputs), defaulting to RealStateFs(),
// so that every caller that does not care stays as it was. The job runner
// holds none of its own: its writes are its stores' and its spool
// function's. Directories are still made with MkdirAll, outside the seam.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace morlend::base {

// A temporary file WriteTemp made: open for its sync, named in `path`.
struct TempFile {
  UniqueFd fd;
  std::string path;
};

class StateFs {
 public:
  virtual ~StateFs() = default;

  // Creates a new temporary file ".morlend-<random>" in the directory of
  // `target` (exclusively, never following a link), gives it exactly
  // `mode` and writes `content`; nothing is synced yet. On failure no file
  // is left. Errors, as WriteFileAtomic's: "agent: creating a temporary
  // file in DIR: ...", "agent: setting permissions on TARGET: ...",
  // "agent: writing TARGET: ...".
  [[nodiscard]] virtual Result<TempFile> WriteTemp(const std::string& target,
                                                   std::string_view content, mode_t mode) = 0;

  // Flushes the file's content to stable storage and closes it. Errors:
  // "agent: syncing TARGET: ...", "agent: closing TARGET: ...".
  [[nodiscard]] virtual Result<void> SyncFile(TempFile& file, const std::string& target) = 0;

  // rename(2). Errors: "agent: renaming into place at TO: rename FROM TO: ...".
  [[nodiscard]] virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;

  // Flushes the directory's entries to stable storage. Errors: "agent:
  // opening DIR to sync: ...", "agent: syncing DIR: ...".
  [[nodiscard]] virtual Result<void> SyncDir(const std::string& dir) = 0;

  // unlink(2); the directory is not synced. Errors are PathError("remove",
  // PATH, errno), so Is(err, ErrNotExist) tells a file that was not there.
  [[nodiscard]] virtual Result<void> Remove(const std::string& path) = 0;

  // ListDir's answer and errors.
  [[nodiscard]] virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;
};

// The process's real file system, with no state of its own.
[[nodiscard]] StateFs& RealStateFs();

// WriteFileAtomic through `fs`: WriteTemp, SyncFile, Rename, SyncDir, in
// that order, with WriteFileAtomic's contract and messages. A temporary
// file left by a failed step after WriteTemp is removed through `fs`.
[[nodiscard]] Result<void> WriteFileAtomic(StateFs& fs, const std::string& path,
                                           std::string_view content, mode_t mode);

// Removes `path` and then syncs its directory, both through `fs`. A file
// that was not there is success and syncs nothing. Errors: Remove's and
// SyncDir's.
[[nodiscard]] Result<void> RemoveDurably(StateFs& fs, const std::string& path);

}  // namespace morlend::base
