// The server side of the helper protocol: one connection, one request, one
// reply.
//
// Serve first checks the peer's credentials (SO_PEERCRED): their uid must
// be root's or the agent account's, looked up by name for every
// connection. A refused peer (or one whose credentials cannot be read) is
// answered at once, its request unread, and the connection is shut down.
// For any other peer Serve reads the request until the peer half-closes
// (at most privsep::kMaxRequestBytes, within kRequestTimeout), and only
// then answers with exactly one privsep::Response and shuts the connection
// down. Nothing is recorded in the journal before the checks that an
// unprivileged peer could fail; in this order (handle() in server.cpp
// numbers the same steps):
//   0. the request decodes strictly (privsep::DecodeRequest);
//   1. it names an intent this socket serves (privsep::Endpoint; exit code
//      4 otherwise, the probe included);
//   2. it carries a valid job id (protocol::ValidJobID), whatever the intent;
//   3. a lookup is answered from the journal alone (LookupJob: finished,
//      in_progress, outcome_unknown or never_seen), and nothing else happens;
//      it carries no parameters, so it is answered before they are decoded;
//   4. its parameters decode with the agent's own catalogue (intent::Decode);
//   5. a destructive intent (one the host owner's offline key signs) must
//      carry its job, which root verifies itself (verify.h): the signature
//      against root's own trusted-signers, for the pinned host id, a
//      notBefore, notAfter and nonce in it, and the request's jobId, intent,
//      params and issuedAt equal to the job's (issuedAt is its notBefore).
//      Routine work carries no signature root can check: its issuedAt must
//      not be the zero time nor more than 300 s ahead. Refused with exit
//      code 1 (audit outcome refused_unsigned or bad_request);
//   6. an update while another runs gets exit code 75 (busy) or, for a job
//      that finished, its recorded reply;
//   7. the journal (journal.h), under the job's lock:
//       . a job already finished, asked for again with the same intent,
//         params and issuedAt, gets its recorded reply and nothing runs
//         (the audit line says "repeat": true), whatever its window;
//       . a job another helper process is still carrying out gets 75;
//       . a job recorded as started whose helper is gone gets exit code 1,
//         "the helper stopped while carrying out this job (started ...);
//         its outcome is unknown", with what can still be seen (for the
//         update intents, dpkg --audit), and that becomes its reply;
//       . the same job id with another request, or a record that cannot be
//         read back (a link, not root's, not 0600), gets exit code 1;
//       . a job never seen is let in only when its signed window is open by
//         root's clock (exit code 1, outcome expired) and the host owner's
//         policy and pause marker, read afresh, allow it now, its age judged
//         here once from the signed notBefore (policy::Decide; exit code 3
//         with its reason, and for an unusable policy file the file and its
//         error). A refused job is not recorded. An admitted one is recorded
//         as started, durably, before anything is done;
//   8. the operation; its reply is recorded before it is sent. Updates ask
//      the policy and pause marker again before every step (not the age).
// One audit line per connection goes to the logger: peer, job id, intent,
// parameters, signer key id, outcome (Outcome), error and duration; each
// field that echoes the request or the error is shortened (ending in "…")
// so that the line stays under 16 KiB, one journal record, and a request
// that failed the peer check or the decoding costs a few hundred bytes.
//
// Exit codes in the reply (privsep::ExitCode): 0 success, 1 failure (a bad
// or refused request, a refused peer or signature, a closed window, a
// failed operation, an outcome that cannot be known), 3 refused by policy,
// 4 an intent this socket does not serve, 75 the job (or another update)
// is still being carried out.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/helper/apply.h"
#include "internal/helper/journal.h"
#include "internal/helper/reboot.h"
#include "internal/helper/units.h"
#include "internal/helper/verify.h"
#include "internal/privsep/privsep.h"

namespace morlend::helper {

// How the audit line names what came of a request: one name per outcome a
// reader must tell apart, logged from one place.
enum class Outcome {
  kSucceeded,          // the operation was carried out
  kFailed,             // it was tried and failed
  kRefusedByPolicy,    // the owner's policy or pause marker refused it (3)
  kUnsupportedIntent,  // this socket does not serve the intent (4)
  kBadRequest,         // framing, decoding, params, job id or issuedAt refused
  kRefusedPeer,        // neither root nor the agent's account
  kRefusedUnsigned,    // root's check of the owner's signature refused it
  kExpired,            // the signed validity window is not open by root's clock
  kInProgress,         // another helper process carries the job out (75)
  kBusy,               // another update is under way (75)
  kJobIdReused,        // the job id names another request
  kOutcomeUnknown,     // the job's helper stopped before recording its reply
  kLookup,             // a lookup, answered from the journal
};

// "succeeded", "failed", "refused_by_policy", "unsupported_intent",
// "bad_request", "refused_peer", "refused_unsigned", "expired",
// "in_progress", "busy", "job_id_reused", "outcome_unknown", "lookup".
[[nodiscard]] std::string_view ToString(Outcome o);

// The three sockets, by the name a unit gives on the command line.
enum class Service { kApplyUpdates, kRestartUnit, kRebootHost };

// "apply-updates", "restart-unit" or "reboot-host".
[[nodiscard]] std::string_view ToString(Service s);
// The Service named `name`; nullopt for any other text.
[[nodiscard]] std::optional<Service> ServiceNamed(std::string_view name);
// The socket path privsep gives for `s`.
[[nodiscard]] std::string_view SocketOf(Service s);
// Whether `s` carries out `intent` (exact name): whether privsep::Endpoint
// routes the intent to s's socket.
[[nodiscard]] bool Serves(Service s, std::string_view intent);

// The account whose processes may ask, besides root.
inline constexpr char kAgentAccount[] = "morlend";
// How long a peer may take to send its whole request: the agent writes it
// at once, so an idle connection holds a root process for no longer.
inline constexpr absl::Duration kRequestTimeout = absl::Seconds(2);
// How long writing the reply may take once it is ready.
inline constexpr absl::Duration kReplyTimeout = absl::Seconds(10);

// Everything Serve reads from the host; ForHost gives the real locations,
// tests point the fields at fixtures.
struct Config {
  Service service = Service::kApplyUpdates;
  std::string policy_path = "/etc/morlend/policy.toml";
  std::string paused_path = "/etc/morlend/paused";
  std::string account = kAgentAccount;
  absl::Duration request_timeout = kRequestTimeout;
  absl::Duration reply_timeout = kReplyTimeout;
  std::function<absl::Time()> now = [] { return absl::Now(); };
  ApplyConfig apply;
  // Root's journal of jobs, shared by the three sockets.
  JournalConfig journal;
  // Root's own check of destructive jobs: signers and pinned host id.
  VerifyConfig verify;
  // Where the audit line goes; the default logger when empty.
  std::shared_ptr<const base::log::Logger> audit;
};

// The real locations for the socket `s`.
[[nodiscard]] Config ForHost(Service s);

// What one connection came to, for the caller's exit status and the tests.
struct Served {
  std::optional<uid_t> peer_uid;  // absent when the credentials could not be read
  privsep::Response response;
  bool replied = false;  // the whole reply was written
};

// Handles the one request on the connected stream socket `fd` (which Serve
// does not close) and answers it. `ctx` ending (a stop of the service)
// abandons waiting for the peer; an operation under way is bounded by its
// own limits.
[[nodiscard]] Served Serve(const base::Context& ctx, int fd, const Config& config);

// The reply to a request whose peer and framing have been checked: the
// decoding, the policy re-check and the operation. For Serve and the tests.
[[nodiscard]] privsep::Response Handle(const base::Context& ctx, const privsep::Request& req,
                                       const Config& config);

}  // namespace morlend::helper
