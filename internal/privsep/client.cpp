#include "internal/privsep/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "internal/base/format.h"

namespace morlend::privsep {
namespace {

// How long to wait before connecting again while the helper's queue of
// pending connections is full (a Unix socket has no "in progress" state).
constexpr absl::Duration kBacklogRetry = absl::Milliseconds(5);

// Writes all of `data` to `fd` (non-blocking), waiting for room together
// with the context.
base::Result<void> sendAll(const base::Context& ctx, int fd, std::string_view data) {
  bool socket = true;
  size_t off = 0;
  while (off < data.size()) {
    // Checks the context first, so an ended one stops the write at once.
    TRY(base::WaitFd(ctx, fd, POLLOUT));
    const char* p = data.data() + off;
    const size_t left = data.size() - off;
    // MSG_NOSIGNAL: a helper that went away must give EPIPE, not SIGPIPE.
    ssize_t n = socket ? ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, p, left);
    if (n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(base::SyscallError("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Reads until end of input or until `limit` bytes are in hand, whichever
// comes first. One buffer of exactly `limit` bytes is allocated and never
// grown, so a flooding helper cannot make the agent hold more; its pages are
// only touched as bytes arrive.
struct Reply {
  std::unique_ptr<char[]> data;
  size_t len = 0;
  [[nodiscard]] std::string_view text() const { return {data.get(), len}; }
};

base::Result<Reply> readUpTo(const base::Context& ctx, int fd, size_t limit) {
  Reply r{std::unique_ptr<char[]>(new char[limit]), 0};
  while (r.len < limit) {
    TRY(base::WaitFd(ctx, fd, POLLIN));
    const ssize_t n = ::read(fd, r.data.get() + r.len, limit - r.len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(base::SyscallError("read", errno));
    }
    r.len += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace

base::Result<base::UniqueFd> DialUnix(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    return base::Fail(base::SyscallError("connect", path.empty() ? ENOENT : ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(base::SyscallError("socket", errno));
  while (true) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return fd;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      TRY(base::Sleep(ctx, kBacklogRetry));
      continue;
    }
    if (err == EINPROGRESS) {
      TRY(base::WaitFd(ctx, fd.get(), POLLOUT));
      int soerr = 0;
      socklen_t sl = sizeof(soerr);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
      if (soerr == 0) return fd;
      return base::Fail(base::SyscallError("connect", soerr));
    }
    return base::Fail(base::SyscallError("connect", err));
  }
}

base::Result<Response> Client::Invoke(const base::Context& ctx, const Request& req) {
  const std::optional<std::string> path = Endpoint(req.intent);
  if (!path) return base::Failf("%w: %s", ErrNoRoute, req.intent);
  return InvokeOn(ctx, *path, req);
}

base::Result<Response> Client::Probe(const base::Context& ctx, const std::string& path) {
  Request probe;
  probe.intent = std::string(kProbeIntent);
  probe.params = "{}";
  // issued_at stays the zero Timestamp.
  return InvokeOn(ctx, path, probe);
}

base::Result<Response> Client::InvokeOn(const base::Context& ctx, const std::string& path,
                                        const Request& req) {
  auto dialed = dialer_ ? dialer_(ctx, path) : DialUnix(ctx, path);
  if (!dialed) return base::Failf("%w: %s: %w", ErrUnreachable, path, dialed.error());
  // Closed on every return below, whichever way the exchange ends; when the
  // context ends, the wait in progress returns at once and this closes the
  // connection, so the helper sees the agent go away.
  const base::UniqueFd conn = std::move(*dialed);
  const int fd = conn.get();
  if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::Failf("privsep: sending the request: %w", base::SyscallError("fcntl", errno));
  }

  auto text = EncodeRequest(req);
  if (!text) return base::Fail(std::move(text).error());
  if (text->size() > kMaxRequestBytes) {
    return base::Failf("privsep: request is %d bytes, limit %d", text->size(), kMaxRequestBytes);
  }
  if (auto sent = sendAll(ctx, fd, *text); !sent) {
    return base::Failf("privsep: sending the request: %w", sent.error());
  }
  // The half-close is the end of the request. Something other than a
  // socket cannot be half-closed and is left as it is.
  if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTSOCK) {
    return base::Failf("privsep: finishing the request: %w", base::SyscallError("shutdown", errno));
  }

  auto reply = readUpTo(ctx, fd, kMaxReplyBytes + 1);
  if (!reply) return base::Failf("privsep: reading the reply: %w", reply.error());
  if (reply->len > kMaxReplyBytes) {
    return base::Failf("privsep: reply exceeds %d bytes", kMaxReplyBytes);
  }
  if (reply->len == 0)
    return base::Fail("privsep: the helper closed the connection without replying");
  return DecodeResponse(reply->text());
}

}  // namespace morlend::privsep
