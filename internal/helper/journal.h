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
// Records are read back strictly; one that does not decode is never taken
// for "never seen", so it can never lead to running its job again.
//
// Bounds: records older than max_age (by the time of their last write) and,
// past max_records, the oldest ones are removed whenever a new job is
// recorded; a record whose lock is held is never removed. Thirty days
// outlast any job the policy's age rule still accepts, so a job id that
// was forgotten cannot be carried out again on a second asking; it also
// covers an agent that stays down for weeks and then asks for the outcome
// of a job it handed over. A thousand records cover that time on a busy
// host (each holds at most a reply's 64 KiB of output, about 64 MiB in
// all) and stop a flood of job ids from filling root's disk.
#pragma once

#include <cstddef>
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
inline constexpr absl::Duration kJournalMaxAge = absl::Hours(30 * 24);
inline constexpr size_t kJournalMaxRecords = 1000;

struct JournalConfig {
  std::string dir = kJournalDir;  // created (0700, with its parents) when missing
  absl::Duration max_age = kJournalMaxAge;
  size_t max_records = kJournalMaxRecords;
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

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &JobRecord::job_id), json::Field("intent", &JobRecord::intent),
        json::Field("params", &JobRecord::params), json::Field("issuedAt", &JobRecord::issued_at),
        json::Field("startedAt", &JobRecord::started_at), json::Field("reply", &JobRecord::reply),
        json::Field("finishedAt", &JobRecord::finished_at, json::kOmitEmpty));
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
  // Why the record could not be read (kUnreadable; empty otherwise).
  [[nodiscard]] const std::string& unreadable() const { return unreadable_; }

  // Records `reply` as the job's final one, durably (kNew and kInterrupted
  // only; fails for the other states).
  [[nodiscard]] base::Result<void> Finish(const privsep::Response& reply, absl::Time now);

 private:
  friend base::Result<JobClaim> ClaimJob(const JournalConfig&, const privsep::Request&, absl::Time);
  JobState state_ = JobState::kNew;
  JobRecord record_;
  std::string unreadable_;
  std::string path_;
  base::UniqueFd lock_;
};

// Looks up the job id of `req` (which must pass protocol::ValidJobID) under
// the job's lock and, for a job never seen, records it as started at `now`
// before returning, then prunes the journal. The check and the record are
// one step against any other process: of two helpers asked for one new job
// id at once, one gets kNew and the other kRunning. Fails, with nothing
// recorded, when the id is not one, or the directory, the lock or the
// started record cannot be made; the job must not run then.
[[nodiscard]] base::Result<JobClaim> ClaimJob(const JournalConfig& config,
                                              const privsep::Request& req, absl::Time now);

}  // namespace morlend::helper
