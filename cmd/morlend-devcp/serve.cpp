// serve: the four agent endpoints over HTTPS with client certificates.
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "absl/time/clock.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/pki.h"
#include "cmd/morlend-devcp/plane.h"
#include "cmd/morlend-devcp/record.h"
#include "cmd/morlend-devcp/store.h"
#include "cmd/morlend-devcp/watch.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::devcp {
namespace {

// The TLS 1.2 suites the agent offers that fit an ECDSA server key; TLS 1.3
// keeps OpenSSL's defaults.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
// 16 << 20 is 16,777,216 bytes (16 MiB), the largest request body set_payload_max_length lets
// through to a handler.
constexpr size_t kMaxBody = size_t{16} << 20;
// Worker count of the pool that new_task_queue builds; at most this many requests are handled at
// once.
constexpr size_t kThreads = 16;

// Filled by ServeCommand from its flags, where cert_days and heartbeat_seconds are held to
// 1..3650.
struct ServeOptions {
  std::string dir;
  std::string listen;
  int64_t cert_days = 90;
  int64_t heartbeat_seconds = 60;
  std::string record_dir;  // empty: exchanges are not recorded
};

// A port of 0 asks serve to bind any free port and use the one it gets.
struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
};

// Splitting at the last colon keeps an IPv6 host whole: "[::1]:8443" gives host "::1" and port
// 8443, and so does "::1:8443"; ":8443" is refused because the colon is the first character.
base::Result<ListenAddress> parseListen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return base::Failf("--listen %q is not HOST:PORT", text);
  }
  std::string_view host = text.substr(0, colon);
  // Brackets are stripped only when both are there; "[::1" stays as written.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view digits = text.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // This refuses an empty port, trailing text such as "8443x", a value too large for int
  // (from_chars reports out of range) and anything outside 0..65535, "-1" included.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > 65535) {
    return base::Failf("--listen %q has no usable port", text);
  }
  return ListenAddress{std::string(host), port};
}

// The URL an agent on this machine uses to reach the address.
std::string urlFor(const ListenAddress& addr, int port) {
  std::string host = addr.host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return base::Sprintf("https://%s:%d", host, port);
}

// Called by the SSLServer constructor on its context; on the first failing step it stores the
// message and the OpenSSL error in `error` and returns false, which serve reports when the server
// is not valid.
bool setupTLS(SSL_CTX& ctx, const Store& store, std::string& error) {
  const std::string ca = store.Path(kCACert);
  auto fail = [&](std::string_view what) {
    error = base::Sprintf("setting up TLS: %s: %s", what, OpenSSLError());
    return false;
  };
  // TLS 1.2 at least, with compression and renegotiation turned off.
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(&ctx, kCiphers) != 1) return fail("the cipher list");
  if (SSL_CTX_use_certificate_chain_file(&ctx, store.Path(kServerCert).c_str()) != 1)
    return fail(store.Path(kServerCert));
  if (SSL_CTX_use_PrivateKey_file(&ctx, store.Path(kServerKey).c_str(), SSL_FILETYPE_PEM) != 1)
    return fail(store.Path(kServerKey));
  // Confirms that the key loaded matches the certificate chain loaded just before.
  if (SSL_CTX_check_private_key(&ctx) != 1) return fail("the server key");
  // Clients must present a certificate of this CA, issued for client use.
  if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) return fail(ca);
  // The CA names are sent in the certificate request so the client can choose a certificate from
  // this CA; the list is handed to the context, which owns it from then on.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
  if (names == nullptr) return fail(ca);
  SSL_CTX_set_client_CA_list(&ctx, names);
  // A handshake without a client certificate fails; with no verify callback OpenSSL's own chain
  // check against the loaded CA decides.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The leaf certificate must also be allowed for TLS client use.
  SSL_CTX_set_purpose(&ctx, X509_PURPOSE_SSL_CLIENT);
  static const unsigned char kSessionContext[] = "morlend-devcp";
  // OpenSSL will not resume a session on a context that verifies peers unless a session id context
  // is set; the length leaves out the array's terminating NUL.
  SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
  return true;
}

// The common name of the verified client certificate; empty without one.
std::string peerHost(const httplib::Request& req) {
  // Without TLS there is no peer certificate to read.
  if (req.ssl == nullptr) return "";
  // get1 takes a reference of its own on the certificate, which X509_free below gives back after
  // the name is copied.
  X509* peer = SSL_get1_peer_certificate(req.ssl);
  if (peer == nullptr) return "";
  std::string cn = CommonName(peer);
  X509_free(peer);
  return cn;
}

// What the request log line needs beyond the request and the response; the
// handlers run on the thread that then writes the line.
struct RequestNote {
  // Set by the pre-routing handler, added to by send and read, then reset, by the logger, all for
  // one request on one thread.
  absl::Time start;
  std::string host;
  std::vector<base::log::Attr> attrs;
};
thread_local RequestNote t_note;

// The reply's log attributes are kept until the logger appends them to the request's line; a
// second send for the same request replaces them.
void send(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  res.set_content(std::move(reply.body), "application/json");
  t_note.attrs = std::move(reply.log);
}

// The headers the agent API speaks of, as the exchange carried them.
std::vector<std::pair<std::string, std::string>> contractHeaders(
    const httplib::Headers& headers, std::initializer_list<const char*> names) {
  // Only the names asked for, in their order; a header the message lacks is left out, and find
  // returns the first of repeated values.
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : names) {
    if (auto it = headers.find(name); it != headers.end()) out.emplace_back(name, it->second);
  }
  return out;
}

// Runs from the logger after the handlers, with the response read-only, so a failure to record is
// only logged and never changes the reply; the target is preferred because it keeps the query
// string.
void record(Recorder& recorder, const httplib::Request& req, const httplib::Response& res) {
  const Exchange ex{
      .method = req.method,
      .target = req.target.empty() ? req.path : req.target,
      .status = res.status,
      .request_headers = contractHeaders(req.headers, {"Accept", "Content-Type", "User-Agent"}),
      .request_body = req.body,
      .reply_headers = contractHeaders(res.headers, {"Content-Type", "Retry-After"}),
      .reply_body = res.body};
  if (auto r = recorder.Record(ex); !r) {
    base::log::Warn("could not record an exchange", {{"error", r.error()}});
  }
}

void route(httplib::SSLServer& server, ControlPlane& plane, Recorder* recorder) {
  // Each request first has its peer's common name checked by the plane (empty without a
  // certificate); a refusal is sent here and Handled keeps every endpoint from running.
  server.set_pre_routing_handler([&plane](const httplib::Request& req, httplib::Response& res) {
    t_note = RequestNote{absl::Now(), peerHost(req), {}};
    if (auto refused = plane.Authorise(t_note.host)) {
      send(res, std::move(*refused));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/agent/v1/heartbeat", [&plane](const httplib::Request& req, httplib::Response& res) {
    send(res, plane.Heartbeat(t_note.host, req.body));
  });
  server.Get("/agent/v1/jobs", [&plane](const httplib::Request& req, httplib::Response& res) {
    send(res, plane.PollJobs(t_note.host, req.get_param_value("wait")));
  });
  // The capture is the job id segment: "/agent/v1/jobs/a1/result" gives "a1" in matches[1].
  server.Post(R"(/agent/v1/jobs/([^/]+)/result)",
              [&plane](const httplib::Request& req, httplib::Response& res) {
                send(res, plane.Result(t_note.host, req.matches[1].str(), req.body));
              });
  server.Post("/agent/v1/renew", [&plane](const httplib::Request& req, httplib::Response& res) {
    send(res, plane.Renew(t_note.host, req.body));
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body already set, such as a reply sent by the plane with an error status, is left as it
    // is.
    if (!res.body.empty()) return;
    const bool no_route = res.status == 404;
    // Only 404 is reported as not_found; any other error status, such as 413 for an oversized
    // body, becomes bad_request with "the request was refused with 413".
    send(res, ErrorReply(res.status, no_route ? "not_found" : "bad_request",
                         no_route ? base::Sprintf("no endpoint %s %s", req.method, req.path)
                                  : base::Sprintf("the request was refused with %d", res.status)));
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // Every exception gets the same 500 reply; nothing of the exception reaches the client.
        send(res, ErrorReply(500, "internal", "the request failed"));
      });
  // The recorder pointer is captured by value and is null when recording is off; 5xx logs as an
  // error, 4xx as a warning, the rest as info.
  server.set_logger([recorder](const httplib::Request& req, const httplib::Response& res) {
    if (recorder != nullptr) record(*recorder, req, res);
    std::vector<base::log::Attr> attrs = {
        {"method", req.method},
        {"path", req.target.empty() ? req.path : req.target},
        {"status", res.status},
        {"host", t_note.host},
        {"remote", base::Sprintf("%s:%d", req.remote_addr, req.remote_port)},
        {"duration", absl::Now() - t_note.start}};
    for (base::log::Attr& a : t_note.attrs) attrs.push_back(std::move(a));
    base::log::Default()->Log(res.status >= 500   ? base::log::Level::kError
                              : res.status >= 400 ? base::log::Level::kWarn
                                                  : base::log::Level::kInfo,
                              "request", attrs);
    // Cleared so no host, start time or attributes of this request carry over to the next one on
    // the same thread.
    t_note = RequestNote{};
  });
}

// Order matters: the store, address, plane and recorder are checked before any socket is opened,
// signals are masked before any thread starts, and the URL file is written only after the bind has
// fixed the port.
int serve(const ServeOptions& opt) {
  auto store = Store::Open(opt.dir);
  if (!store) return ReportFailure(store.error());
  auto addr = parseListen(opt.listen);
  if (!addr) return ReportFailure(addr.error());
  // An existing hosts directory is fine; a new one gets mode 0750.
  if (::mkdir(store->Path("hosts").c_str(), 0750) != 0 && errno != EEXIST) {
    return ReportFailure(base::PathError("mkdir", store->Path("hosts"), errno));
  }
  PlaneOptions plane_options;
  // Days become hours: the default of 90 gives 2160 hours.
  plane_options.cert_lifetime = absl::Hours(24) * opt.cert_days;
  plane_options.heartbeat_seconds = opt.heartbeat_seconds;
  auto plane = ControlPlane::Load(*store, plane_options);
  if (!plane) return ReportFailure(plane.error());
  std::unique_ptr<Recorder> recorder;
  if (!opt.record_dir.empty()) {
    auto opened = Recorder::Open(opt.record_dir);
    if (!opened) return ReportFailure(opened.error());
    recorder = std::move(*opened);
  }

  std::string tls_error;
  // The constructor runs the lambda at once, which is why tls_error can be read right after it.
  httplib::SSLServer server([&](SSL_CTX& ctx) { return setupTLS(ctx, *store, tls_error); });
  if (!server.is_valid())
    return ReportFailure(tls_error.empty() ? "setting up TLS failed" : tls_error);
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_payload_max_length(kMaxBody);
  // Idle keep-alive connections are closed after 3 seconds.
  server.set_keep_alive_timeout(3);
  // A reply goes out as its headers, then its body: with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the headers,
  // 40 ms on Linux for every reply that carries one.
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server share the port and take half of the requests; a live listener
  // must make the bind fail instead.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The recorder is declared before the server, so it is destroyed after it and the pointer stays
  // good for every request.
  route(server, **plane, recorder.get());

  // Signals are taken by one thread with sigwait; every other thread,
  // the server's workers included, has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the main thread's own "stop waiting"
  // Masked on the main thread while it is the only one, so every thread started later inherits the
  // mask and only sigwait receives these signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Cleared so a bind failure that sets no errno is reported as "the address cannot be used"
  // rather than with a stale error.
  errno = 0;
  int port = addr->port;
  // bind_to_any_port returns the port it got, which replaces 0 so the URL names the real port; a
  // non-positive return means failure.
  const bool bound = port == 0 ? (port = server.bind_to_any_port(addr->host)) > 0
                               : server.bind_to_port(addr->host, port);
  if (!bound) {
    const int err = errno;
    return ReportFailure(
        base::Sprintf("listening on %s: %s", opt.listen,
                      err != 0 ? base::ErrnoText(err) : "the address cannot be used"));
  }
  const std::string url = urlFor(*addr, port);
  if (auto w = store->Write(kServerURL, url + "\n", 0644); !w) return ReportFailure(w.error());

  QueueWatcher watcher(*store, **plane);
  // A failed watcher is not fatal: the server runs on and the warning says polls look every second
  // instead.
  if (auto w = watcher.Start(); !w) {
    base::log::Warn("cannot watch for queued jobs; polls look every second",
                    {{"error", w.error()}});
  }

  // The signal that stopped the server, or 0 when listening ended some other way.
  std::atomic<int> stopped_by{0};
  std::thread signal_thread([&] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      // SIGUSR1 comes only from the main thread below, to end this thread without stopping
      // anything.
      if (sig == SIGUSR1) return;
      stopped_by = sig;
      base::log::Info("stopping", {{"signal", std::string(sigabbrev_np(sig))}});
      (*plane)->Stop();
      server.stop();
      return;
    }
  });

  base::log::Info("listening", {{"url", url}, {"dir", opt.dir}});
  // Blocks until server.stop() from the signal thread or a failure ends the listen.
  const bool ran = server.listen_after_bind();
  (*plane)->Stop();
  watcher.Stop();
  // With no signal taken, the signal thread is still in sigwait; SIGUSR1 aimed at that thread
  // wakes it so the join can return.
  if (stopped_by == 0) pthread_kill(signal_thread.native_handle(), SIGUSR1);
  signal_thread.join();

  // Leave the URL only while this server answers at it.
  if (auto current = store->Read(kServerURL); current && *current == url + "\n") {
    ::unlink(store->Path(kServerURL).c_str());
  }
  // A failure is reported only when listening ended false without a stop signal.
  if (stopped_by == 0 && !ran) return ReportFailure(base::Sprintf("serving on %s stopped", url));
  base::log::Info("stopped", {});
  return 0;
}

}  // namespace

// ParseWithDir fills opt.dir and returns a status when the command must end there; the same
// 1..3650 check guards both numeric flags, and the default logger is set before serve so every
// line carries the component and version.
int ServeCommand(Args args) {
  base::flags::FlagSet fs("serve");
  ServeOptions opt;
  const std::string* listen = fs.String("listen", "127.0.0.1:8443", "address and port to serve on");
  auto positive = [](const int64_t& n) -> base::Result<void> {
    if (n < 1 || n > 3650) return base::Fail("must be between 1 and 3650");
    return {};
  };
  const int64_t* cert_days =
      fs.Int("cert-days", 90, "lifetime in days of the certificates renewal issues", positive);
  const int64_t* heartbeat =
      fs.Int("heartbeat-seconds", 60, "the heartbeat interval the replies ask for", positive);
  const std::string* record_dir =
      fs.String("record", "", "keep a copy of every exchange in this directory, one file each");
  if (auto status = ParseWithDir(fs, args, opt.dir)) return *status;
  opt.listen = *listen;
  opt.cert_days = *cert_days;
  opt.heartbeat_seconds = *heartbeat;
  opt.record_dir = *record_dir;
  base::log::SetDefault(
      base::log::Logger(2, {{"component", "devcp"}, {"version", buildinfo::Version}}));
  return serve(opt);
}

}  // namespace morlend::devcp
