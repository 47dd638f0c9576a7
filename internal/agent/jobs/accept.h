// The gate every job passes before any of it runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/time/time.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/base/timestamp.h"
#include "internal/intent/intent.h"
#include "internal/intent/params.h"
#include "internal/policy/decide.h"
#include "internal/policy/policy.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent::jobs {

// The statuses a job result carries.
enum class Status {
  kSucceeded,
  kFailed,
  kUnsupportedIntent,
  kRefusedClockSkew,
  kExpired,
  kRefusedUnsigned,
  kRefusedByPolicy,
};

// The wire's name: "succeeded", "failed", "unsupported_intent",
// "refused_clock_skew", "expired", "refused_unsigned" or "refused_by_policy".
[[nodiscard]] std::string_view ToString(Status status);

// An accepted job: its catalogue entry and decoded parameters.
struct AcceptedJob {
  intent::Spec spec;
  intent::Params params;
  std::string raw_params;  // the job's params re-encoded as JSON
};

// A refused job: the result status and error text to report.
struct Refusal {
  Status status = Status::kFailed;
  std::string message;
};

// What accept decided: an accepted job or a refusal, never both. accepted()
// is the only way to the intent, so a refused job cannot be run by mistake.
class Acceptance {
 public:
  // Implicit, so that accept returns either alternative as it is.
  Acceptance(AcceptedJob job) : decided_(std::move(job)) {}
  Acceptance(Refusal refusal) : decided_(std::move(refusal)) {}

  // The accepted job, or null when the job was refused.
  [[nodiscard]] const AcceptedJob* accepted() const { return std::get_if<AcceptedJob>(&decided_); }
  // The refusal, or null when the job was accepted.
  [[nodiscard]] const Refusal* refusal() const { return std::get_if<Refusal>(&decided_); }

 private:
  std::variant<AcceptedJob, Refusal> decided_;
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
  // Called once the signature has verified, right before a new nonce is
  // recorded, with the catalogue entry and the re-encoded parameters: the
  // runner records the job as in flight there, so that a nonce it finds
  // recorded later was recorded for that job. An error refuses the job as
  // "failed" with the nonce left unrecorded. Not called for a nonce the
  // store holds already (that job is refused as a replay). Null: nothing
  // is called.
  std::function<base::Result<void>(const intent::Spec&, const std::string& raw_params)>
      before_nonce = nullptr;
  // The job's acceptance was cut short (its in-flight record was written
  // and never marked accepted) and is being finished: the record is written
  // before the nonce is spent, so a nonce the store holds was spent by this
  // very job and passes, without before_nonce being called again.
  bool resumed = false;
};

// Decides whether `job` may run, checking in this order (the first failure
// is the refusal): parameters re-encode; the intent is in the catalogue
// and its parameters decode; it is implemented; for privileged intents the
// clock offset is within 300s; the validity window is open; the signature
// its catalogue class demands verifies (the job's own class is never
// consulted); a signed privileged job covers a start and an expiry, its
// nonce is at most kMaxNonceBytes and its expiry at most kMaxNonceLifetime
// ahead; its nonce is new (it is then recorded, even if the policy refuses
// below; a full or unusable replay store refuses the job as "failed";
// before_nonce runs just before the recording);
// the policy allows it. The window, the nonce's expiry and the job's age
// use notBefore and notAfter cut to whole seconds, as the signature covers
// them: the fraction is unsigned and may have been rewritten.
[[nodiscard]] Acceptance AcceptJob(const AcceptInputs& in, const protocol::Job& job);

// The job's time for the policy and the helper: its notBefore in whole
// seconds when it is signed and has one, else its issuedAt.
[[nodiscard]] base::Timestamp EffectiveIssueTime(const protocol::Job& job);

}  // namespace morlend::agent::jobs
