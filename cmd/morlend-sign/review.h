// What a job would make a host do, read the way the agent reads it: the
// Job record of the wire, the catalogue's own decoding of its intent and
// parameters (so a job no host would take is refused here with the host's
// reason), and the window the signature covers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/intent/intent.h"
#include "internal/protocol/protocol.h"

namespace morlend::sign {

struct Reviewed {
  protocol::Job job;
  intent::Decoded decoded;
  // The host the control plane prepared the job for (its "hostId" member,
  // which no host reads and the signature does not cover); empty when the
  // job does not say.
  std::string host_id;
};

// A job's record and the host it names, as in Reviewed, before any review.
struct JobRecord {
  protocol::Job job;
  std::string host_id;
};

// The largest job text read, in bytes.
inline constexpr size_t kMaxJobBytes = size_t{1} << 20;

// The record in `text`, one JSON Job object. Errors: "the job is not a Job
// object: ...", "the job's hostId is not a string".
[[nodiscard]] base::Result<JobRecord> ReadJobRecord(std::string_view text);

// The job in `text`, one JSON Job object. Errors: "the job is not a Job
// object: ...", "the job's hostId is not a string", "the job id %q cannot
// name a result: ...", and the agent's refusals "INTENT: intent: ..." and
// "INTENT has no executor in this build".
[[nodiscard]] base::Result<Reviewed> ReviewJob(std::string_view text);

// The last instant at which a host with the default policy takes the job:
// its start plus the default limits.max_job_age_seconds (a signed job's age
// counts from its notBefore), or the window's end if that comes first.
// nullopt for a job without a start or an end.
[[nodiscard]] std::optional<absl::Time> DefaultDeadline(const protocol::Job& job);

// The job in words, one fact a line: host (`host_id`, the one the job names,
// or that none is named yet), intent and summary, class and what it needs,
// the decoded parameters, the validity window as the signature covers it in
// UTC and in `local`, its length, until when a host with the default
// policy takes it, the nonce and the signature the job carries.
[[nodiscard]] std::string Describe(const Reviewed& job, std::string_view host_id,
                                   const absl::TimeZone& local);

// Refuses to sign what should not be signed: a read intent (no host asks
// for a signature), a routine one (a host takes it only with the control
// plane's online key), a job without a nonce, start or expiry, a window that
// ends before it starts, has closed by `now`, or lasts longer than
// `max_validity`.
[[nodiscard]] base::Result<void> CheckSignable(const Reviewed& job, absl::Time now,
                                               absl::Duration max_validity);

// Refuses to sign the job for `host_id` when it was prepared for another:
// "the job was prepared for host %q, not %q; ...".
[[nodiscard]] base::Result<void> CheckHost(const Reviewed& job, std::string_view host_id);

// Moves the job's window to start at `start` (whole seconds), keeping its
// length, so that its age counts from the moment of signing. Error for a
// job without both ends: "--not-before needs a job with a validity window
// (notBefore and notAfter)".
[[nodiscard]] base::Result<void> StartWindowAt(Reviewed& job, absl::Time start);

// The job as it goes back to the control plane: the Job record on one line,
// with the host it was prepared for kept.
[[nodiscard]] base::Result<std::string> JobText(const Reviewed& job);

}  // namespace morlend::sign
