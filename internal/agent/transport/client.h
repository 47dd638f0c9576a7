// The agent's HTTPS client of the control plane.
//
// Every exchange has the same frame: an optional JSON body out, a JSON body
// back, and an HTTPError for any reply with a status of 300 or more. The
// connection is mutual TLS: the client certificate is read from the state
// directory at every handshake, so a renewed credential is presented from
// the next new connection on without rebuilding the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/ossl.h"

namespace morlend::agent::transport {

// A reply from the control plane whose status is 300 or higher. It travels
// as the payload of a base::Error (see NewHTTPError); find it with
// base::As<HTTPError>(err), which looks through any wrapping.
struct HTTPError {
  int status = 0;
  std::string code = {};     // "error" of the reply's ErrorBody; empty when the body is not one
  std::string message = {};  // "message" of the reply's ErrorBody; empty likewise
  // From the "Retry-After" header given in seconds ("120", "1.5"); zero
  // when absent or not a number of seconds (an HTTP date). It may be zero
  // or negative when the server sent such a number; callers use only a
  // positive value.
  absl::Duration retry_after = absl::ZeroDuration();

  // "control plane returned 403 (revoked): this host was removed" when
  // `message` is not empty, else "control plane returned 403".
  [[nodiscard]] std::string Error() const;
  // True for 400, 404 and 409: a request the control plane will never accept.
  [[nodiscard]] bool Permanent() const;
};

// A base::Error whose text is e.Error() and whose payload is `e`.
[[nodiscard]] base::Error NewHTTPError(HTTPError e);

// True when `err` is or wraps an HTTPError with status 401: the control
// plane no longer accepts this host's certificate.
[[nodiscard]] bool IsUnauthorised(const base::Error& err);

// The retry_after of the HTTPError `err` is or wraps; zero otherwise.
[[nodiscard]] absl::Duration RetryAfter(const base::Error& err);

// The longest wait a server's Retry-After may impose: the longest heartbeat
// interval. A larger value is a server's mistake (or a hostile middlebox)
// and would keep the host silent for as long as it says.
inline constexpr absl::Duration kMaxRetryAfter = absl::Seconds(3600);

// RetryAfter(err), cut to kMaxRetryAfter. A cut is logged as a WARN
// "the control plane asked for a longer wait than the longest heartbeat
// interval; waiting that long instead" with "retry_after" (what the server
// asked) and "wait" (what will be waited).
[[nodiscard]] absl::Duration CappedRetryAfter(const base::Error& err);

// What a renewal returned.
struct Renewal {
  std::string certificate_pem;  // never empty
  std::string ca_bundle_pem;    // may be empty: keep the current bundle
  base::Timestamp not_after;    // in the offset the reply gave
  // The certificates the control plane presented on the connection that
  // carried the reply, its own first, as it sent them; a new CA bundle
  // must verify them. Empty when they could not be read.
  std::vector<signing::ossl::SharedX509> server_chain = {};
};

// Limits of a client's exchanges. The defaults are the agent's; tests
// shorten them.
struct ClientLimits {
  // A result report ends after this long even when its caller allows more.
  absl::Duration result_deadline = absl::Seconds(60);
  // The slowest exchange allowed: one that moves fewer than
  // `stall_min_bytes` (request and reply together) within a window of
  // `stall_window` is ended. For the heartbeat, the result report and the
  // renewal the windows start when the request starts to go out, so a
  // peer that stays silent or trickles its reply is ended after one or two
  // windows. For a long poll they start at the first complete line of the
  // reply (again after each redirect): the server holds a poll silently on
  // purpose, and the poll's own deadline bounds that wait, as it bounds a
  // status line sent a byte at a time.
  absl::Duration stall_window = absl::Seconds(20);
  int64_t stall_min_bytes = 1024;
};

struct ClientConfig {
  std::string server_url = {};  // the enrolled base URL; trailing "/" are removed
  std::string state_dir = {};   // where agent.pem and agent.pem.prev live
  // The private root set: when the file exists its certificates are the
  // only trust anchors; when it does not, or the path is empty, the
  // system's default roots are used. Read once, here.
  std::string ca_bundle_path = {};
  ClientLimits limits = {};
};

// One client keeps up to 2 idle connections for 90 s and reuses them
// between requests. Requests are made one at a time; calls from several
// threads are serialised. Every request ends when its context is cancelled
// or expires, at once, a long poll included. Other limits: connecting and
// the TLS handshake together must end within 15 s (libcurl's connect limit
// covers both phases; it has no limit of the handshake alone); a result
// report has a deadline of its own (ClientLimits::result_deadline); an
// exchange that moves too slowly is ended (ClientLimits::stall_window).
// Redirects (at most 10) keep the method and the body: a POST is sent
// again as a POST, whatever the 3xx status. Nothing it started (descriptor
// or thread) outlives it.
//
// Errors of a request:
//   transport (connection, TLS, certificate loading, deadline, cancel):
//     "agent: POST /agent/v1/heartbeat: <cause>", wrapping
//     base::ErrCanceled / base::ErrDeadlineExceeded when the context ended
//     it, and the credential error when the certificate could not be
//     loaded ("agent: loading <dir>/agent.pem: ...")
//   "agent: reading the response to GET /agent/v1/jobs?wait=25: <cause>"
//   "agent: decoding the response to POST /agent/v1/heartbeat: <cause>"
//     (also for a reply longer than 8 MiB, which is cut there)
//   "agent: POST /agent/v1/heartbeat: stalled: fewer than 1024 bytes in 20s"
//     (or "agent: reading the response to ...: stalled: ..." once the
//     reply's status came) for an exchange slower than ClientLimits allow
//   an HTTPError, not wrapped, for a status of 300 or more, a redirect
//   without a Location included
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST /agent/v1/heartbeat.
  [[nodiscard]] base::Result<protocol::HeartbeatResponse> Heartbeat(
      const base::Context& ctx, const protocol::HeartbeatRequest& req);

  // GET /agent/v1/jobs?wait=<wait_seconds>; the jobs of the reply.
  [[nodiscard]] base::Result<std::vector<protocol::Job>> PollJobs(const base::Context& ctx,
                                                                  int wait_seconds);

  // POST /agent/v1/jobs/<job_id>/result; the reply body is not read, so any
  // 2xx reply (an empty one included) is success. It ends by the earlier of
  // the caller's deadline and ClientLimits::result_deadline (60 s), so a
  // control plane that never answers cannot hold the agent.
  [[nodiscard]] base::Result<void> ReportResult(const base::Context& ctx,
                                                const protocol::ResultRequest& req);

  // POST /agent/v1/renew with the certificate request. A 2xx reply with no
  // certificate fails with "agent: the control plane renewed with no
  // certificate". The renewal carries the server's certificate chain as it
  // was presented on the connection the reply came over (a new one or one
  // kept from an earlier request).
  [[nodiscard]] base::Result<Renewal> Renew(const base::Context& ctx, std::string_view csr_pem);

  // Closes every kept connection, so that the next request makes a new one
  // and its handshake presents the credential as it is now: a connection
  // kept from before a renewal would go on speaking for the old
  // certificate. Waits for a request in progress to end. Fails only when
  // libcurl cannot make a new connection pool; the old one then stays.
  [[nodiscard]] base::Result<void> ForgetConnections();

  // The server URL without trailing "/".
  [[nodiscard]] const std::string& BaseURL() const;

  // The libcurl state; defined and used in client.cpp only.
  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);
  explicit Client(std::unique_ptr<Impl> impl);

  struct Exchange;
  // One request: `path` is appended to the base URL; `body` is the compact
  // JSON to send (empty: none); the reply body is returned for 2xx.
  [[nodiscard]] base::Result<std::string> roundTrip(const base::Context& ctx,
                                                    const Exchange& exchange);

  std::unique_ptr<Impl> impl_;
};

// Builds a client. Fails when the CA bundle exists but cannot be read
// ("agent: reading the CA bundle <path>: <error>") or holds no certificate
// ("agent: <path> contains no PEM certificate"), or when libcurl cannot be
// set up. A missing credential does not fail here: it fails every
// handshake instead.
[[nodiscard]] base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);

}  // namespace morlend::agent::transport
