#include "cmd/morlend-sign/review.h"

#include <algorithm>
#include <variant>

#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/policy/policy.h"

namespace morlend::sign {
namespace {

// A window end as the signature covers it and the host compares it: whole
// seconds, the fraction dropped.
absl::Time signedInstant(const base::Timestamp& t) {
  return absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant));
}

std::string whenInstant(absl::Time at, const absl::TimeZone& local) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", at, absl::UTCTimeZone()) + " (" +
         absl::FormatTime("%Y-%m-%d %H:%M:%S %Z", at, local) + " local time)";
}

std::string when(const base::Timestamp& t, const absl::TimeZone& local) {
  if (t.IsZero()) return "not set";
  return whenInstant(signedInstant(t), local);
}

// The age a host with the default policy still takes a job at, in seconds.
int64_t defaultMaxJobAgeSeconds() { return policy::Default().limits.max_job_age_seconds; }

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

base::Result<JobRecord> ReadJobRecord(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return base::Failf("the job is not a Job object: %w", value.error());
  auto job = protocol::DecodeMessage<protocol::Job>(*value);
  if (!job) return base::Failf("the job is not a Job object: %w", job.error());
  std::string host_id;
  if (const json::Value* host = value->Find("hostId"); host != nullptr && !host->is_null()) {
    if (!host->is_string()) return base::Fail("the job's hostId is not a string");
    host_id = host->text();
  }
  return JobRecord{*std::move(job), std::move(host_id)};
}

base::Result<Reviewed> ReviewJob(std::string_view text) {
  JobRecord record = TRY(ReadJobRecord(text));
  const protocol::Job& job = record.job;
  if (!protocol::ValidJobID(job.id)) {
    return base::Failf(
        "the job id %q cannot name a result: a host takes only 1 to 64 ASCII letters and digits",
        job.id);
  }
  // As the agent does: the parameters re-encoded, then the catalogue's
  // decoder.
  auto raw = json::EncodeCompact(job.params);
  if (!raw) return base::Fail("parameters could not be re-encoded");
  auto decoded = intent::Decode(job.intent, *raw);
  if (!decoded) return base::Failf("%s: %v", job.intent, decoded.error());
  if (!decoded->spec.implemented) {
    return base::Failf("%s has no executor in this build", decoded->spec.name);
  }
  return Reviewed{std::move(record.job), *std::move(decoded), std::move(record.host_id)};
}

std::optional<absl::Time> DefaultDeadline(const protocol::Job& job) {
  if (job.not_before.IsZero() || job.not_after.IsZero()) return std::nullopt;
  const absl::Time too_old =
      signedInstant(job.not_before) + absl::Seconds(defaultMaxJobAgeSeconds());
  return std::min(too_old, signedInstant(job.not_after));
}

std::string Describe(const Reviewed& r, std::string_view host_id, const absl::TimeZone& local) {
  const protocol::Job& job = r.job;
  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out += base::Sprintf("%-12s%s\n", label, value);
  };
  line("job", job.id);
  if (host_id.empty() && r.host_id.empty()) {
    line("host", "not named (sign names it with --host)");
  } else if (host_id.empty() || host_id == r.host_id) {
    line("host", host_id.empty() ? r.host_id : std::string(host_id));
  } else if (r.host_id.empty()) {
    line("host", std::string(host_id));
  } else {
    line("host", base::Sprintf("%s, but the job was prepared for %s", host_id, r.host_id));
  }
  line("intent", base::Sprintf("%s: %s", r.decoded.spec.name, r.decoded.spec.summary));
  line("class", classInWords(r.decoded.spec.cls));
  line("parameters", paramsInWords(r.decoded.params));
  line("valid from", when(job.not_before, local));
  line("valid until", when(job.not_after, local));
  if (!job.not_before.IsZero() && !job.not_after.IsZero()) {
    line("lasting",
         base::FormatDuration(signedInstant(job.not_after) - signedInstant(job.not_before)));
  }
  if (const std::optional<absl::Time> deadline = DefaultDeadline(job)) {
    const int64_t limit = defaultMaxJobAgeSeconds();
    const bool window_first = *deadline < signedInstant(job.not_before) + absl::Seconds(limit);
    line("taken until",
         whenInstant(*deadline, local) +
             (window_first
                  ? base::Sprintf(": the window's end, before a host with the default policy "
                                  "(limits.max_job_age_seconds = %d) finds the job too old",
                                  limit)
                  : base::Sprintf(": a host with the default policy refuses the job once it is "
                                  "%s past its start (limits.max_job_age_seconds = %d)",
                                  base::FormatDuration(absl::Seconds(limit)), limit)) +
             "; a host's own limit may differ");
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
  if (intent::RequiresOnlineSignature(r.decoded.spec.cls)) {
    return base::Failf(
        "%s is a routine intent: hosts take it only with the control plane's online key, never "
        "with a key of their trusted signers, so a signature made here would be refused",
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

base::Result<void> CheckHost(const Reviewed& r, std::string_view host_id) {
  if (r.host_id.empty() || r.host_id == host_id) return {};
  return base::Failf(
      "the job was prepared for host %q, not %q; sign it for %s, or have the control plane "
      "prepare a job for %s",
      r.host_id, host_id, r.host_id, host_id);
}

base::Result<void> StartWindowAt(Reviewed& r, absl::Time start) {
  protocol::Job& job = r.job;
  if (job.not_before.IsZero() || job.not_after.IsZero()) {
    return base::Fail("--not-before needs a job with a validity window (notBefore and notAfter)");
  }
  const absl::Duration length = signedInstant(job.not_after) - signedInstant(job.not_before);
  const absl::Time from = absl::FromUnixSeconds(absl::ToUnixSeconds(start));
  job.not_before = base::Timestamp::UTC(from);
  job.not_after = base::Timestamp::UTC(from + length);
  return {};
}

base::Result<std::string> JobText(const Reviewed& r) {
  json::Value v = TRY(json::Encode(r.job));
  if (!r.host_id.empty()) v.Set("hostId", json::Value(r.host_id));
  return json::WriteCompact(v);
}

}  // namespace morlend::sign
