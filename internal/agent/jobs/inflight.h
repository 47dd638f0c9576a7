// Privileged jobs in flight: a durable record of each job from the moment
// its nonce is about to be spent until its result is in the spool, so that
// a job whose agent was killed, stopped or rebooted meanwhile still ends
// with one true result.
//
// A record is written twice. Before acceptance spends the job's nonce it
// holds the job as received, when the runner took it, the boot it was
// taken in and the helper request it would make ("received"): the helper
// has not been asked. Once acceptance passed, it is rewritten as
// "accepted" before anything is pre-recorded or the helper is asked; from
// then on only the helper knows what happened, and the agent's own checks
// are never run again for the job (a window that closed since would report
// a job that did run as expired). A record is never a result and is never
// delivered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/statefs.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"
#include "internal/json/value.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {

// The records' directory inside the state directory, and each record's
// file: "<job id>.json", mode 0600.
inline constexpr char kInFlightDir[] = "inflight";
inline constexpr mode_t kInFlightDirMode = 0700;
inline constexpr mode_t kInFlightFileMode = 0600;

// Jobs run one at a time, so more than a few records only pile up while a
// helper stays unreachable; the bound stops a control plane from filling
// the disk with jobs that can never finish. A full directory refuses new
// privileged jobs before their nonce is spent.
inline constexpr size_t kMaxInFlight = 100;
// The largest record: a job as a poll reply may carry it, with its helper
// request (itself at most 64 KiB).
inline constexpr size_t kMaxInFlightFileBytes = size_t{1} << 20;

// One job in flight, as its file holds it (indented JSON, members in this
// order; "request" and "accepted" are left out while empty or false).
struct InFlightRecord {
  std::string job_id;
  base::Timestamp taken_at;  // the runner's start: the result's startedAt
  std::string boot_id;       // the boot the job was taken in ("" when unknown)
  bool accepted = false;     // acceptance passed; the helper may have been asked
  std::string request;       // the helper request's exact text
  json::Value job;           // the job as received

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobId", &InFlightRecord::job_id),
                           json::Field("takenAt", &InFlightRecord::taken_at),
                           json::Field("bootId", &InFlightRecord::boot_id),
                           json::Field("accepted", &InFlightRecord::accepted, json::kOmitEmpty),
                           json::Field("request", &InFlightRecord::request, json::kOmitEmpty),
                           json::Field("job", &InFlightRecord::job));
  }
};

// The in-flight records of one state directory, written, removed and
// listed through `fs` (which must outlive the store).
class InFlightStore {
 public:
  InFlightStore(std::string state_dir, std::string boot_id, base::StateFs& fs = base::RealStateFs())
      : state_dir_(std::move(state_dir)), boot_id_(std::move(boot_id)), fs_(&fs) {}

  [[nodiscard]] const std::string& BootID() const { return boot_id_; }
  [[nodiscard]] base::StateFs& Fs() const { return *fs_; }
  [[nodiscard]] std::string Dir() const;

  // Writes `record` durably (through WriteFileAtomic), replacing an earlier
  // record of the same job; creates the directory first. A new record is
  // refused when kMaxInFlight are held already. Errors: SpoolPath's for an
  // id that cannot name a file; "agent: creating DIR: ..."; "agent: N jobs
  // are in flight already, the most this host keeps; ..."; "agent: the
  // in-flight record of job ID is N bytes, more than ..."; WriteFileAtomic's.
  [[nodiscard]] base::Result<void> Write(const InFlightRecord& record) const;

  // Removes the record of `job_id` and syncs the directory; a missing
  // record is success.
  [[nodiscard]] base::Result<void> Remove(std::string_view job_id) const;

  // Whether a record of `job_id` exists (false for an id that cannot name
  // a file).
  [[nodiscard]] bool Holds(std::string_view job_id) const;

  // The job ids of the records, in ascending order; a missing directory
  // holds none. Names that are not "<job id>.json" are left out.
  [[nodiscard]] base::Result<std::vector<std::string>> IDs() const;

  // The record of `job_id`, decoded strictly: unknown members, a repeated
  // member, a record naming another job or a job that does not decode
  // are errors.
  [[nodiscard]] base::Result<InFlightRecord> Load(std::string_view job_id) const;

 private:
  [[nodiscard]] base::Result<std::string> path(std::string_view job_id) const;

  std::string state_dir_;
  std::string boot_id_;
  base::StateFs* fs_;
};

// The "received" record of `job`, taken at `taken_at` in boot `boot_id`,
// with the helper request `request` would be sent as. Errors: the
// encoders'.
[[nodiscard]] base::Result<InFlightRecord> ReceivedRecord(const protocol::Job& job,
                                                          const privsep::Request& request,
                                                          const base::Timestamp& taken_at,
                                                          std::string boot_id);

// The job a record holds, decoded as a poll reply's job is.
[[nodiscard]] base::Result<protocol::Job> RecordedJob(const InFlightRecord& record);

// The instant named after "scheduled for " in a helper's output (an
// RFC 3339 time, as the reboot helper and the update helper write when they
// schedule a reboot), or nullopt when there is none.
[[nodiscard]] std::optional<absl::Time> ScheduledReboot(std::string_view output);

}  // namespace morlend::agent::jobs
