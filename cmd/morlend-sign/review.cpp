#include "cmd/morlend-sign/review.h"

#include <variant>

#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/json/writer.h"

namespace morlend::sign {
namespace {

// A window end as the signature covers it and the host compares it: whole
// seconds, the fraction dropped.
absl::Time signedInstant(const base::Timestamp& t) {
  return absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant));
}

std::string when(const base::Timestamp& t, const absl::TimeZone& local) {
  if (t.IsZero()) return "not set";
  const absl::Time at = signedInstant(t);
  return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", at, absl::UTCTimeZone()) + " (" +
         absl::FormatTime("%Y-%m-%d %H:%M:%S %Z", at, local) + " local time)";
}

std::string classInWords(intent::Class c) {
  switch (c) {
    case intent::Class::kRead:
      return "read: it only reports, and needs no signature";
    case intent::Class::kRoutine:
      return "routine: a host checks it against the control plane's online key";
    case intent::Class::kDestructive:
      return "destructive: a host runs it only with a signature by a key in its trusted signers";
  }
  return "unknown";
}

std::string paramsInWords(const intent::Params& params) {
  struct Words {
    std::string operator()(const intent::NoParams&) const { return "none"; }
    std::string operator()(const intent::ApplyParams& p) const {
      if (p.intent() == "packages.applySecurity") return "none (it never reboots)";
      return p.reboot_if_required ? "reboot afterwards if the updates require it"
                                  : "no reboot afterwards";
    }
    std::string operator()(const intent::UnitParams& p) const {
      return base::Sprintf("unit %q", p.unit);
    }
    std::string operator()(const intent::RebootParams& p) const {
      const std::string delay = p.delay_seconds == 0
                                    ? std::string("at once")
                                    : base::Sprintf("in %d seconds", p.delay_seconds);
      const std::string message =
          p.message.empty() ? std::string("no message") : base::Sprintf("message %q", p.message);
      return delay + ", " + message;
    }
  };
  return std::visit(Words{}, params);
}

}  // namespace

base::Result<Reviewed> ReviewJob(std::string_view text) {
  auto job = protocol::DecodeMessageText<protocol::Job>(text);
  if (!job) return base::Failf("the job is not a Job object: %w", job.error());
  if (!protocol::ValidJobID(job->id)) {
    return base::Failf(
        "the job id %q cannot name a result: a host takes only 1 to 64 ASCII letters and digits",
        job->id);
  }
  // As the agent does: the parameters re-encoded, then the catalogue's
  // decoder.
  auto raw = json::EncodeCompact(job->params);
  if (!raw) return base::Fail("parameters could not be re-encoded");
  auto decoded = intent::Decode(job->intent, *raw);
  if (!decoded) return base::Failf("%s: %v", job->intent, decoded.error());
  if (!decoded->spec.implemented) {
    return base::Failf("%s has no executor in this build", decoded->spec.name);
  }
  return Reviewed{*std::move(job), *std::move(decoded)};
}

std::string Describe(const Reviewed& r, std::string_view host_id, const absl::TimeZone& local) {
  const protocol::Job& job = r.job;
  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out += base::Sprintf("%-12s%s\n", label, value);
  };
  line("job", job.id);
  line("host", host_id.empty() ? std::string("not named (sign names it with --host)")
                               : std::string(host_id));
  line("intent", base::Sprintf("%s: %s", r.decoded.spec.name, r.decoded.spec.summary));
  line("class", classInWords(r.decoded.spec.cls));
  line("parameters", paramsInWords(r.decoded.params));
  line("valid from", when(job.not_before, local));
  line("valid until", when(job.not_after, local));
  if (!job.not_before.IsZero() && !job.not_after.IsZero()) {
    line("lasting",
         base::FormatDuration(signedInstant(job.not_after) - signedInstant(job.not_before)));
  }
  line("nonce", job.nonce.empty() ? std::string("none") : job.nonce);
  if (job.signature.empty()) {
    line("signature", "none");
  } else {
    line("signature", base::Sprintf("present, naming key %q (%s)", job.signer_key_id,
                                    job.signer_algorithm.empty() ? std::string("no algorithm")
                                                                 : job.signer_algorithm));
  }
  return out;
}

base::Result<void> CheckSignable(const Reviewed& r, absl::Time now, absl::Duration max_validity) {
  const protocol::Job& job = r.job;
  if (!intent::Privileged(r.decoded.spec.cls)) {
    return base::Failf(
        "%s is a read intent: hosts run it without looking at a signature, so there is nothing "
        "to sign",
        job.intent);
  }
  if (job.nonce.empty()) {
    return base::Fail("the job carries no nonce, so nothing would stop it being replayed");
  }
  if (job.not_before.IsZero()) {
    return base::Fail("the job has no start time (notBefore); a host refuses it signed");
  }
  if (job.not_after.IsZero()) {
    return base::Fail("the job has no expiry (notAfter): the signature would never lapse");
  }
  const absl::Time from = signedInstant(job.not_before);
  const absl::Time until = signedInstant(job.not_after);
  if (until < from) return base::Fail("the job's validity window ends before it starts");
  if (now > until) {
    return base::Failf("the job's validity window has closed (at %s)",
                       absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", until, absl::UTCTimeZone()));
  }
  if (until - from > max_validity) {
    return base::Failf(
        "the job's validity window lasts %s, longer than the %s allowed (--max-validity)",
        until - from, max_validity);
  }
  return {};
}

}  // namespace morlend::sign
