// What a job would make a host do, read the way the agent reads it: the
// Job record of the wire, the catalogue's own decoding of its intent and
// parameters (so a job no host would take is refused here with the host's
// reason), and the window the signature covers.
#pragma once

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
};

// The largest job text read, in bytes.
inline constexpr size_t kMaxJobBytes = size_t{1} << 20;

// The job in `text`, one JSON Job object. Errors: "the job is not a Job
// object: ...", "the job id %q cannot name a result: ...", and the
// agent's refusals "INTENT: intent: ..." and "INTENT has no executor in
// this build".
[[nodiscard]] base::Result<Reviewed> ReviewJob(std::string_view text);

// The job in words, one fact a line: host (`host_id`, or that none is
// named yet), intent and summary, class and what it needs, the decoded
// parameters, the validity window as the signature covers it in UTC and in
// `local`, its length, the nonce and the signature the job carries.
[[nodiscard]] std::string Describe(const Reviewed& job, std::string_view host_id,
                                   const absl::TimeZone& local);

// Refuses to sign what should not be signed: a read intent (no host asks
// for a signature), a job without a nonce, start or expiry, a window that
// ends before it starts, has closed by `now`, or lasts longer than
// `max_validity`.
[[nodiscard]] base::Result<void> CheckSignable(const Reviewed& job, absl::Time now,
                                               absl::Duration max_validity);

}  // namespace morlend::sign
