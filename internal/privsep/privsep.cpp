#include "internal/privsep/privsep.h"

#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::privsep {
namespace {

struct Route {
  std::string_view intent;
  std::string_view socket;
};

// Fixed for the life of the program; a new privileged intent needs a line
// here and a helper behind the socket.
constexpr Route kRoutes[] = {
    {"packages.applySecurity", kApplyUpdatesSocket}, {"packages.applyAll", kApplyUpdatesSocket},
    {"service.start", kRestartUnitSocket},           {"service.stop", kRestartUnitSocket},
    {"service.restart", kRestartUnitSocket},         {"host.reboot", kRebootHostSocket},
};

}  // namespace

std::optional<std::string> Endpoint(std::string_view intent) {
  for (const Route& r : kRoutes) {
    if (r.intent == intent) return std::string(r.socket);
  }
  return std::nullopt;
}

std::vector<std::string> Endpoints() {
  return {std::string(kApplyUpdatesSocket), std::string(kRestartUnitSocket),
          std::string(kRebootHostSocket)};
}

absl::Duration InvokeFor(std::string_view intent) {
  // Installing updates can take long on a slow mirror; everything else is
  // one unit operation or the start of a reboot.
  if (intent == "packages.applyAll" || intent == "packages.applySecurity") {
    return absl::Minutes(45);
  }
  return absl::Minutes(2);
}

std::string_view ToString(JournalState state) {
  switch (state) {
    case JournalState::kNone:
      return "";
    case JournalState::kFinished:
      return "finished";
    case JournalState::kInProgress:
      return "in_progress";
    case JournalState::kOutcomeUnknown:
      return "outcome_unknown";
    case JournalState::kNeverSeen:
      return "never_seen";
  }
  return "";
}

std::optional<JournalState> ParseJournalState(std::string_view text) {
  for (JournalState s : {JournalState::kFinished, JournalState::kInProgress,
                         JournalState::kOutcomeUnknown, JournalState::kNeverSeen}) {
    if (text == ToString(s)) return s;
  }
  return std::nullopt;
}

base::Result<std::string> EncodeRequest(const Request& req) {
  if (req.lookup) {
    // A lookup names the job and the socket's intent, nothing else.
    json::Value v = json::Value::EmptyObject();
    v.Set("jobId", req.job_id);
    v.Set("intent", req.intent);
    v.Set("lookup", true);
    return json::WriteCompact(v);
  }
  json::Value params;  // null for empty text
  if (!req.params.empty()) {
    auto parsed = json::Parse(req.params);
    if (!parsed) return base::Failf("privsep: encoding the request: %w", parsed.error());
    params = std::move(*parsed);
  }
  auto issued = json::Encode(req.issued_at);
  if (!issued) return base::Failf("privsep: encoding the request: %w", issued.error());
  json::Value v = json::Value::EmptyObject();
  v.Set("jobId", req.job_id);
  v.Set("intent", req.intent);
  v.Set("params", std::move(params));
  v.Set("issuedAt", std::move(*issued));
  if (!req.job.empty()) {
    auto job = json::Parse(req.job);
    if (!job) return base::Failf("privsep: encoding the request: the job: %w", job.error());
    if (!job->is_object()) {
      return base::Failf("privsep: encoding the request: the job is %s, not an object",
                         json::KindName(job->kind()));
    }
    v.Set("job", std::move(*job));
  }
  return json::WriteCompact(v);
}

namespace {

// The reply's exit code alone, decoded by the same rules as Response.
struct ExitCodeOnly {
  std::optional<int64_t> exit_code;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("exitCode", &ExitCodeOnly::exit_code));
  }
};

}  // namespace

base::Result<Response> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed)
    return base::Failf("privsep: the helper's reply could not be decoded: %w", parsed.error());
  if (!parsed->is_object()) {
    return base::Failf(
        "privsep: the helper's reply could not be decoded: expected object, found %s",
        json::KindName(parsed->kind()));
  }
  // A reply without a numeric exit code must not read as success (0).
  auto exit_code = json::Decode<ExitCodeOnly>(*parsed);
  if (exit_code && !exit_code->exit_code) {
    return base::Fail(
        "privsep: the helper's reply could not be decoded: it carries no numeric \"exitCode\"");
  }
  auto resp = json::Decode<Response>(*parsed);
  if (!resp)
    return base::Failf("privsep: the helper's reply could not be decoded: %w", resp.error());
  return std::move(*resp);
}

namespace {

// The request as it travels. The two required members are optional here so
// that an absent one can be told from an empty one.
struct WireRequest {
  std::string job_id;
  std::optional<std::string> intent;
  json::Value params;
  std::optional<base::Timestamp> issued_at;
  std::optional<json::Value> job;
  bool lookup = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &WireRequest::job_id), json::Field("intent", &WireRequest::intent),
        json::Field("params", &WireRequest::params),
        json::Field("issuedAt", &WireRequest::issued_at), json::Field("job", &WireRequest::job),
        json::Field("lookup", &WireRequest::lookup));
  }
};

}  // namespace

base::Result<Request> DecodeRequest(std::string_view text) {
  // A repeated member, at any depth, is refused here: the parameters travel
  // on re-encoded, and a check that saw the first of two values must not
  // be followed by an operation that acts on the second.
  auto parsed = json::Parse(text, {.refuse_repeated_keys = true});
  if (!parsed) return base::Failf("privsep: the request could not be decoded: %w", parsed.error());
  if (!parsed->is_object()) {
    return base::Failf("privsep: the request could not be decoded: expected object, found %s",
                       json::KindName(parsed->kind()));
  }
  auto wire = json::Decode<WireRequest>(*parsed, {.strict = true});
  if (!wire) return base::Failf("privsep: the request could not be decoded: %w", wire.error());
  if (!wire->intent) {
    return base::Fail("privsep: the request could not be decoded: it carries no \"intent\"");
  }
  if (!wire->issued_at && !wire->lookup) {
    return base::Fail("privsep: the request could not be decoded: it carries no \"issuedAt\"");
  }
  if (wire->job && !wire->job->is_object()) {
    return base::Failf(
        "privsep: the request could not be decoded: member \"job\" is %s, not an object",
        json::KindName(wire->job->kind()));
  }
  Request req;
  req.job_id = std::move(wire->job_id);
  req.intent = std::move(*wire->intent);
  req.params = json::WriteCompact(wire->params);
  if (wire->issued_at) req.issued_at = *wire->issued_at;
  if (wire->job) req.job = json::WriteCompact(*wire->job);
  req.lookup = wire->lookup;
  return req;
}

base::Result<std::string> EncodeResponse(const Response& resp) { return json::EncodeCompact(resp); }

}  // namespace morlend::privsep
