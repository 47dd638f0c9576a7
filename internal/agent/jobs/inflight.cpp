/*
 * Keeps one JSON file per privileged job under the agent's state directory, named from the job id
 * by JobFileName, recording the job while its helper call is outstanding. Write creates the
 * directory, limits how many jobs may be held and how large each file may be, then replaces the
 * file atomically. Load reads a file back under the same size limit and refuses it unless both the
 * record's id and the id inside its embedded signed job match the requested one. ReceivedRecord
 * builds a record from a job and its helper request, and RecordedJob decodes the job back out of
 * it. ScheduledReboot pulls a reboot time out of a helper's output text.
 */
#include "internal/agent/jobs/inflight.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/agent/identity/state.h"
#include "internal/agent/jobs/encoding.h"
#include "internal/agent/jobs/spool.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/json/reader.h"

namespace morlend::agent::jobs {

std::string InFlightStore::Dir() const { return identity::StatePath(state_dir_, kInFlightDir); }

base::Result<std::string> InFlightStore::path(std::string_view job_id) const {
  // Any id that JobFileName rejects fails here, so every method that goes through path fails for
  // that id as well.
  return identity::StatePath(Dir(), TRY(JobFileName(job_id)));
}

base::Result<void> InFlightStore::Write(const InFlightRecord& record) const {
  const std::string file = TRY(path(record.job_id));
  const std::string dir = Dir();
  if (auto made = base::MkdirAll(dir, kInFlightDirMode); !made) {
    return base::Failf("agent: creating %s: %w", dir, made.error());
  }
  // The count limit applies only to a job not yet held. With kMaxInFlight records present a new
  // job is refused, but rewriting a record already held still goes through.
  if (!Holds(record.job_id)) {
    const std::vector<std::string> held = TRY(IDs());
    if (held.size() >= kMaxInFlight) {
      return base::Failf(
          "agent: %d jobs are in flight already, the most this host keeps; new privileged jobs "
          "wait until their helpers answer",
          static_cast<int64_t>(held.size()));
    }
  }
  const std::string bytes = TRY(JsonRecord(record));
  // The size is checked on the encoded bytes before writing, so an oversized record never replaces
  // the file already there.
  if (bytes.size() > kMaxInFlightFileBytes) {
    return base::Failf(
        "agent: the in-flight record of job %s is %d bytes, more than this host keeps (%d)",
        record.job_id, static_cast<int64_t>(bytes.size()),
        static_cast<int64_t>(kMaxInFlightFileBytes));
  }
  return base::WriteFileAtomic(*fs_, file, bytes, kInFlightFileMode);
}

base::Result<void> InFlightStore::Remove(std::string_view job_id) const {
  return base::RemoveDurably(*fs_, TRY(path(job_id)));
}

bool InFlightStore::Holds(std::string_view job_id) const {
  auto file = path(job_id);
  struct stat st {};
  // lstat does not follow a symbolic link, so any entry under the name counts as held. An id that
  // path rejects counts as not held.
  return file && ::lstat(file->c_str(), &st) == 0;
}

base::Result<std::vector<std::string>> InFlightStore::IDs() const {
  const std::string dir = Dir();
  auto entries = fs_->List(dir);
  if (!entries) {
    // A directory that was never created means no job is in flight, which is not an error.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return base::Failf("agent: reading %s: %w", dir, entries.error());
  }
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    // Subdirectories and names that JobIDOfFile does not recognise as job files are skipped.
    if (e.is_dir) continue;
    if (const std::optional<std::string_view> id = JobIDOfFile(e.name)) out.emplace_back(*id);
  }
  return out;
}

base::Result<InFlightRecord> InFlightStore::Load(std::string_view job_id) const {
  const std::string file = TRY(path(job_id));
  // Reads at most the same byte limit that Write enforces.
  const std::string bytes = TRY(base::ReadFile(file, kMaxInFlightFileBytes));
  auto value = json::Parse(bytes);
  if (!value) return base::Failf("agent: %s is unreadable: %w", file, value.error());
  auto record = json::Decode<InFlightRecord>(*value, {.strict = true});
  if (!record) return base::Failf("agent: %s is unreadable: %w", file, record.error());
  // Both the record's id and the id of the job it embeds must equal the requested id, so a file
  // placed under another job's name is refused.
  if (record->job_id != job_id) {
    return base::Failf("agent: %s holds the record of job %q", file, record->job_id);
  }
  if (auto job = RecordedJob(*record); !job) {
    return base::Failf("agent: %s is unreadable: %w", file, job.error());
  } else if (job->id != job_id) {
    return base::Failf("agent: %s holds job %q", file, job->id);
  }
  return std::move(*record);
}

base::Result<InFlightRecord> ReceivedRecord(const protocol::Job& job,
                                            const privsep::Request& request,
                                            const base::Timestamp& taken_at, std::string boot_id) {
  return InFlightRecord{.job_id = job.id,
                        .taken_at = taken_at,
                        .boot_id = std::move(boot_id),
                        .request = TRY(privsep::EncodeRequest(request)),
                        .job = TRY(json::Encode(job))};
}

base::Result<protocol::Job> RecordedJob(const InFlightRecord& record) {
  return protocol::DecodeMessage<protocol::Job>(record.job);
}

std::optional<absl::Time> ScheduledReboot(std::string_view output) {
  constexpr std::string_view kMarker = "scheduled for ";
  // rfind takes the last occurrence, so a later "scheduled for" in the output wins over an earlier
  // one.
  const size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  // The time ends at white space or at the punctuation that may follow it.
  const size_t end = rest.find_first_of(" \t\n\r,;)");
  rest = rest.substr(0, end);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  auto when = base::ParseRFC3339(rest);
  // Text after the marker that is not an RFC 3339 time yields no time rather than an error.
  if (!when) return std::nullopt;
  return when->instant;
}

}  // namespace morlend::agent::jobs
