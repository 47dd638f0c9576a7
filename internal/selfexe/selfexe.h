// The agent's own program file, and moving to a new version of it.
//
// A package upgrade unpacks the new program next to the old one and renames
// it over the old path, so the path then names another file than the one
// the process runs. Between jobs the agent checks for that and re-executes
// itself from the path with its original arguments: the process (and the
// service around it) stays, the new code takes over, and no job is ever cut
// short by the upgrade that it carried out.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace morlend::selfexe {

// The file a program was started from: its path, the identity (device and
// inode) of the file the process runs, and the arguments, argv[0] included.
struct ProgramFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> argv;
};

// This process's program: the path and the running image from
// /proc/self/exe, the arguments from /proc/self/cmdline. A program file
// already replaced at this point keeps its path (without the kernel's
// " (deleted)" mark) and the identity of the image that runs.
[[nodiscard]] base::Result<ProgramFile> CurrentProgram();

// The program `path` names now, to be run with `argv`.
[[nodiscard]] base::Result<ProgramFile> ProgramAt(std::string path, std::vector<std::string> argv);

enum class ProgramChange {
  kSame,      // the path still names the running image
  kReplaced,  // the path names another file
  kUnknown,   // the path cannot be examined (removed, unreadable)
};

struct Observation {
  ProgramChange change = ProgramChange::kSame;
  std::optional<base::Error> error;  // with kUnknown: why
};

// What the program's path names now, compared with the running image.
[[nodiscard]] Observation Observe(const ProgramFile& program);

// Marks every open descriptor from `lowest` up close-on-exec.
[[nodiscard]] base::Result<void> CloseOnExecFrom(int lowest);

// Watches the program file between jobs and moves to its new version.
class SelfUpdate {
 public:
  explicit SelfUpdate(ProgramFile program) : program_(std::move(program)) {}

  // To be called only where no job runs and every result so far has been
  // spooled and offered to the control plane. When the program file was
  // replaced and `stop` is not done, re-executes it with the original
  // arguments and the environment as it is; SIGINT and SIGTERM are blocked
  // from the last look at `stop` through the exec, so that a stop sent in
  // between stays pending for the new image instead of being lost (the new
  // image unblocks them once its handlers are in place). Returns when there
  // is nothing to do, or when the exec failed: that is logged, and the
  // same replacement is not tried again. A path that cannot be examined is
  // logged once until it can be again.
  void AtRest(const base::Context& stop);

 private:
  ProgramFile program_;
  bool unknown_logged_ = false;
  std::optional<std::pair<dev_t, ino_t>> failed_;  // a replacement whose exec failed
};

// Unblocks SIGINT and SIGTERM, which a re-executing agent leaves blocked
// across the exec; a stop that arrived meanwhile is then delivered.
void UnblockStopSignals();

}  // namespace morlend::selfexe
