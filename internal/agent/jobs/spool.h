// The result spool: every job result is written here before it is
// reported, and stays until the control plane has taken it or refused it
// for good.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/statefs.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {

// The spool directory inside the state directory, mode 0750.
inline constexpr char kSpoolDir[] = "pending-results";
inline constexpr mode_t kSpoolDirMode = 0750;
// Each spooled result, one file per job id: "<job id>.json".
inline constexpr mode_t kSpoolFileMode = 0640;

// Bounds of the spool. A control plane that refuses results while it keeps
// handing out jobs would otherwise fill the disk and, at the next start,
// the memory of the delivery pass. While the spool holds kMaxSpoolFiles
// results or kMaxSpoolBytes bytes of them, no new jobs are polled; results
// of jobs already received are still written, so nothing that ran is lost.
inline constexpr size_t kMaxSpoolFiles = 1000;
inline constexpr uint64_t kMaxSpoolBytes = uint64_t{64} << 20;  // 64 MiB
// The largest spool file: SpoolResult refuses a bigger record and reading
// one stops there. A helper's output is already cut to 64 KiB, so only an
// in-process result (a facts document) could come near it.
inline constexpr size_t kMaxSpoolFileBytes = size_t{8} << 20;  // 8 MiB

// The name of a job's file, in the spool and among the in-flight records:
// the job id followed by ".json". The id is checked first, so no id
// reaches outside the directory. Errors:
//   "agent: a result needs a job id; results are keyed by it"
//   "agent: job id %q is not an identifier: letters and digits only, at
//    most 64 of them"
[[nodiscard]] base::Result<std::string> JobFileName(std::string_view job_id);

// The job id that a file named by JobFileName stands for, or nullopt for
// any other name.
[[nodiscard]] std::optional<std::string_view> JobIDOfFile(std::string_view name);

// The spool directory of `state_dir`.
[[nodiscard]] std::string SpoolDir(const std::string& state_dir);

// The path of the spool file for `job_id` under `state_dir`. Errors:
// JobFileName's.
[[nodiscard]] base::Result<std::string> SpoolPath(const std::string& state_dir,
                                                  std::string_view job_id);

// Every function here that writes, removes or lists spool files does so
// through `fs`, the real file system unless a test gives another.

// Writes `result` durably to its spool file (indented JSON, mode 0640,
// through WriteFileAtomic), creating the spool directory and its parents
// (0750) first. A later result for the same job replaces the earlier one.
// Errors: "agent: creating DIR: CAUSE"; SpoolPath's, the encoder's and
// WriteFileAtomic's errors unchanged; "agent: the result of job ID is N
// bytes, more than the spool keeps (M)".
[[nodiscard]] base::Result<void> SpoolResult(const std::string& state_dir,
                                             const protocol::ResultRequest& result,
                                             base::StateFs& fs = base::RealStateFs());

// The names of the spooled result files ("<job id>.json") in ascending
// order, without reading them: sub-directories and every other name are
// left out. A missing spool directory is an empty list. Errors: "agent:
// reading DIR: CAUSE".
[[nodiscard]] base::Result<std::vector<std::string>> PendingNames(
    const std::string& state_dir, base::StateFs& fs = base::RealStateFs());

// How much the spool holds: the result files PendingNames lists and their
// sizes. A file that vanished meanwhile is not counted.
struct SpoolUsage {
  size_t files = 0;
  uint64_t bytes = 0;
  [[nodiscard]] bool Full() const { return files >= kMaxSpoolFiles || bytes >= kMaxSpoolBytes; }
};
[[nodiscard]] base::Result<SpoolUsage> MeasureSpool(const std::string& state_dir,
                                                    base::StateFs& fs = base::RealStateFs());

// Reads one spool file (`name` as PendingNames gives it) as PendingResults
// does, logging the same lines: nothing when the file is gone, cannot be
// read or is larger than kMaxSpoolFileBytes (kept), does not decode
// (removed) or holds another job's record (kept).
[[nodiscard]] std::optional<protocol::ResultRequest> LoadPending(
    const std::string& state_dir, const std::string& name, base::StateFs& fs = base::RealStateFs());

// The spooled results in ascending order of their file names. Skips
// sub-directories and every name that is not a job id followed by ".json";
// a file that cannot be read is logged at warn and kept; one that does not
// decode is logged at warn and removed; one whose record names another job
// than its file is logged at warn and kept, since delivering it would
// remove the other job's file and leave this one to be sent again at every
// pass. A missing spool directory is an empty list. Errors: "agent: reading
// DIR: CAUSE".
[[nodiscard]] base::Result<std::vector<protocol::ResultRequest>> PendingResults(
    const std::string& state_dir, base::StateFs& fs = base::RealStateFs());

}  // namespace morlend::agent::jobs
