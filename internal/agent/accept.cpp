/*
 * Decides whether a job may run through a chain of checks, each of which returns a refusal with a
 * result status and message; a job that passes them all comes back with its catalogue spec and its
 * decoded and re-encoded parameters. The checks read the job's times cut to whole seconds by
 * signedTime, so the window, the nonce's expiry and the policy's job time all use what a signature
 * covers. effectiveIssueTime applies the same cut for callers outside accept.
 */
#include "internal/agent/accept.h"

#include <cstdlib>

#include "internal/agent/jobsignature.h"
#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/policy/decide.h"

namespace morlend::agent {

namespace {

acceptance Refuse(std::string status, std::string message) {
  acceptance out;
  out.status = std::move(status);
  out.message = std::move(message);
  return out;
}

// `d` to the nearest whole second, halves away from zero.
absl::Duration RoundToSeconds(absl::Duration d) {
  // ToInt64Milliseconds cuts toward zero, so rest keeps the sign of d: -1500ms gives whole -1 and
  // rest -500, hence -2s, while 2499ms gives 2s.
  const int64_t ms = absl::ToInt64Milliseconds(d);
  const int64_t whole = ms / 1000;
  const int64_t rest = ms % 1000;
  if (rest >= 500) return absl::Seconds(whole + 1);
  if (rest <= -500) return absl::Seconds(whole - 1);
  return absl::Seconds(whole);
}

// `t` as the signed payload carries it: in whole seconds, the offset kept.
base::Timestamp signedTime(base::Timestamp t) {
  t.instant = absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant));  // rounds down
  return t;
}

}  // namespace

base::Timestamp effectiveIssueTime(const protocol::Job& job) {
  const base::Timestamp not_before = signedTime(job.not_before);
  // An unsigned job's notBefore is not taken as its issue time, so it falls back to issuedAt even
  // when a start is set.
  if (!job.signature.empty() && !not_before.IsZero()) return not_before;
  return job.issued_at;
}

acceptance accept(const AcceptInputs& in, const protocol::Job& job) {
  auto raw = json::EncodeCompact(job.params);
  if (!raw) return Refuse(kStatusFailed, "parameters could not be re-encoded");

  auto decoded = intent::Decode(job.intent, *raw);
  if (!decoded) {
    return Refuse(kStatusUnsupportedIntent, base::Sprintf("%s: %v", job.intent, decoded.error()));
  }
  const intent::Spec& spec = decoded->spec;
  if (!spec.implemented) {
    return Refuse(kStatusUnsupportedIntent,
                  base::Sprintf("%s has no executor in this build", spec.name));
  }

  // From here on the catalogue's class decides, never the job's own field.
  const bool privileged = spec.cls.Privileged();
  // The offset is compared by its size alone, so a host 301s behind is refused just as one 301s
  // ahead would be.
  if (privileged && absl::AbsDuration(in.clock_offset) > kMaxClockSkew) {
    return Refuse(
        kStatusRefusedClockSkew,
        base::Sprintf("the local clock is %s from the control plane's; privileged "
                      "intents fail closed beyond %ds",
                      RoundToSeconds(in.clock_offset), absl::ToInt64Seconds(kMaxClockSkew)));
  }
  const base::Timestamp not_before = signedTime(job.not_before);
  const base::Timestamp not_after = signedTime(job.not_after);
  // Worked case: a notAfter of 10:00:00.9 is judged as 10:00:00, so a job started at 10:00:00.5 is
  // refused as closed.
  if (!not_before.IsZero() && in.now < not_before.instant) {
    return Refuse(kStatusExpired, "the job's validity window has not opened");
  }
  if (!not_after.IsZero() && in.now > not_after.instant) {
    return Refuse(kStatusExpired, "the job's validity window has closed");
  }

  base::Result<void> verified;
  // The offline check wins when a class demands both; a class that demands neither leaves verified
  // as constructed.
  if (spec.cls.RequiresOfflineSignature()) {
    verified = verifyOfflineSignature(in.host_id, in.trusted, job);
  } else if (spec.cls.RequiresOnlineSignature()) {
    verified = verifyOnlineSignature(in.host_id, in.online, job);
  }
  if (!verified) return Refuse(kStatusRefusedUnsigned, verified.error().Message());

  if (!job.signature.empty() && privileged) {
    if (not_before.IsZero()) {
      return Refuse(kStatusRefusedUnsigned,
                    "the signature covers no start time, so nothing bounds how old this job may "
                    "be");
    }
    if (not_after.IsZero()) {
      return Refuse(kStatusRefusedUnsigned,
                    "the signature covers no expiry, so the authorisation would never lapse");
    }
    // The nonce is checked with notAfter as its expiry; a store that cannot answer refuses the job
    // with the failed status rather than treating the nonce as new.
    auto seen = in.nonces.Check(job.nonce, not_after);
    if (!seen) {
      return Refuse(kStatusFailed, "the replay store is unusable: " + seen.error().Message());
    }
    if (*seen) return Refuse(kStatusRefusedUnsigned, "this job's nonce has already been used");
  }

  const base::Timestamp job_time = effectiveIssueTime(job);
  const bool paused = policy::PausedAt(in.paused_path);
  const policy::Decision decision =
      policy::Decide(spec.name, decoded->params, job_time.instant, in.now, paused, in.policy);
  if (!decision.allowed) {
    // Only a policy decision coded "expired" keeps the expired status; every other policy refusal
    // becomes refused_by_policy.
    return Refuse(decision.code == "expired" ? kStatusExpired : kStatusRefusedByPolicy,
                  decision.reason);
  }
  acceptance out;
  out.spec = spec;
  out.params = std::move(decoded->params);
  out.raw_params = std::move(*raw);
  return out;
}

}  // namespace morlend::agent
