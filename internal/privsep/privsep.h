// The agent's side of the boundary to the privileged helpers.
//
// Work that needs root is done by separate helper services, each listening on
// a Unix stream socket under /run/morlend. This header fixes which socket
// serves which intent, how long a call may take, and the two records of the
// exchange: one Request from the agent, one Response from the helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"

namespace morlend::privsep {

// Fixed errors callers test with base::Is. Invoke wraps the first as
// "%w: %s" with the intent name; every exchange wraps the second as
// "%w: %s: %w" with the socket path and the connect error.
inline const base::Error ErrNoRoute = base::NewSentinel("privsep: no helper serves this intent");
inline const base::Error ErrUnreachable =
    base::NewSentinel("privsep: the helper socket could not be reached");

// The helper sockets, in the order Endpoints lists them.
inline constexpr std::string_view kApplyUpdatesSocket = "/run/morlend/apply-updates.sock";
inline constexpr std::string_view kRestartUnitSocket = "/run/morlend/restart-unit.sock";
inline constexpr std::string_view kRebootHostSocket = "/run/morlend/reboot-host.sock";

// The largest request ever sent and the largest reply ever accepted.
inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr size_t kMaxReplyBytes = 1048576;

// The exit codes of the helper protocol, the one list both sides use.
//
// kInProgress says that another helper process is still carrying out this
// job id: the caller keeps the job in flight and asks again later with the
// same request. It is never a job's result; every other non-zero code is
// read as the caller's status mapping says.
//
// Asking again is safe because the helpers keep a journal of job ids (root's
// own, under /var/lib/morlend-helper): a job that has finished, asked for
// with the same request, gets the reply it got the first time and nothing
// runs again; a job whose helper stopped half-way (killed, or the power
// lost) gets kFailed and an error saying that its outcome is unknown; the
// same job id with another request is refused with kFailed. Every request
// but the probe must carry a valid job id.
enum class ExitCode : int64_t {
  kSucceeded = 0,
  kFailed = 1,
  kRefusedByPolicy = 3,
  kUnsupported = 4,
  kInProgress = 75,
};

// The number a reply carries for `code`.
[[nodiscard]] constexpr int64_t Code(ExitCode code) { return static_cast<int64_t>(code); }

// A reply's exit code compared with one of the protocol's.
[[nodiscard]] constexpr bool operator==(int64_t got, ExitCode want) { return got == Code(want); }

// What a helper's journal knows of a job id, the answer to a lookup.
//   kFinished       the job ran to its end; the reply is the one first sent
//   kInProgress     another helper process holds the job (exit code 75)
//   kOutcomeUnknown the job was started and its helper is gone (exit code 1)
//   kNeverSeen      the journal holds no record of the job (exit code 1)
// kNone is the zero value: a reply that is not to a lookup.
enum class JournalState { kNone, kFinished, kInProgress, kOutcomeUnknown, kNeverSeen };

// "finished", "in_progress", "outcome_unknown", "never_seen"; "" for kNone.
[[nodiscard]] std::string_view ToString(JournalState state);

// The state named by `text`, or nullopt for any other text ("" included).
[[nodiscard]] std::optional<JournalState> ParseJournalState(std::string_view text);

// The intent a probe sends. It is in no route and in no catalogue, so a
// correct helper refuses it with a non-zero exit code.
inline constexpr std::string_view kProbeIntent = "morlend.unroutable.probe";

// The socket that serves `intent`, or nullopt when no helper does.
[[nodiscard]] std::optional<std::string> Endpoint(std::string_view intent);

// The distinct helper sockets: apply-updates, restart-unit, reboot-host.
[[nodiscard]] std::vector<std::string> Endpoints();

// How long one helper call for `intent` may take: 45 minutes for the two
// update intents, 2 minutes for any other.
[[nodiscard]] absl::Duration InvokeFor(std::string_view intent);

// What the agent asks a helper to do. Encoded as one compact object with
// the members jobId, intent, params, issuedAt, job in that order (job only
// when it is not empty); a lookup as jobId, intent and "lookup":true alone.
struct Request {
  std::string job_id;  // empty for a probe
  std::string intent;
  // The job's parameter object as JSON text; embedded as JSON, not as a
  // string. Empty text stands for null.
  std::string params;
  // Written in the offset it carries, with a fraction only where it has
  // one; the zero Timestamp is written as 0001-01-01T00:00:00Z.
  base::Timestamp issued_at;
  // The job exactly as the control plane sent it, as the compact JSON text
  // of the whole job object (every member its signature covers and the
  // signature itself); embedded as a JSON object, left out when empty. A
  // helper requires it for the intents the host owner's offline key signs
  // and verifies it itself.
  std::string job;
  // Asks what the helper's journal knows of job_id for this intent. The
  // helper answers from its journal only: it never starts, records or
  // changes anything for a lookup.
  bool lookup = false;
};

// What a helper answers. Unknown members are ignored, missing ones keep
// these zero values; exitCode must be present and a number.
struct Response {
  int64_t exit_code = 0;  // 0 is success
  std::string output;
  bool output_truncated = false;  // the helper already shortened output
  std::string error;
  // Only in a reply to a lookup: ToString of the JournalState.
  std::string journal;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("exitCode", &Response::exit_code),
        json::Field("output", &Response::output, json::kOmitEmpty),
        json::Field("outputTruncated", &Response::output_truncated, json::kOmitEmpty),
        json::Field("error", &Response::error, json::kOmitEmpty),
        json::Field("journal", &Response::journal, json::kOmitEmpty));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// The compact JSON text of `req`. Fails with "privsep: encoding the
// request: %w" when params is not exactly one JSON value or a job that is
// not empty is not exactly one JSON object. The length is not
// checked here; the exchange refuses anything over kMaxRequestBytes.
[[nodiscard]] base::Result<std::string> EncodeRequest(const Request& req);

// One Response from the whole of `text`: a single JSON object, optionally
// followed by white space. Fails with "privsep: the helper's reply could
// not be decoded: %w". A reply that is not an object (null included), or
// whose "exitCode" is missing or null (a repeated key's last value
// counts), is refused rather than read as a successful exit code 0.
[[nodiscard]] base::Result<Response> DecodeResponse(std::string_view text);

// The Request in the whole of `text`, decoded strictly, as a helper reads
// it: one JSON object (only white space after it) whose members are
// "jobId", "intent", "params", "issuedAt", "job" and "lookup", "intent"
// being required and "issuedAt" too unless "lookup" is true; any other
// member, a member given twice (in another letter case too), a key repeated
// anywhere inside params or job (`member "params.unit" is given twice`:
// both travel on re-encoded, which keeps only the last), a job that is not
// an object, or a value of the wrong type is refused. `params` comes back
// as the compact text of the value ("null" for JSON null or when absent),
// `job` as the compact text of the object ("" when absent). Fails with
// "privsep: the request could not be decoded: %w".
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view text);

// The compact JSON text of `resp`, for helpers written against this header
// (the tests' helpers among them).
[[nodiscard]] base::Result<std::string> EncodeResponse(const Response& resp);

// Something that carries a Request to a helper and brings back its answer.
// A helper's refusal is a Response with a non-zero exit code, not an error.
class Invoker {
 public:
  virtual ~Invoker() = default;
  [[nodiscard]] virtual base::Result<Response> Invoke(const base::Context& ctx,
                                                      const Request& req) = 0;
};

}  // namespace morlend::privsep
