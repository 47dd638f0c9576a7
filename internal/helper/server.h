// The server side of the helper protocol: one connection, one request, one
// reply.
//
// Serve first checks the peer's credentials (SO_PEERCRED): their uid must
// be root's or the agent account's, looked up by name for every
// connection. A refused peer (or one whose credentials cannot be read) is
// answered at once, its request unread, and the connection is shut down.
// For any other peer Serve reads the request until the peer half-closes
// (at most privsep::kMaxRequestBytes, within a time bound), and only then
// answers with exactly one privsep::Response and shuts the connection down.
// Before anything is done for the peer, in this order:
//   - the request must decode strictly (privsep::DecodeRequest) and name an
//     intent this socket serves (exit code 4 otherwise, the probe
//     included);
//   - the parameters must decode with the agent's own catalogue
//     (intent::Decode);
//   - a request with a job id goes through the journal of jobs
//     (journal.h), which decides whether it is carried out at all:
//       . a job id never seen is recorded as started, durably and under
//         the job's lock, before anything below; its reply is recorded
//         before it is sent;
//       . a job already finished, asked for again with the same intent,
//         params and issuedAt, gets its recorded reply and nothing runs
//         (the audit line says "repeat": true);
//       . a job another helper process is still carrying out gets exit
//         code privsep::ExitCode::kInProgress (75), "ask again later";
//       . a job recorded as started whose helper is gone (killed, or the
//         power lost) gets exit code 1, "the helper stopped while carrying
//         out this job (started ...); its outcome is unknown", with what
//         can still be seen (for the update intents, dpkg --audit), and
//         that reply becomes the job's recorded one;
//       . the same job id with another intent, params or issuedAt, and a
//         record that cannot be read back, get exit code 1; neither runs;
//     a request without a job id (the probe) is not journalled;
//   - the host owner's policy and pause marker, read afresh, must allow the
//     job at this moment (policy::Decide; exit code 3 with its reason, and,
//     when the policy file is unusable and the closed policy decided, the
//     file and its load error).
// One audit line per connection goes to the logger: peer, job id, intent,
// parameters, outcome, error and duration; each field that echoes the
// request or the error is shortened (ending in "…") so that the line stays
// under 16 KiB, one journal record.
//
// Exit codes in the reply: 0 success, 1 failure (a bad or refused request,
// a refused peer, a failed operation, an outcome that cannot be known), 3
// refused by policy, 4 an intent this socket does not serve, 75 the job is
// still being carried out by another helper process.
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
#include "internal/privsep/privsep.h"

namespace morlend::helper {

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
// How long a peer may take to send its whole request.
inline constexpr absl::Duration kRequestTimeout = absl::Seconds(10);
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
