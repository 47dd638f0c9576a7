// The journal of jobs: what the helpers know of every job id they were
// asked to carry out, so that a job is carried out at most once and a
// caller that asks again learns how it ended.
//
// One record per job id, DIR/ID.json (mode 0600), written only through
// base::WriteFileAtomic: "started" before the first step that acts, then
// the reply, before it is sent. Beside it, DIR/ID.lock holds an open file
// description lock (F_OFD_SETLK) for as long as a process carries the job
// out; the kernel drops it when that process ends however it ends, so a
// record that says "started" with no lock held belongs to a helper that is
// gone. The lock file is never replaced: a rename would leave the lock on
// a file nobody else opens.
//
// Records are read back strictly, opened without following a link, and
// only when they are regular files of the helper's own uid with mode 0600;
// one that does not pass is never taken for "never seen", so it can never
// lead to running its job again.
//
// Only requests that passed the helper's own checks reach the journal (a
// destructive job with a valid signature of the host owner's, a routine one
// the policy allows), so a flood of refused requests records nothing and
// cannot push a finished job out.
//
// Bounds: each record is kept until its keepUntil, which is its job's
// signed notAfter (or, without one, its start) plus kJournalKeep: fourteen
// days, the longest window a signed job may have, so a job whose record is
// gone can no longer be inside its window. A request served while the
// clock is more than kJournalKeep past the newest start another record
// holds prunes nothing: one request while the clock is far ahead cannot
// empty the journal. Past max_records, the records to be forgotten first
// are removed; a record whose lock is held never is.
//
// So that pruning need not read every record, the helper sets a record's
// modification time to its keepUntil (only root can: the files are root's,
// in root's 0700 directory), and takes the record's change time, which the
// kernel sets whenever it is written, as no earlier than its start. Pruning
// takes those times only as hints of which records to read: a record is
// removed, and the newest start is taken, only by what the record itself
// says. A modification time set by anything else (an older helper's write
// time, or a power cut that lost the stamp) is earlier than the keepUntil
// the record gives, and so only makes pruning read it (and set it right).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"
#include "internal/privsep/privsep.h"

namespace morlend::helper {

inline constexpr char kJournalDir[] = "/var/lib/morlend-helper/jobs";
inline constexpr absl::Duration kJournalKeep = absl::Hours(14 * 24);
inline constexpr size_t kJournalMaxRecords = 1000;

struct JournalConfig {
  std::string dir = kJournalDir;  // created (0700, with its parents) when missing
  absl::Duration keep = kJournalKeep;
  size_t max_records = kJournalMaxRecords;
  // Empty in production. A test sets it to run code between opening a
  // job's lock file and locking it (it is given the lock file's path), to
  // stage what another process may do in that gap, such as pruning
  // unlinking the file under its lock. A member of the config, not a
  // global, so that it reaches only the journal the test made; nothing
  // that comes from a peer can set it.
  std::function<void(const std::string& lock_path)> before_lock;
};

// What the journal holds of one job.
struct JobRecord {
  std::string job_id;
  // The request as it came: a job id names exactly one request.
  std::string intent;
  std::string params;  // the compact JSON text of the request's params
  base::Timestamp issued_at;
  base::Timestamp started_at;
  // Absent while the job is being carried out.
  std::optional<privsep::Response> reply;
  base::Timestamp finished_at;
  // Until when the record must be kept (zero in records of older helpers:
  // their start plus thirty days).
  base::Timestamp keep_until;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &JobRecord::job_id), json::Field("intent", &JobRecord::intent),
        json::Field("params", &JobRecord::params), json::Field("issuedAt", &JobRecord::issued_at),
        json::Field("startedAt", &JobRecord::started_at), json::Field("reply", &JobRecord::reply),
        json::Field("finishedAt", &JobRecord::finished_at, json::kOmitEmpty),
        json::Field("keepUntil", &JobRecord::keep_until, json::kOmitEmpty));
  }
};

// What the journal says of a request's job id.
enum class JobState {
  kNew,           // never seen; now recorded as started, under this process's lock
  kFinished,      // carried out before; record().reply is the reply it got
  kRunning,       // another helper process is carrying it out now
  kInterrupted,   // recorded as started by a helper that is gone; now under this lock
  kOtherRequest,  // the job id was recorded for another request
  kUnreadable,    // there is a record that cannot be read back
  kRefused,       // never seen, and `admit` refused it; nothing was recorded
};

// The journal's answer for one job id. For kNew and kInterrupted it holds
// the job's lock until it is destroyed, and Finish records the job's reply.
class JobClaim {
 public:
  [[nodiscard]] JobState state() const { return state_; }
  // What the journal holds: the started record for kNew, the record read
  // for kFinished, kInterrupted and kOtherRequest, and for kRunning the
  // started record when it could be read yet (started_at is zero when not).
  [[nodiscard]] const JobRecord& record() const { return record_; }
  // Why the record could not be read (kUnreadable), or why `admit` refused
  // the job (kRefused); empty otherwise.
  [[nodiscard]] const std::string& unreadable() const { return unreadable_; }
  [[nodiscard]] const std::string& refusal() const { return unreadable_; }

  // Records `reply` as the job's final one, durably (kNew and kInterrupted
  // only; fails for the other states).
  [[nodiscard]] base::Result<void> Finish(const privsep::Response& reply, absl::Time now);

 private:
  friend base::Result<JobClaim> ClaimJob(const JournalConfig&, const privsep::Request&, absl::Time,
                                         absl::Time, const std::function<base::Result<void>()>&);
  JobState state_ = JobState::kNew;
  JobRecord record_;
  std::string unreadable_;
  std::string path_;
  base::UniqueFd lock_;
};

// Looks up the job id of `req` (which must pass protocol::ValidJobID) under
// the job's lock and, for a job never seen that `admit` lets in (it is
// asked under the lock; its error is the kRefused claim's refusal, and then
// nothing is recorded), records it as started at `now`,
// to be kept until `valid_until` (the job's signed notAfter, or `now`) plus
// the journal's keep, before returning, then prunes the journal. The check
// and the record are one step against any other process: of two helpers
// asked for one new job id at once, one gets kNew and the other kRunning.
// Fails, with nothing recorded, when the id is not one, or the directory,
// the lock or the started record cannot be made; the job must not run then.
[[nodiscard]] base::Result<JobClaim> ClaimJob(
    const JournalConfig& config, const privsep::Request& req, absl::Time now,
    absl::Time valid_until, const std::function<base::Result<void>()>& admit = {});

// What the journal knows of `job_id` for `intent`, read without taking a
// lock or writing anything: the answer to a lookup (privsep::JournalState
// and the reply that goes with it, journal member included).
[[nodiscard]] privsep::Response LookupJob(const JournalConfig& config, std::string_view job_id,
                                          std::string_view intent);

// The error of a job whose helper stopped before recording its reply.
[[nodiscard]] std::string OutcomeUnknownError(const base::Timestamp& started_at);

}  // namespace morlend::helper
