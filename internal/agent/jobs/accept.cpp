/*
 * Decides whether a job may run through a chain of checks, each returning a Refusal, with an
 * AcceptedJob only at the end. Clock-skew, signature and nonce rules follow the intent's catalogue
 * class, and job times are cut to whole seconds before any comparison, because only that much is
 * signed. Only signed privileged jobs use the nonce store. For them the optional before_nonce
 * callback runs before a new nonce is recorded, and the resumed flag lets an interrupted
 * acceptance pass the nonce it has already spent.
 */
#include "internal/agent/jobs/accept.h"

#include <cstdint>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/policy/decide.h"
#include "internal/signing/jobsignature.h"

namespace morlend::agent::jobs {

namespace {

// The Refusal becomes an Acceptance through that class's implicit constructor.
Acceptance refuse(Status status, std::string message) {
  return Refusal{status, std::move(message)};
}

// `d` to the nearest whole second, halves away from zero.
absl::Duration roundToSeconds(absl::Duration d) {
  // Milliseconds truncate toward zero, and % keeps the sign: 2499ms gives 2s, 2500ms gives 3s and
  // -2500ms gives -3s.
  const int64_t ms = absl::ToInt64Milliseconds(d);
  const int64_t whole = ms / 1000;
  const int64_t rest = ms % 1000;
  if (rest >= 500) return absl::Seconds(whole + 1);
  if (rest <= -500) return absl::Seconds(whole - 1);
  return absl::Seconds(whole);
}

// `t` as the signed payload carries it: in whole seconds, the offset kept.
base::Timestamp signedTime(base::Timestamp t) {
  // Only the instant changes; the offset stays, so the time still prints in the job's own zone.
  t.instant = absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant));  // rounds down
  return t;
}

}  // namespace

std::string_view ToString(Status status) {
  switch (status) {
    case Status::kSucceeded:
      return "succeeded";
    case Status::kFailed:
      return "failed";
    case Status::kUnsupportedIntent:
      return "unsupported_intent";
    case Status::kRefusedClockSkew:
      return "refused_clock_skew";
    case Status::kExpired:
      return "expired";
    case Status::kRefusedUnsigned:
      return "refused_unsigned";
    case Status::kRefusedByPolicy:
      return "refused_by_policy";
  }
  // Reached only for a value outside the enumerators, which is reported as failed.
  return "failed";
}

base::Timestamp EffectiveIssueTime(const protocol::Job& job) {
  const base::Timestamp not_before = signedTime(job.not_before);
  // An unsigned job's notBefore is not relied on, so it falls back to issuedAt, as does a signed
  // job with no notBefore.
  if (!job.signature.empty() && !not_before.IsZero()) return not_before;
  return job.issued_at;
}

Acceptance AcceptJob(const AcceptInputs& in, const protocol::Job& job) {
  // These compact bytes are what the intent decodes, what before_nonce receives and what ends up
  // in raw_params.
  auto raw = json::EncodeCompact(job.params);
  if (!raw) return refuse(Status::kFailed, "parameters could not be re-encoded");

  auto decoded = intent::Decode(job.intent, *raw);
  if (!decoded) {
    return refuse(Status::kUnsupportedIntent, base::Sprintf("%s: %v", job.intent, decoded.error()));
  }
  const intent::Spec& spec = decoded->spec;
  if (!spec.implemented) {
    return refuse(Status::kUnsupportedIntent,
                  base::Sprintf("%s has no executor in this build", spec.name));
  }

  // From here on the catalogue's class decides, never the job's own field.
  const bool privileged = intent::Privileged(spec.cls);
  // The magnitude is compared, so a host clock that runs ahead and one that runs behind are
  // refused alike; other intents skip this.
  if (privileged && absl::AbsDuration(in.clock_offset) > kMaxClockSkew) {
    return refuse(
        Status::kRefusedClockSkew,
        base::Sprintf("the local clock is %s from the control plane's; privileged "
                      "intents fail closed beyond %ds",
                      roundToSeconds(in.clock_offset), absl::ToInt64Seconds(kMaxClockSkew)));
  }
  const base::Timestamp not_before = signedTime(job.not_before);
  const base::Timestamp not_after = signedTime(job.not_after);
  // A zero bound is no bound on that side; the comparisons are strict, so a job whose bound equals
  // now is still inside its window.
  if (!not_before.IsZero() && in.now < not_before.instant) {
    return refuse(Status::kExpired, "the job's validity window has not opened");
  }
  if (!not_after.IsZero() && in.now > not_after.instant) {
    return refuse(Status::kExpired, "the job's validity window has closed");
  }

  base::Result<void> verified;
  // Destructive classes are checked against the host's trusted signers, routine ones against the
  // control plane's online key.
  if (intent::RequiresOfflineSignature(spec.cls)) {
    verified = signing::VerifyOfflineSignature(in.host_id, in.trusted, job);
  } else if (intent::RequiresOnlineSignature(spec.cls)) {
    verified = signing::VerifyOnlineSignature(in.host_id, in.online, job);
  }
  if (!verified) return refuse(Status::kRefusedUnsigned, verified.error().Message());

  if (!job.signature.empty() && privileged) {
    if (not_before.IsZero()) {
      return refuse(Status::kRefusedUnsigned,
                    "the signature covers no start time, so nothing bounds how old this job may "
                    "be");
    }
    if (not_after.IsZero()) {
      return refuse(Status::kRefusedUnsigned,
                    "the signature covers no expiry, so the authorisation would never lapse");
    }
    // Bounds on what the store is asked to keep, so that no job can make it
    // grow without limit or hold an entry for ever.
    if (job.nonce.size() > kMaxNonceBytes) {
      return refuse(Status::kRefusedUnsigned,
                    base::Sprintf("the job's nonce is %d bytes long; this host records nonces of "
                                  "at most %d bytes",
                                  static_cast<int64_t>(job.nonce.size()),
                                  static_cast<int64_t>(kMaxNonceBytes)));
    }
    // The lifetime is measured from now to the whole-second expiry; the message gives the limit in
    // days as hours divided by 24.
    if (not_after.instant - in.now > kMaxNonceLifetime) {
      return refuse(Status::kRefusedUnsigned,
                    base::Sprintf("the job stays valid until %s, more than %d days ahead; this "
                                  "host refuses authorisations that last that long",
                                  not_after, absl::ToInt64Hours(kMaxNonceLifetime) / 24));
    }
    // On resume the in-flight record was written before the nonce, so a nonce the store holds is
    // this job's own; a nonce not yet held still goes through the full path below.
    const bool spent_by_this_job = in.resumed && in.nonces.Holds(job.nonce);
    if (!spent_by_this_job) {
      // This is checked before before_nonce, so a replayed job never gets an in-flight record.
      if (in.nonces.Holds(job.nonce)) {
        return refuse(Status::kRefusedUnsigned, "this job's nonce has already been used");
      }
      if (in.before_nonce) {
        if (auto recorded = in.before_nonce(spec, *raw); !recorded) {
          return refuse(Status::kFailed,
                        "the job could not be recorded as in flight before its "
                        "nonce was spent: " +
                            recorded.error().Message());
        }
      }
      // Check is given not_after as the nonce's expiry; a true result means the store already held
      // it.
      auto seen = in.nonces.Check(job.nonce, not_after);
      if (!seen) {
        return refuse(Status::kFailed, "the replay store is unusable: " + seen.error().Message());
      }
      if (*seen) return refuse(Status::kRefusedUnsigned, "this job's nonce has already been used");
    }
  }

  // For signed jobs the policy judges age by the signed start time, not issuedAt.
  const base::Timestamp job_time = EffectiveIssueTime(job);
  const bool paused = policy::PausedAt(in.paused_path);
  const policy::Decision decision =
      policy::Decide(spec.name, decoded->params, job_time.instant, in.now, paused, in.policy);
  if (!decision.allowed()) {
    // The policy's expired code maps to the expired status; any other refusal is
    // refused_by_policy.
    return refuse(decision.code == policy::DecisionCode::kExpired ? Status::kExpired
                                                                  : Status::kRefusedByPolicy,
                  decision.reason);
  }
  return AcceptedJob{spec, std::move(decoded->params), std::move(*raw)};
}

}  // namespace morlend::agent::jobs
