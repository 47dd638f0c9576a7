// Running one job: acceptance, then the work in the agent itself for read
// intents or through a privileged helper for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/agent/jobs/accept.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"
#include "internal/intent/intent.h"
#include "internal/intent/params.h"
#include "internal/json/value.h"
#include "internal/policy/policy.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent::jobs {

// The most of a control plane's string (a job's intent name or id) that is
// quoted back in a result or a log line. Every catalogue name and every
// valid job id is far shorter; a longer string is cut here, so a server
// cannot make a result or a log line of megabytes.
inline constexpr size_t kMaxEchoBytes = 256;

// `text` when it is at most kMaxEchoBytes long; otherwise its first bytes
// up to that bound (never splitting a UTF-8 sequence), then "..." and the
// full length: "abc... (4194304 bytes)".
[[nodiscard]] std::string ClipEcho(std::string_view text);

// Writes a result durably before an operation that may not return.
using SpoolFunc = std::function<base::Result<void>(const protocol::ResultRequest&)>;

// Everything one job needs; built per job and used once. The pointers are
// shared with the agent and must outlive the Runner.
struct Runner {
  std::string host_id;
  policy::Policy policy;
  signing::SignerSet signers;                   // the host's trusted signers; may be empty
  signing::SignerSet online_key;                // the control plane's online key; may be empty
  NonceStore* nonces = nullptr;                 // the agent's one replay store; required
  const collect::Platform* platform = nullptr;  // required for read intents
  privsep::Invoker* invoker = nullptr;          // null: no route to the helpers
  absl::Duration clock_offset;                  // local clock minus the control plane's
  SpoolFunc spool;                              // empty: nothing can be pre-recorded
  // Where privileged jobs are recorded in flight; null: they are not (a
  // stop during a helper call then fails the job, as nothing could carry
  // its outcome over).
  const InFlightStore* in_flight = nullptr;
  std::function<absl::Time()> now = absl::Now;

  // Turns `job` into its result; every failure is a status with its message
  // in `error`. An intent name longer than kMaxEchoBytes is refused under
  // its clipped form. An operation that may not return (a reboot, an
  // update that may reboot) is started only after a "succeeded" result was
  // spooled for it.
  //
  // A privileged job is recorded in flight (in_flight) before its nonce is
  // spent, and marked accepted before the helper is asked. The record stays
  // for the caller to remove once the result is spooled. nullopt: the job
  // has no result yet and stays in flight for ResolveInFlight: the stop
  // context or the time limit ended the helper call, the connection ended
  // without a reply or with one that does not decode (the helper may have
  // carried the job out), or the helper said another of its processes is
  // still carrying the job out.
  //
  // A job whose record is already in flight and was never marked accepted
  // (the agent went away during acceptance) has its acceptance finished:
  // every check runs again, the policy decision included, except that a
  // nonce the store holds was spent by this very job and passes. A job
  // already marked accepted is never run again: nullopt.
  [[nodiscard]] std::optional<protocol::ResultRequest> Run(const base::Context& ctx,
                                                           const protocol::Job& job) const;

  // Hands an accepted privileged job to its helper under InvokeFor's limit
  // and completes `result` from the reply; nullopt as for Run.
  [[nodiscard]] std::optional<protocol::ResultRequest> elevate(
      const base::Context& ctx, const privsep::Request& req, protocol::ResultRequest result) const;
};

// The request the helper gets for an accepted job: its id, the catalogue's
// intent name, the re-encoded parameters, the job's time
// (EffectiveIssueTime) and the whole job as it was signed.
[[nodiscard]] privsep::Request HelperRequest(const protocol::Job& job, std::string_view intent_name,
                                             std::string raw_params);

// Completes `result` from a helper's reply: exit code, its status, the
// error text whatever the code, the output cut by TruncateOutput.
void CompleteFromReply(protocol::ResultRequest& result, privsep::Response reply);

// Runs an accepted read intent in the agent: facts.collect, services.list,
// reboot.checkRequired, packages.listUpgradable. Any other intent fails
// with "agent: NAME has no executor". A value returned beside an error is
// dropped.
[[nodiscard]] base::Result<json::Value> Execute(const base::Context& ctx, const intent::Spec& spec,
                                                const intent::Params& params,
                                                const collect::Platform& platform,
                                                const policy::Policy& policy);

// The result status for a helper's exit code (privsep::ExitCode):
// succeeded, refused_by_policy, unsupported_intent, anything else failed.
[[nodiscard]] Status StatusForExit(int64_t exit_code);

// The output of the result recorded before `intent_name` starts.
[[nodiscard]] std::string PreRecordedOutput(std::string_view intent_name);

}  // namespace morlend::agent::jobs
