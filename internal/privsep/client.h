// The exchange with a privileged helper over its Unix socket.
//
// One request and one reply per connection. The request is the compact JSON
// text alone (no length prefix, no line feed); the agent ends it by shutting
// down its sending direction, and the helper reads until end of input. The
// reply is the JSON text alone and ends when the helper closes.
//
// Every wait in the exchange (connect, each write, each read) polls the
// connection together with the context, so when the context ends (its
// deadline, or the caller cancelling) the connection is closed at once and
// the pending step fails with the context's error:
//   "privsep: sending the request: context deadline exceeded"
//   "privsep: reading the reply: context canceled"
// No thread is started, and the connection is closed before every return.
//
// Errors, in the order the exchange can meet them:
//   "privsep: the helper socket could not be reached: PATH: CAUSE" (Is
//     ErrUnreachable), CAUSE being the dialer's error, e.g.
//     "connect: no such file or directory";
//   "privsep: encoding the request: ..." (Params is not one JSON value);
//   "privsep: request is N bytes, limit 65536" (nothing is written);
//   "privsep: sending the request: ...";
//   "privsep: finishing the request: ..." (the half-close failed);
//   "privsep: reading the reply: ...";
//   "privsep: reply exceeds 1048576 bytes" (at most one byte more is read);
//   "privsep: the helper closed the connection without replying";
//   "privsep: the helper's reply could not be decoded: ...".
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/privsep/privsep.h"

namespace morlend::privsep {

// Opens a connection to the socket at `path` under `ctx`. The descriptor it
// returns must be a connected stream; the exchange makes it non-blocking
// and closes it. A descriptor that is not a socket is written to and read
// from as it is, without the half-close.
using Dialer =
    std::function<base::Result<base::UniqueFd>(const base::Context& ctx, const std::string& path)>;

// Connects to `path` as a Unix stream socket; waits (while the helper's
// queue of pending connections is full) only as long as `ctx` lives.
// Errors: "connect: no such file or directory", "connect: permission
// denied", ..., or the context's error.
[[nodiscard]] base::Result<base::UniqueFd> DialUnix(const base::Context& ctx,
                                                    const std::string& path);

class Client final : public Invoker {
 public:
  // With the default dialer (DialUnix).
  Client() = default;
  // With `dialer`; an empty function means the default.
  explicit Client(Dialer dialer) : dialer_(std::move(dialer)) {}

  // Sends `req` to the helper that serves req.Intent. An intent without a
  // route fails with "privsep: no helper serves this intent: NAME" (Is
  // ErrNoRoute) without touching any socket.
  [[nodiscard]] base::Result<Response> Invoke(const base::Context& ctx,
                                              const Request& req) override;

  // Sends the probe request (no job id, kProbeIntent, params {}, the zero
  // time) to the socket at `path`.
  [[nodiscard]] base::Result<Response> Probe(const base::Context& ctx, const std::string& path);

  // One exchange with the socket at `path`. Other packages call Invoke or
  // Probe; this is public for the package's own tests.
  [[nodiscard]] base::Result<Response> InvokeOn(const base::Context& ctx, const std::string& path,
                                                const Request& req);

 private:
  Dialer dialer_;
};

// A Client with the default dialer.
[[nodiscard]] inline Client NewClient() { return Client(); }

}  // namespace morlend::privsep
