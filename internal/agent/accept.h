// The gate every job passes before any of it runs.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/agent/nonces.h"
#include "internal/base/timestamp.h"
#include "internal/intent/intent.h"
#include "internal/intent/params.h"
#include "internal/policy/decide.h"
#include "internal/policy/policy.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent {

// The statuses a job result carries.
inline constexpr char kStatusSucceeded[] = "succeeded";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusUnsupportedIntent[] = "unsupported_intent";
inline constexpr char kStatusRefusedClockSkew[] = "refused_clock_skew";
inline constexpr char kStatusExpired[] = "expired";
inline constexpr char kStatusRefusedUnsigned[] = "refused_unsigned";
inline constexpr char kStatusRefusedByPolicy[] = "refused_by_policy";

// What accept decided: the intent with its decoded parameters, or a
// refusal with its result status and message.
struct acceptance {
  intent::Spec spec;       // accepted: the catalogue entry
  intent::Params params;   // accepted: the decoded parameters
  std::string raw_params;  // accepted: the job's params re-encoded as JSON
  std::string status;      // refused: a result status
  std::string message;     // refused: the result's error text

  [[nodiscard]] bool accepted() const { return status.empty(); }
};

// What accept judges a job against. The two signer sets are named fields
// so that one cannot stand in for the other unnoticed.
struct AcceptInputs {
  std::string_view host_id;
  const signing::SignerSet& trusted;  // the host's own signers: destructive jobs
  const signing::SignerSet& online;   // the control plane's online key: routine jobs
  NonceStore& nonces;
  // The host clock minus the control plane's (at most kMaxClockSkew for
  // privileged intents).
  absl::Duration clock_offset;
  absl::Time now;  // the instant the runner started the job
  const policy::Policy& policy;
  std::string paused_path = policy::kPausedPath;  // the pause marker
};

// Decides whether `job` may run, checking in this order (the first failure
// is the refusal): parameters re-encode; the intent is in the catalogue
// and its parameters decode; it is implemented; for privileged intents the
// clock offset is within 300s; the validity window is open; the signature
// its catalogue class demands verifies (the job's own class is never
// consulted); a signed privileged job covers a start and an expiry; its
// nonce is new (it is then recorded, even if the policy refuses below);
// the policy allows it. The window, the nonce's expiry and the job's age
// use notBefore and notAfter cut to whole seconds, as the signature covers
// them: the fraction is unsigned and may have been rewritten.
[[nodiscard]] acceptance accept(const AcceptInputs& in, const protocol::Job& job);

// The job's time for the policy and the helper: its notBefore in whole
// seconds when it is signed and has one, else its issuedAt.
[[nodiscard]] base::Timestamp effectiveIssueTime(const protocol::Job& job);

}  // namespace morlend::agent
