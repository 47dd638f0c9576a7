#include "internal/agent/jobs/execute.h"

#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/format.h"
#include "internal/collect/apt.h"
#include "internal/collect/collect.h"
#include "internal/collect/collector/collector.h"
#include "internal/collect/services.h"
#include "internal/json/record.h"

namespace morlend::agent::jobs {

namespace {

// The result of services.list.
struct ServiceList {
  std::vector<collect::Unit> services;
  bool truncated = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("services", &ServiceList::services),
                           json::Field("truncated", &ServiceList::truncated));
  }
};

template <typename T>
base::Result<json::Value> encodeResult(const T& v) {
  return json::Encode(v);
}

// Whether the client can send `req` at all: it encodes, within the
// exchange's bound.
bool sendable(const privsep::Request& req) {
  auto text = privsep::EncodeRequest(req);
  return text && text->size() <= privsep::kMaxRequestBytes;
}

bool interrupted(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

Status StatusForExit(int64_t exit_code) {
  if (exit_code == privsep::ExitCode::kSucceeded) return Status::kSucceeded;
  if (exit_code == privsep::ExitCode::kRefusedByPolicy) return Status::kRefusedByPolicy;
  if (exit_code == privsep::ExitCode::kUnsupported) return Status::kUnsupportedIntent;
  return Status::kFailed;
}

std::string ClipEcho(std::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  size_t cut = kMaxEchoBytes;
  // Back off continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return base::Sprintf("%s... (%d bytes)", text.substr(0, cut), text.size());
}

std::string PreRecordedOutput(std::string_view intent_name) {
  std::string out = "This result was written and fsynced before the operation began, because ";
  out += intent_name;
  out += " can complete by the host disappearing. If the host came ";
  out += "back and the operation had failed, a later result replaced this one.";
  return out;
}

base::Result<json::Value> Execute(const base::Context& ctx, const intent::Spec& spec,
                                  const intent::Params& /*params*/,
                                  const collect::Platform& platform, const policy::Policy& policy) {
  const std::string& name = spec.name;
  if (name == "facts.collect") {
    const collect::Facts facts =
        TRY(collect::Gather(ctx, platform, collect::collector::All(), policy));
    return encodeResult(facts);
  }
  if (name == "services.list") {
    collect::UnitList units = TRY(collect::ListUnits(ctx));
    return encodeResult(ServiceList{std::move(units.units), units.truncated});
  }
  if (name == "reboot.checkRequired") {
    collect::RebootOutcome outcome = platform.RebootRequired(ctx);
    if (outcome.error) return base::Fail(std::move(*outcome.error));
    return encodeResult(outcome.report);
  }
  if (name == "packages.listUpgradable") {
    const std::vector<collect::Package> packages = TRY(platform.UpgradablePackages(ctx));
    return encodeResult(collect::Summarise(packages));
  }
  return base::Failf("agent: %s has no executor", name);
}

privsep::Request HelperRequest(const protocol::Job& job, std::string_view intent_name,
                               std::string raw_params) {
  privsep::Request req;
  req.job_id = job.id;
  req.intent = std::string(intent_name);
  req.params = std::move(raw_params);
  req.issued_at = EffectiveIssueTime(job);
  // The job as it was signed, so that the helper can verify it itself. A
  // decoded job always encodes; were it not to, the helper would refuse
  // the destructive intents that need it, which fails closed.
  if (auto text = json::EncodeCompact(job)) req.job = std::move(*text);
  return req;
}

void CompleteFromReply(protocol::ResultRequest& result, privsep::Response reply) {
  result.exit_code = reply.exit_code;
  result.status = ToString(StatusForExit(reply.exit_code));
  result.error = std::move(reply.error);
  std::tie(result.output, result.output_truncated) =
      protocol::TruncateOutput(std::move(reply.output), reply.output_truncated);
}

std::optional<protocol::ResultRequest> Runner::Run(const base::Context& ctx,
                                                   const protocol::Job& given) const {
  // No catalogue name is anywhere near the bound, so the clipped name is
  // refused as unknown just as the whole one would be, and the refusal
  // quotes only the clipped form.
  protocol::Job clipped;
  if (given.intent.size() > kMaxEchoBytes) {
    clipped = given;
    clipped.intent = ClipEcho(given.intent);
  }
  const protocol::Job& job = given.intent.size() > kMaxEchoBytes ? clipped : given;
  const absl::Time started = now();
  protocol::ResultRequest result;
  result.job_id = job.id;
  result.started_at = base::Timestamp::UTC(started);

  // The record is written once the signature has verified and before the
  // nonce is spent: a nonce found recorded later was spent by this job.
  // A job already in flight is one whose acceptance was cut short, handed
  // back by ResolveInFlight to be finished; one that passed acceptance is
  // only ever resolved, never run again.
  bool resumed = false;
  if (in_flight != nullptr && in_flight->Holds(job.id)) {
    auto held = in_flight->Load(job.id);
    if (held && held->accepted) return std::nullopt;
    resumed = held.has_value();
  }

  std::optional<InFlightRecord> record;
  auto record_in_flight = [&](const intent::Spec& spec,
                              const std::string& raw) -> base::Result<void> {
    InFlightRecord r = TRY(ReceivedRecord(job, HelperRequest(job, spec.name, raw),
                                          result.started_at, in_flight->BootID()));
    TRY(in_flight->Write(r));
    record = std::move(r);
    return {};
  };
  AcceptInputs inputs{.host_id = host_id,
                      .trusted = signers,
                      .online = online_key,
                      .nonces = *nonces,
                      .clock_offset = clock_offset,
                      .now = started,
                      .policy = policy};
  if (in_flight != nullptr) inputs.before_nonce = record_in_flight;
  inputs.resumed = resumed;
  const Acceptance decided = AcceptJob(inputs, job);
  if (const Refusal* refused = decided.refusal(); refused != nullptr) {
    result.status = ToString(refused->status);
    result.error = refused->message;
    result.finished_at = base::Timestamp::UTC(now());
    return result;
  }
  const AcceptedJob& acc = *decided.accepted();
  auto fail = [&](std::string message) {
    result.status = ToString(Status::kFailed);
    result.error = std::move(message);
    result.finished_at = base::Timestamp::UTC(now());
    return result;
  };

  if (!record && resumed) {
    // The nonce was spent before the agent went away, so the record was not
    // written again above; it is now, for this run.
    if (auto written = record_in_flight(acc.spec, acc.raw_params); !written) {
      return fail("the job could not be recorded as in flight: " + written.error().Message());
    }
  }
  if (record) {
    // From here on the helper may be asked; the agent's checks are never
    // run for this job again.
    record->accepted = true;
    if (auto marked = in_flight->Write(*record); !marked) {
      return fail("the job could not be recorded as accepted before its helper was asked: " +
                  marked.error().Message());
    }
  }

  if (intent::MayNotReturn(acc.spec, acc.params)) {
    if (!spool) {
      return fail(
          "refusing to start an operation that may not return: this agent has no way to record a "
          "result before it begins");
    }
    protocol::ResultRequest pre = result;
    pre.status = ToString(Status::kSucceeded);
    pre.finished_at = result.started_at;
    pre.output = PreRecordedOutput(acc.spec.name);
    if (auto recorded = spool(pre); !recorded) {
      return fail(
          "refusing to start an operation that may not return, because its result could not be "
          "recorded first: " +
          recorded.error().Message());
    }
  }

  if (intent::Privileged(acc.spec.cls)) {
    return elevate(ctx, HelperRequest(job, acc.spec.name, acc.raw_params), std::move(result));
  }

  base::Result<json::Value> value =
      platform != nullptr ? Execute(ctx, acc.spec, acc.params, *platform, policy)
                          : base::Failf("agent: %s has no platform to run on", acc.spec.name);
  result.finished_at = base::Timestamp::UTC(now());
  if (!value) {
    result.status = ToString(Status::kFailed);
    result.error = interrupted(value.error())
                       ? "the job was interrupted: " + value.error().Message()
                       : value.error().Message();
    return result;
  }
  result.status = ToString(Status::kSucceeded);
  result.result = std::move(*value);
  return result;
}

std::optional<protocol::ResultRequest> Runner::elevate(const base::Context& ctx,
                                                       const privsep::Request& req,
                                                       protocol::ResultRequest result) const {
  if (invoker == nullptr) {
    result.status = ToString(Status::kFailed);
    result.error = "this agent has no route to the root helpers";
    result.finished_at = base::Timestamp::UTC(now());
    return result;
  }
  const base::CancelScope limit = base::WithTimeout(ctx, privsep::InvokeFor(req.intent));
  auto reply = invoker->Invoke(limit.context(), req);
  result.finished_at = base::Timestamp::UTC(now());
  // A helper keeps working when the agent goes away (an upgrade completes
  // after a stop), so an exchange cut by the stop or the time limit says
  // nothing of the job's outcome: it stays in flight and the helper is
  // asked again. A helper that could not be reached within the time limit
  // never got the request, and the job failed; one whose connection the
  // stop cut short is asked at the next start, when it may yet be carried
  // out.
  //
  // Any other failed exchange (a connection that ended without a reply, a
  // reply that does not decode, a read that failed) came after the helper
  // had the request, and says nothing of the outcome either: the helper
  // may have recorded the job and carried it out. A request that could not
  // be sent in the first place never reached it.
  const bool can_ask_again = in_flight != nullptr && in_flight->Holds(req.job_id);
  if (!reply) {
    const bool unreached = base::Is(reply.error(), privsep::ErrUnreachable) || !sendable(req);
    if (can_ask_again && (ctx.Done() || !unreached)) return std::nullopt;
    // Nothing answered, so the result carries no exit code (0 on the wire).
    result.status = ToString(Status::kFailed);
    result.error = reply.error().Message();
    return result;
  }
  if (reply->exit_code == privsep::ExitCode::kInProgress && can_ask_again) return std::nullopt;
  CompleteFromReply(result, std::move(*reply));
  return result;
}

}  // namespace morlend::agent::jobs
