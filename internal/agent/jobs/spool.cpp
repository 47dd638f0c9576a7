/*
 * Stores each job's result as one JSON file, named after its job id, in a spool directory under
 * the state directory, and reads those files back for delivery. JobFileName and JobIDOfFile
 * convert between an id and "<id>.json", and every path is built only from an id that passed
 * ValidJobID. SpoolResult creates the directory, encodes the record, checks it against the
 * per-file bound and writes it atomically. PendingNames lists the candidate files; MeasureSpool
 * adds up their sizes; LoadPending and PendingResults decode them, removing records that do not
 * decode and keeping misfiled ones.
 */
#include "internal/agent/jobs/spool.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/identity/state.h"
#include "internal/agent/jobs/encoding.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace morlend::agent::jobs {

namespace {

// Shared by both directions of the name mapping: JobIDOfFile strips exactly kSuffix.size()
// characters from the end of the name.
constexpr std::string_view kSuffix = ".json";

}  // namespace

base::Result<std::string> JobFileName(std::string_view job_id) {
  // The empty id is checked first so that it gets its own message rather than the identifier one.
  if (job_id.empty()) return base::Fail("agent: a result needs a job id; results are keyed by it");
  if (!protocol::ValidJobID(job_id)) {
    return base::Failf("agent: job id %q is not an identifier: %s", job_id,
                       "letters and digits only, at most 64 of them");
  }
  // For example, "J1" becomes "J1.json". ValidJobID refuses ids such as "a/b", "a.b" and
  // "../etc/passwd", so the resulting name cannot leave the spool directory.
  return std::string(job_id) + std::string(kSuffix);
}

std::optional<std::string_view> JobIDOfFile(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  // For "J1.json" this is "J1". The returned view points into `name` and is valid only while the
  // caller's string lives.
  const std::string_view id = name.substr(0, name.size() - kSuffix.size());
  if (!protocol::ValidJobID(id)) return std::nullopt;
  return id;
}

std::string SpoolDir(const std::string& state_dir) {
  return identity::StatePath(state_dir, kSpoolDir);
}

base::Result<std::string> SpoolPath(const std::string& state_dir, std::string_view job_id) {
  return identity::StatePath(SpoolDir(state_dir), TRY(JobFileName(job_id)));
}

base::Result<void> SpoolResult(const std::string& state_dir, const protocol::ResultRequest& result,
                               base::StateFs& fs) {
  const std::string dir = SpoolDir(state_dir);
  // MkdirAll also creates any missing parents, each with 0750, as the tests expect for the state
  // directory itself.
  if (auto made = base::MkdirAll(dir, kSpoolDirMode); !made) {
    return base::Failf("agent: creating %s: %w", dir, made.error());
  }
  const std::string path = TRY(SpoolPath(state_dir, result.job_id));
  const std::string bytes = TRY(JsonRecord(result));
  // The bound is checked on the encoded bytes, the same limit LoadPending reads with, so any
  // record written here can be read back whole.
  if (bytes.size() > kMaxSpoolFileBytes) {
    return base::Failf("agent: the result of job %s is %d bytes, more than the spool keeps (%d)",
                       result.job_id, bytes.size(), kMaxSpoolFileBytes);
  }
  // The record goes to a temporary file that is then renamed into place. A reader sees either the
  // old file or the new one, and an existing file for the same job is replaced.
  return base::WriteFileAtomic(fs, path, bytes, kSpoolFileMode);
}

base::Result<std::vector<std::string>> PendingNames(const std::string& state_dir,
                                                    base::StateFs& fs) {
  const std::string dir = SpoolDir(state_dir);
  auto entries = fs.List(dir);
  if (!entries) {
    // The directory is created only by the first write, so its absence means that nothing is
    // pending.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return base::Failf("agent: reading %s: %w", dir, entries.error());
  }
  std::vector<std::string> out;
  for (base::DirEntry& e : *entries) {
    // The agent names spool files after job ids only; anything else here is
    // not one of its results, and could never be reported under its id.
    if (e.is_dir || !JobIDOfFile(e.name)) continue;
    out.push_back(std::move(e.name));
  }
  return out;
}

base::Result<SpoolUsage> MeasureSpool(const std::string& state_dir, base::StateFs& fs) {
  const std::vector<std::string> names = TRY(PendingNames(state_dir, fs));
  const std::string dir = SpoolDir(state_dir);
  SpoolUsage usage;
  for (const std::string& name : names) {
    struct stat st {};
    // A file removed between listing and stat is skipped. st_size is the apparent size, so a
    // sparse file counts at its full length.
    if (::stat(identity::StatePath(dir, name).c_str(), &st) != 0) continue;
    ++usage.files;
    usage.bytes += static_cast<uint64_t>(st.st_size);
  }
  return usage;
}

std::optional<protocol::ResultRequest> LoadPending(const std::string& state_dir,
                                                   const std::string& name, base::StateFs& fs) {
  const std::string path = identity::StatePath(SpoolDir(state_dir), name);
  // The read stops at kMaxSpoolFileBytes. An oversized file fails here and is logged, and it is
  // kept rather than removed.
  auto bytes = base::ReadFile(path, kMaxSpoolFileBytes);
  if (!bytes) {
    base::log::Warn("could not read a pending result", {{"path", path}, {"error", bytes.error()}});
    return std::nullopt;
  }
  auto record = protocol::DecodeMessageText<protocol::ResultRequest>(*bytes);
  if (!record) {
    base::log::Warn("a pending result is unreadable and will be discarded",
                    {{"path", path}, {"error", record.error()}});
    // Only a record that does not decode is removed. If removal fails, that is only logged, and
    // the file is met again at the next pass.
    if (auto removed = fs.Remove(path); !removed) {
      base::log::Warn("could not remove an unreadable pending result",
                      {{"path", path}, {"error", removed.error()}});
    }
    return std::nullopt;
  }
  // Only the agent names spool files, always after the job id they hold.
  // A record filed under another name would be delivered again at every
  // pass, since removal after delivery goes by its job id, so it is left
  // for an operator instead.
  const bool filed_under_its_id = JobIDOfFile(name) == std::string_view(record->job_id);
  if (!filed_under_its_id) {
    base::log::Warn("a pending result is filed under another job's name and is left alone",
                    {{"path", path}, {"job", record->job_id}});
    return std::nullopt;
  }
  return std::move(*record);
}

base::Result<std::vector<protocol::ResultRequest>> PendingResults(const std::string& state_dir,
                                                                  base::StateFs& fs) {
  const std::vector<std::string> names = TRY(PendingNames(state_dir, fs));
  std::vector<protocol::ResultRequest> out;
  for (const std::string& name : names) {
    // A file that LoadPending refuses is simply left out, so one bad file never fails the whole
    // list.
    if (auto record = LoadPending(state_dir, name, fs)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace morlend::agent::jobs
