// The one way the agent writes files: whole, atomically and durably, so
// that a crash or a power cut leaves either the old content or the new.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace morlend::agent {

// Replaces `path` with `content`, atomically and durably: a new temporary
// file ".morlend-<random>" beside it (created exclusively), given exactly
// `mode` whatever the umask, written, fsynced, closed and renamed over the
// target, then the directory fsynced. The temporary file is removed on
// every failure. Until the rename the target is untouched; if only the
// final directory sync fails, the new content is in place but the error is
// still returned. The directory is never created here.
[[nodiscard]] base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                                                 mode_t mode);

// Flushes the directory `dir` to stable storage.
[[nodiscard]] base::Result<void> SyncDir(const std::string& dir);

// What RemoveStaleTemporaries did. Not a Result: the files it removed are
// worth logging even when another one could not be removed.
struct StaleTemporaries {
  std::vector<std::string> removed;  // names, in the order they were found
  std::optional<base::Error> error;  // the first failure, if any
};

// Removes the temporary files that WriteFileAtomic leaves in `dir` when the
// process dies between creating and renaming one: regular files named
// ".morlend-" and decimal digits, nothing else. Only for a directory no
// other process is writing into at the time (the agent's own, at start). A
// missing directory has none.
[[nodiscard]] StaleTemporaries RemoveStaleTemporaries(const std::string& dir);

}  // namespace morlend::agent
