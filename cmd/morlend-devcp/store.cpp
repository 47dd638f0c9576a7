/*
 * Keeps the control plane's state as files under one directory, which Store::Open accepts only
 * when the CA key is there. Each host has a directory under hosts/ with host.json, heartbeat.json,
 * documents.json and the queue, delivered, results and closed subdirectories. A job is queued
 * under a name led by its queue time, moved by rename into delivered when a poll takes it, and
 * settled once a results or closed file of the same id exists; until then Unanswered offers it
 * again or closes it when its window has passed. Records are JSON written atomically with mode
 * 0640, reads stop at 16 MiB, and a missing record reads as an empty optional rather than an
 * error.
 */
#include "cmd/morlend-devcp/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "cmd/morlend-devcp/pki.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::devcp {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kRecordMode = 0640;
// 16 << 20 is 16 MiB, the most any read here takes.
constexpr size_t kReadLimit = size_t{16} << 20;
// The subdirectories every host directory gets when it is added.
constexpr const char* kHostDirs[] = {"queue", "delivered", "results", "closed"};

// The names in `dir`, sorted; a missing directory has none.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<void> makeDir(const std::string& path) {
  // An entry that already exists under the name counts as success; a new directory gets mode 0750.
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
    return std::unexpected(base::PathError("mkdir", path, errno));
  }
  return {};
}

template <typename T>
base::Result<std::optional<T>> loadRecord(const std::string& path) {
  auto text = base::ReadFile(path, kReadLimit);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<T>();
    return std::unexpected(text.error());
  }
  auto value = json::Parse(*text);
  if (!value) return base::Failf("%s is unreadable: %w", path, value.error());
  auto rec = json::Decode<T>(*value);
  if (!rec) return base::Failf("%s is unreadable: %w", path, rec.error());
  return std::optional<T>(std::move(*rec));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A stored job as the agent will read it; nullopt when it does not decode.
std::optional<protocol::Job> decodeJob(const json::Value& value) {
  auto job = protocol::DecodeMessage<protocol::Job>(value);
  if (!job) return std::nullopt;
  return std::move(*job);
}

template <typename T>
base::Result<void> saveRecord(const std::string& path, const T& rec) {
  const json::Value v = TRY(json::Encode(rec));
  return base::WriteFileAtomic(path, json::WriteIndented(v) + "\n", kRecordMode);
}

}  // namespace

// One to 64 letters, digits, dots, underscores or hyphens, not starting with a dot: an id can hold
// no slash and can never be a temporary ".new-" directory.
bool ValidHostID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Only the CA key's presence is checked; the other files and directories are not.
base::Result<Store> Store::Open(const std::string& dir) {
  Store store(dir);
  if (::access(store.Path(kCAKey).c_str(), F_OK) != 0) {
    return base::Failf(
        "%s is not a control-plane directory (no %s); run `morlend-devcp init %s` first", dir,
        kCAKey, dir);
  }
  return store;
}

std::string Store::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

// An empty name gives the host's directory itself.
std::string Store::HostPath(std::string_view host_id, std::string_view name) const {
  std::string path = dir_ + "/hosts/" + std::string(host_id);
  if (!name.empty()) path += "/" + std::string(name);
  return path;
}

base::Result<std::string> Store::Read(std::string_view name) const {
  return base::ReadFile(Path(name), kReadLimit);
}

base::Result<void> Store::Write(std::string_view name, std::string_view content,
                                mode_t mode) const {
  return base::WriteFileAtomic(Path(name), content, mode);
}

// The host directory is built whole under a temporary name and renamed into place, so it appears
// complete or not at all; on any failure the temporary directory is removed and the error
// returned.
base::Result<void> Store::AddHost(const HostRecord& host) const {
  TRY(makeDir(Path("hosts")));
  const std::string final_dir = HostPath(host.host_id, "");
  if (::access(final_dir.c_str(), F_OK) == 0) {
    return base::Failf("host %q is already enrolled here", host.host_id);
  }
  // A random suffix keeps enrolments running at once from sharing a temporary directory.
  const std::string random = TRY(RandomBytes(8));
  const std::string tmp_dir = Path(base::Sprintf("hosts/.new-%x", random));
  TRY(makeDir(tmp_dir));
  auto fill = [&]() -> base::Result<void> {
    for (const char* sub : kHostDirs) TRY(makeDir(tmp_dir + "/" + sub));
    TRY(saveRecord(tmp_dir + "/host.json", host));
    if (::rename(tmp_dir.c_str(), final_dir.c_str()) != 0) {
      return std::unexpected(base::PathError("rename", final_dir, errno));
    }
    // Syncing the parent makes the rename durable.
    return base::SyncDir(Path("hosts"));
  };
  auto done = fill();
  if (!done) {
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
  }
  return done;
}

base::Result<HostRecord> Store::LoadHost(std::string_view host_id) const {
  // The id is checked before it is used in a path; a host without host.json is reported as unknown
  // too.
  if (!ValidHostID(host_id)) return base::Failf("unknown host %q", host_id);
  auto rec = TRY(loadRecord<HostRecord>(HostPath(host_id, "host.json")));
  if (!rec) return base::Failf("unknown host %q", host_id);
  return *rec;
}

base::Result<void> Store::SaveHost(const HostRecord& host) const {
  return saveRecord(HostPath(host.host_id, "host.json"), host);
}

// Invalid names, temporary dot directories among them, are skipped; a missing hosts directory
// gives an empty list.
base::Result<std::vector<std::string>> Store::Hosts() const {
  std::vector<std::string> hosts;
  for (std::string& name : listDir(Path("hosts"))) {
    if (ValidHostID(name)) hosts.push_back(std::move(name));
  }
  return hosts;
}

base::Result<std::optional<HeartbeatRecord>> Store::LoadHeartbeat(std::string_view host_id) const {
  return loadRecord<HeartbeatRecord>(HostPath(host_id, "heartbeat.json"));
}

base::Result<void> Store::SaveHeartbeat(std::string_view host_id, const HeartbeatRecord& hb) const {
  return saveRecord(HostPath(host_id, "heartbeat.json"), hb);
}

base::Result<std::optional<DocumentsRecord>> Store::LoadDocuments(std::string_view host_id) const {
  return loadRecord<DocumentsRecord>(HostPath(host_id, "documents.json"));
}

base::Result<void> Store::SaveDocuments(std::string_view host_id,
                                        const DocumentsRecord& docs) const {
  return saveRecord(HostPath(host_id, "documents.json"), docs);
}

base::Result<void> Store::Queue(std::string_view host_id, std::string_view job_id,
                                std::string_view job_text) const {
  // Nanoseconds since the epoch, zero-padded, keep the queue in the order
  // jobs were added when the names are sorted.
  const std::string name = base::Sprintf("%020d-%s.json", absl::GetCurrentTimeNanos(), job_id);
  // For a job "a1" queued 5 ns after the epoch the name is "00000000000000000005-a1.json"; the
  // digits hold no hyphen, so the first hyphen always ends the time.
  return base::WriteFileAtomic(HostPath(host_id, "queue/" + name), std::string(job_text) + "\n",
                               kRecordMode);
}

// Each due job is moved from queue to delivered and returned parsed; a job whose not_before is
// later than opened_by stays queued, and a file that does not parse is moved aside as
// delivered/<id>.json.unreadable and not returned.
base::Result<std::vector<json::Value>> Store::TakeQueued(std::string_view host_id,
                                                         absl::Time opened_by) const {
  std::vector<json::Value> jobs;
  const std::string queue = HostPath(host_id, "queue");
  for (const std::string& name : listDir(queue)) {
    // Temporary files of a write in progress start with ".".
    if (name.empty() || name[0] == '.' || !absl::EndsWith(name, ".json")) continue;
    const size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    // The delivered name drops the queue time: "…-a1.json" becomes "a1.json".
    const std::string job_name = name.substr(dash + 1);
    const std::string from = queue + "/" + name;
    auto text = base::ReadFile(from, kReadLimit);
    if (!text) {
      // A file gone between listing and reading was taken by another poll.
      if (base::Is(text.error(), base::ErrNotExist)) continue;
      return std::unexpected(text.error());
    }
    auto value = json::Parse(*text);
    // Handed out before its window opens, the host would refuse the job as
    // not yet valid and spend it; held, it goes out once it is due.
    if (value) {
      const std::optional<protocol::Job> job = decodeJob(*value);
      if (job && !job->not_before.IsZero() && job->not_before.instant > opened_by) continue;
    }
    // rename keeps the file's modification time, which Unanswered reads as the time the job was
    // queued.
    const std::string to = HostPath(host_id, "delivered/" + job_name);
    if (::rename(from.c_str(), (value ? to : to + ".unreadable").c_str()) != 0) {
      if (errno == ENOENT) continue;  // another poll took it
      return std::unexpected(base::PathError("rename", from, errno));
    }
    if (value) jobs.push_back(std::move(*value));
  }
  // delivered is synced only when something was moved into it.
  if (!jobs.empty()) TRY(base::SyncDir(HostPath(host_id, "delivered")));
  return jobs;
}

// Returns every delivered job with neither a result nor a closed record, oldest queued first; one
// that fails to decode, names no not_after or is past it at `now` is closed instead, and a file
// that cannot be read, stat'ed or parsed is skipped this time.
base::Result<std::vector<json::Value>> Store::Unanswered(std::string_view host_id,
                                                         absl::Time now) const {
  struct Owed {
    absl::Time queued;  // the delivered file keeps the time it was queued
    std::string id;
    json::Value job;
  };
  std::vector<Owed> owed;
  const std::string delivered = HostPath(host_id, "delivered");
  for (const std::string& name : listDir(delivered)) {
    if (name.empty() || name[0] == '.' || !absl::EndsWith(name, ".json")) continue;
    // The id is the name without its 5-character ".json".
    const std::string id = name.substr(0, name.size() - 5);
    if (exists(HostPath(host_id, "results/" + name)) || exists(HostPath(host_id, "closed/" + name)))
      continue;
    std::string path = delivered;
    path.append("/").append(name);
    struct stat st {};
    auto text = base::ReadFile(path, kReadLimit);
    if (!text || ::stat(path.c_str(), &st) != 0) continue;
    auto value = json::Parse(*text);
    if (!value) continue;
    const std::optional<protocol::Job> job = decodeJob(*value);
    std::string why;
    if (!job) {
      why = "it does not decode as a job";
    } else if (job->not_after.IsZero()) {
      why = "it names no end to its validity window, so it was handed out only once";
    } else if (now > job->not_after.instant) {
      why =
          base::Sprintf("its validity window closed at %s before a result arrived", job->not_after);
    }
    if (!why.empty()) {
      // A failure to close ends the whole call with that error.
      TRY(Close(host_id, id, ClosedRecord{base::Timestamp::UTC(now), why}));
      continue;
    }
    owed.push_back({absl::TimeFromTimespec(st.st_mtim), id, std::move(*value)});
  }
  // The id breaks ties between jobs with the same modification time, so the order is always the
  // same.
  std::sort(owed.begin(), owed.end(), [](const Owed& a, const Owed& b) {
    return std::tie(a.queued, a.id) < std::tie(b.queued, b.id);
  });
  std::vector<json::Value> jobs;
  jobs.reserve(owed.size());
  for (Owed& o : owed) jobs.push_back(std::move(o.job));
  return jobs;
}

// A job closed once stays closed with its first record; a later Close finds the file and returns
// without writing. The id is checked because it becomes a file name.
base::Result<void> Store::Close(std::string_view host_id, std::string_view job_id,
                                const ClosedRecord& record) const {
  if (!protocol::ValidJobID(job_id)) return base::Failf("job id %q is not an identifier", job_id);
  // The closed directory is made here if a host directory lacks it.
  TRY(makeDir(HostPath(host_id, "closed")));
  const std::string path = HostPath(host_id, "closed/" + std::string(job_id) + ".json");
  if (exists(path)) return {};
  ClosedRecord whole = record;  // kept, and shown, in whole seconds
  // Fractions of a second are dropped, so a close at 12.7 s is stored as 12 s.
  whole.closed_at.instant = absl::FromUnixSeconds(absl::ToUnixSeconds(record.closed_at.instant));
  return saveRecord(path, whole);
}

// Invalid ids give the default state; an error reading the closed record leaves `closed` empty, as
// if the job had never been closed.
DeliveredState Store::StateOf(std::string_view host_id, std::string_view job_id) const {
  DeliveredState state;
  if (!ValidHostID(host_id) || !protocol::ValidJobID(job_id)) return state;
  const std::string name = std::string(job_id) + ".json";
  state.answered = exists(HostPath(host_id, "results/" + name));
  if (auto closed = loadRecord<ClosedRecord>(HostPath(host_id, "closed/" + name)); closed) {
    state.closed = std::move(*closed);
  }
  return state;
}

size_t Store::QueuedCount(std::string_view host_id) const {
  const auto names = listDir(HostPath(host_id, "queue"));
  // Only .json names count; temporary dot files do not.
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return !n.empty() && n[0] != '.' && absl::EndsWith(n, ".json");
  }));
}

size_t Store::DeliveredCount(std::string_view host_id) const {
  const auto names = listDir(HostPath(host_id, "delivered"));
  // Counts every delivered .json file, answered and closed jobs included; files moved aside as
  // .unreadable are not counted.
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return !n.empty() && n[0] != '.' && absl::EndsWith(n, ".json");
  }));
}

std::vector<std::string> Store::DeliveredIDs(std::string_view host_id) const {
  std::vector<std::string> ids;
  for (const std::string& name : listDir(HostPath(host_id, "delivered"))) {
    if (name.empty() || name[0] == '.' || !absl::EndsWith(name, ".json")) continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  return ids;
}

bool Store::Delivered(std::string_view host_id, std::string_view job_id) const {
  if (!ValidHostID(host_id) || !protocol::ValidJobID(job_id)) return false;
  return ::access(HostPath(host_id, "delivered/" + std::string(job_id) + ".json").c_str(), F_OK) ==
         0;
}

// Hosts are searched in sorted order, each by its delivered copy first and then its queued files;
// the first copy that reads wins, with trailing line feeds removed, and an invalid id is reported
// as not queued.
base::Result<FoundJob> Store::FindJob(std::string_view job_id) const {
  if (protocol::ValidJobID(job_id)) {
    const std::string file = std::string(job_id) + ".json";
    for (const std::string& host : TRY(Hosts())) {
      std::vector<std::string> candidates = {HostPath(host, "delivered/" + file)};
      for (const std::string& name : listDir(HostPath(host, "queue"))) {
        if (absl::EndsWith(name, "-" + file)) candidates.push_back(HostPath(host, "queue/" + name));
      }
      for (const std::string& path : candidates) {
        auto text = base::ReadFile(path, kReadLimit);
        if (text) {
          while (!text->empty() && text->back() == '\n') text->pop_back();
          return FoundJob{host, std::move(*text)};
        }
      }
    }
  }
  return base::Failf("no job %q was queued here", job_id);
}

// A result that encodes the same as one already stored is not added again, whatever its receive
// time; a different result for the same job is appended to the job's file.
base::Result<void> Store::AddResult(std::string_view host_id, const StoredResult& result) const {
  const std::string path = HostPath(host_id, "results/" + result.result.job_id + ".json");
  ResultsFile file = TRY(loadRecord<ResultsFile>(path)).value_or(ResultsFile{});
  const json::Value incoming = TRY(json::Encode(result.result));
  for (const StoredResult& earlier : file.results) {
    if (TRY(json::Encode(earlier.result)) == incoming) return {};
  }
  file.results.push_back(result);
  return saveRecord(path, file);
}

// Every stored result of the host across all its jobs; the stable sort keeps results received at
// the same instant in file-name order, then in the order within a file.
base::Result<std::vector<StoredResult>> Store::Results(std::string_view host_id) const {
  std::vector<StoredResult> all;
  for (const std::string& name : listDir(HostPath(host_id, "results"))) {
    if (name.empty() || name[0] == '.' || !absl::EndsWith(name, ".json")) continue;
    auto file = TRY(loadRecord<ResultsFile>(HostPath(host_id, "results/" + name)));
    // A results file gone since the listing is skipped; one that fails to read or decode fails the
    // whole call.
    if (!file) continue;
    for (StoredResult& r : file->results) all.push_back(std::move(r));
  }
  std::stable_sort(all.begin(), all.end(), [](const StoredResult& a, const StoredResult& b) {
    return a.received_at.instant < b.received_at.instant;
  });
  return all;
}

}  // namespace morlend::devcp
