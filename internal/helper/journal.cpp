#include "internal/helper/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"

namespace morlend::helper {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTemporaryPrefix = ".morlend-";
// A reply holds at most 64 KiB of output; escaped as JSON that is at most
// six times as much. Anything larger was not written by the journal.
constexpr size_t kMaxRecordBytes = size_t{4} << 20;
// A durable write takes milliseconds; a temporary file this old belongs to
// a helper that died while writing.
constexpr absl::Duration kStaleTemporaryAge = absl::Hours(1);

std::string recordPath(const std::string& dir, std::string_view id) {
  return dir + "/" + std::string(id) + std::string(kRecordSuffix);
}

std::string lockPath(const std::string& dir, std::string_view id) {
  return dir + "/" + std::string(id) + std::string(kLockSuffix);
}

// A job's lock file, open, and whether this process now holds its lock
// (false: another process does).
struct Lock {
  base::UniqueFd fd;
  bool held = false;
};

base::Result<Lock> takeLock(const JournalConfig& config, const std::string& path) {
  while (true) {
    base::UniqueFd fd =
        TRY(base::Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, kFileMode));
    if (config.before_lock) config.before_lock(path);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_SETLK, &l) != 0) {
      if (errno == EAGAIN || errno == EACCES) return Lock{std::move(fd), false};
      return base::Fail(base::PathError("lock", path, errno));
    }
    // Pruning removes a lock file under its lock. A process that opened the
    // file just before that holds, once the lock is free, a lock on a file
    // without a name, which no later process meets: open the name again.
    struct stat held {};
    struct stat named {};
    if (fstat(fd.get(), &held) != 0) return base::Fail(base::PathError("stat", path, errno));
    if (stat(path.c_str(), &named) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return Lock{std::move(fd), true};
      }
    } else if (errno != ENOENT) {
      return base::Fail(base::PathError("stat", path, errno));
    }
  }
}

// The record at `path`: nullopt when there is none, an error when there is
// one that cannot be read back as the record of job `id`.
base::Result<std::optional<JobRecord>> readRecord(const std::string& path, std::string_view id) {
  // Not following a link: a dangling one must not read as "never seen",
  // and one to another file must not be read as this job's record.
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return std::optional<JobRecord>();
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("%s: it is not a regular file", path);
  if (st.st_uid != geteuid() || (st.st_mode & 07777) != kFileMode) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Failf("%s: it is owned by uid %d with mode %s, not the helper's own with 0600",
                       path, static_cast<int64_t>(st.st_uid), std::string(mode));
  }
  auto text = base::ReadAll(fd->get(), path, kMaxRecordBytes);
  if (!text) return base::Fail(text.error());
  auto value = json::Parse(*text);
  if (!value) return base::Failf("%s: %w", path, value.error());
  auto record = json::Decode<JobRecord>(*value, {.strict = true});
  if (!record) return base::Failf("%s: %w", path, record.error());
  if (record->job_id != id) {
    return base::Failf("%s: it holds the record of job %q", path, record->job_id);
  }
  if (record->intent.empty() || record->started_at.IsZero()) {
    return base::Failf("%s: it names no intent or no start", path);
  }
  return std::optional<JobRecord>(std::move(*record));
}

// Until when `r` is kept; records of older helpers have no keepUntil.
absl::Time keptUntil(const JobRecord& r) {
  if (!r.keep_until.IsZero()) return r.keep_until.instant;
  return r.started_at.instant + absl::Hours(30 * 24);
}

// Sets the modification time of the file at `path` (not following a link)
// to `at`: the hint pruning reads instead of the record.
// Best effort: a file left with the time of its write only costs pruning a
// read, as that time is earlier than the one it should hold.
void stamp(const std::string& path, absl::Time at) {
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, absl::ToTimespec(at)};
  (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

base::Result<void> writeRecord(const std::string& path, const JobRecord& record) {
  const json::Value value = TRY(json::Encode(record));
  TRY(base::WriteFileAtomic(path, json::WriteIndented(value) + "\n", kFileMode));
  stamp(path, keptUntil(record));
  return {};
}

bool sameRequest(const JobRecord& r, const privsep::Request& req) {
  return r.intent == req.intent && r.params == req.params && r.issued_at == req.issued_at;
}

// Removes job `id`'s record and lock file unless another process holds
// its lock; whether it did.
bool removeJob(const JournalConfig& config, std::string_view id) {
  const std::string lock_path = lockPath(config.dir, id);
  auto lock = takeLock(config, lock_path);
  if (!lock || !lock->held) return false;
  const std::string record = recordPath(config.dir, id);
  if (unlink(record.c_str()) != 0 && errno != ENOENT) return false;
  (void)unlink(lock_path.c_str());
  return true;
}

// One job as pruning sees it.
struct PrunedJob {
  // Until when it is kept and when it started: first the hints its files'
  // times give, then, once `read`, what its record says (kept for ever
  // and started never when it cannot be read).
  absl::Time until = absl::InfiniteFuture();
  absl::Time started = absl::InfinitePast();
  bool recorded = false;
  bool read = false;
};

// Replaces the hints of `job` with what its record says, and sets the
// record's modification time right where it was not.
void readHints(const std::string& dir, const std::string& id, PrunedJob& job) {
  job.read = true;
  const std::string path = recordPath(dir, id);
  auto record = readRecord(path, id);
  if (!record || !*record) {
    job.until = absl::InfiniteFuture();
    job.started = absl::InfinitePast();
    return;
  }
  const absl::Time until = keptUntil(**record);
  const absl::Time started = (*record)->started_at.instant;
  if (until != job.until) stamp(path, until);
  job.until = until;
  job.started = started;
}

// Brings the journal within its bounds, leaving `keep` (the job just
// recorded) and every job whose lock is held. A record is judged by what it
// says (its keepUntil and start), which is read for every record pruning
// removes or takes the newest start from; its files' times only pick those
// records (see the header). A record that cannot be read is kept. Best
// effort: what cannot be removed now is tried again at the next new job. A
// removal that a power cut undoes only brings a record back.
void prune(const JournalConfig& config, absl::Time now, std::string_view keep) {
  auto entries = base::ListDir(config.dir);
  if (!entries) return;
  auto dir = base::Open(config.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return;
  // The modification and change times of an entry, not following a link.
  struct Times {
    absl::Time modified = absl::InfiniteFuture();
    absl::Time changed = absl::InfiniteFuture();
  };
  auto times = [&dir](const std::string& name) {
    struct stat st {};
    if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Times{};
    return Times{absl::TimeFromTimespec(st.st_mtim), absl::TimeFromTimespec(st.st_ctim)};
  };
  std::map<std::string, PrunedJob> jobs;
  std::vector<std::string> locks;  // the ids of lock files
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    if (e.name.starts_with(kTemporaryPrefix)) {
      if (now - times(e.name).modified > kStaleTemporaryAge) {
        (void)unlinkat(dir->get(), e.name.c_str(), 0);
      }
      continue;
    }
    const bool is_record = e.name.ends_with(kRecordSuffix);
    if (!is_record && !e.name.ends_with(kLockSuffix)) continue;
    const size_t suffix = is_record ? kRecordSuffix.size() : kLockSuffix.size();
    std::string id = e.name.substr(0, e.name.size() - suffix);
    if (!protocol::ValidJobID(id) || id == keep) continue;
    if (!is_record) {
      locks.push_back(std::move(id));
      continue;
    }
    const Times t = times(e.name);
    PrunedJob& job = jobs[std::move(id)];
    job.recorded = true;
    job.until = t.modified;
    // Written after its start, so changed no earlier (by the same clock).
    job.started = t.changed;
  }
  for (std::string& id : locks) {
    if (jobs.contains(id)) continue;
    // A lock file without a record: a claim that never got its record
    // written, or one whose record went first. Judged by its time alone.
    const absl::Time at = times(id + std::string(kLockSuffix)).modified;
    PrunedJob& job = jobs[std::move(id)];
    job.until = at + kStaleTemporaryAge;
    job.read = true;
  }

  // The newest start: the greatest hint, read until the greatest is one a
  // record says. A record's change time is no earlier than the start it
  // holds, so the greatest start read is the newest in the journal; a clock
  // set back since only makes it earlier, which makes pruning keep more.
  absl::Time newest = absl::InfinitePast();
  while (true) {
    std::map<std::string, PrunedJob>::value_type* latest = nullptr;
    for (auto& entry : jobs) {
      if (entry.second.recorded &&
          (latest == nullptr || entry.second.started > latest->second.started)) {
        latest = &entry;
      }
    }
    if (latest == nullptr) break;
    if (latest->second.read) {
      newest = latest->second.started;
      break;
    }
    readHints(config.dir, latest->first, latest->second);
  }
  if (newest != absl::InfinitePast() && now - newest > config.keep) return;

  size_t records = 1;  // `keep`
  using Entry = std::map<std::string, PrunedJob>::value_type*;
  // The job to be forgotten first on top: the earliest until, then the id.
  auto later = [](const Entry a, const Entry b) {
    return std::tie(a->second.until, a->first) > std::tie(b->second.until, b->first);
  };
  std::vector<Entry> first_forgotten;
  first_forgotten.reserve(jobs.size());
  for (auto& entry : jobs) {
    first_forgotten.push_back(&entry);
    if (entry.second.recorded) ++records;
  }
  std::make_heap(first_forgotten.begin(), first_forgotten.end(), later);
  // In the order of what the records say: a hint is read when it comes
  // first, and goes back in line with what its record says.
  while (!first_forgotten.empty()) {
    std::pop_heap(first_forgotten.begin(), first_forgotten.end(), later);
    Entry entry = first_forgotten.back();
    first_forgotten.pop_back();
    const std::string& id = entry->first;
    PrunedJob& job = entry->second;
    const bool done = now > job.until;
    const bool too_many = job.recorded && records > config.max_records;
    if (!done && !too_many) {
      // Every job after this one is kept until later still.
      if (records > config.max_records) continue;
      break;
    }
    if (!job.read) {
      readHints(config.dir, id, job);
      first_forgotten.push_back(entry);
      std::push_heap(first_forgotten.begin(), first_forgotten.end(), later);
      continue;
    }
    if (removeJob(config, id) && job.recorded) --records;
  }
}

}  // namespace

base::Result<void> JobClaim::Finish(const privsep::Response& reply, absl::Time now) {
  if (state_ != JobState::kNew && state_ != JobState::kInterrupted) {
    return base::Failf("helper: job %s is not this process's to finish", record_.job_id);
  }
  JobRecord done = record_;
  done.reply = reply;
  done.finished_at = base::Timestamp::UTC(now);
  if (auto written = writeRecord(path_, done); !written) {
    return base::Failf("helper: recording the reply of job %s: %w", record_.job_id,
                       written.error());
  }
  record_ = std::move(done);
  return {};
}

base::Result<JobClaim> ClaimJob(const JournalConfig& config, const privsep::Request& req,
                                absl::Time now, absl::Time valid_until,
                                const std::function<base::Result<void>()>& admit) {
  if (!protocol::ValidJobID(req.job_id)) {
    return base::Failf("helper: job id %q is not an identifier: %s", req.job_id,
                       "letters and digits only, at most 64 of them");
  }
  if (auto made = base::MkdirAll(config.dir, kDirMode); !made) {
    return base::Failf("helper: creating the journal %s: %w", config.dir, made.error());
  }
  auto lock = takeLock(config, lockPath(config.dir, req.job_id));
  if (!lock) return base::Failf("helper: locking job %s: %w", req.job_id, lock.error());

  JobClaim claim;
  claim.path_ = recordPath(config.dir, req.job_id);
  auto found = readRecord(claim.path_, req.job_id);
  if (!found) {
    claim.state_ = JobState::kUnreadable;
    claim.unreadable_ = found.error().Message();
    return claim;
  }
  if (std::optional<JobRecord>& record = *found; record) {
    claim.record_ = std::move(*record);
    if (!sameRequest(claim.record_, req)) {
      claim.state_ = JobState::kOtherRequest;
    } else if (claim.record_.reply) {
      // Whether or not the process that wrote it has let go of the lock yet.
      claim.state_ = JobState::kFinished;
    } else if (!lock->held) {
      claim.state_ = JobState::kRunning;
    } else {
      claim.state_ = JobState::kInterrupted;
      claim.lock_ = std::move(lock->fd);
    }
    return claim;
  }

  claim.record_.job_id = req.job_id;
  claim.record_.intent = req.intent;
  claim.record_.params = req.params;
  claim.record_.issued_at = req.issued_at;
  if (!lock->held) {
    // The other process has the lock and has not written its record yet.
    claim.state_ = JobState::kRunning;
    return claim;
  }
  if (admit) {
    if (auto admitted = admit(); !admitted) {
      claim.state_ = JobState::kRefused;
      claim.unreadable_ = admitted.error().Message();
      // Nothing of a refused job stays behind, not even its lock file; it
      // is removed under the lock, which takeLock allows for.
      (void)unlink(lockPath(config.dir, req.job_id).c_str());
      return claim;
    }
  }
  claim.record_.started_at = base::Timestamp::UTC(now);
  claim.record_.keep_until = base::Timestamp::UTC(std::max(now, valid_until) + config.keep);
  if (auto written = writeRecord(claim.path_, claim.record_); !written) {
    return base::Failf("helper: recording job %s as started: %w", req.job_id, written.error());
  }
  claim.state_ = JobState::kNew;
  claim.lock_ = std::move(lock->fd);
  prune(config, now, req.job_id);
  return claim;
}

std::string OutcomeUnknownError(const base::Timestamp& started_at) {
  return base::Sprintf(
      "helper: the helper stopped while carrying out this job (started %s); its outcome is unknown",
      started_at.RFC3339());
}

privsep::Response LookupJob(const JournalConfig& config, std::string_view job_id,
                            std::string_view intent) {
  privsep::Response r;
  auto answer = [&r](privsep::JournalState state, privsep::ExitCode code, std::string error) {
    r.exit_code = privsep::Code(code);
    r.error = std::move(error);
    r.journal = std::string(privsep::ToString(state));
    return r;
  };
  if (!protocol::ValidJobID(job_id)) {
    return answer(privsep::JournalState::kNeverSeen, privsep::ExitCode::kFailed,
                  base::Sprintf("helper: job id %q is not an identifier", job_id));
  }
  auto found = readRecord(recordPath(config.dir, job_id), job_id);
  if (!found) {
    return answer(privsep::JournalState::kOutcomeUnknown, privsep::ExitCode::kFailed,
                  base::Sprintf("helper: the journal's record of job %s cannot be read (%s); its "
                                "outcome is unknown",
                                job_id, found.error().Message()));
  }
  // Whether a process holds the job's lock, asked without taking it.
  auto held = [&config, job_id] {
    auto fd = base::Open(lockPath(config.dir, job_id), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd->get(), F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
  };
  if (!*found || (*found)->intent != intent) {
    if (held()) {
      return answer(
          privsep::JournalState::kInProgress, privsep::ExitCode::kInProgress,
          base::Sprintf("helper: job %s is still being carried out; ask again later", job_id));
    }
    return answer(privsep::JournalState::kNeverSeen, privsep::ExitCode::kFailed,
                  "the helper has no record of this job");
  }
  const JobRecord& record = **found;
  if (record.reply) {
    r = *record.reply;
    r.journal = std::string(privsep::ToString(privsep::JournalState::kFinished));
    return r;
  }
  if (held()) {
    return answer(privsep::JournalState::kInProgress, privsep::ExitCode::kInProgress,
                  base::Sprintf("helper: job %s is still being carried out (started %s); ask "
                                "again later",
                                job_id, record.started_at.RFC3339()));
  }
  return answer(privsep::JournalState::kOutcomeUnknown, privsep::ExitCode::kFailed,
                OutcomeUnknownError(record.started_at).substr(std::string_view("helper: ").size()));
}

}  // namespace morlend::helper
