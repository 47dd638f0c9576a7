#include "internal/agent/transport/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

#include "internal/agent/identity/credential.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/json/record.h"

namespace morlend::agent::transport {

namespace ossl = signing::ossl;

namespace {

constexpr size_t kMaxReplyBytes = size_t{8} << 20;
constexpr long kConnectTimeoutMs = 15000;  // TCP connect and TLS handshake
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnections = 2;
constexpr long kIdleLifetimeSeconds = 90;
constexpr long kMaxRedirects = 10;
// How often a wait looks at a context that has no descriptor.
constexpr int kContextCheckMs = 100;

// TLS 1.2 suites in order of preference; TLS 1.3 keeps OpenSSL's own.
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct UrlFree {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The certificates of the CA bundle at `path`; nullopt when the system's
// roots are to be used.
base::Result<std::optional<std::vector<ossl::SharedX509>>> loadRootCAs(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::nullopt;
    return base::Failf("agent: reading the CA bundle %s: %w", path, text.error());
  }
  auto certs = identity::ParseCertificates(*text);
  if (!certs) return base::Failf("agent: reading the CA bundle %s: %w", path, certs.error());
  if (certs->empty()) return base::Failf("agent: %s contains no PEM certificate", path);
  return std::optional(std::move(*certs));
}

// A number of seconds as "Retry-After" gives it: optional sign, digits,
// optional fraction. Anything else (an HTTP date) is zero.
absl::Duration parseRetryAfter(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const size_t dot = digits.find('.');
  const std::string_view whole = digits.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : digits.substr(dot + 1);
  const auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return absl::ZeroDuration();
  if (!all_digits(whole) || !all_digits(fraction)) return absl::ZeroDuration();
  auto d = base::ParseDuration(std::string(value) + "s");
  return d ? *d : absl::ZeroDuration();
}

}  // namespace

std::string HTTPError::Error() const {
  if (!message.empty())
    return base::Sprintf("control plane returned %d (%s): %s", status, code, message);
  return base::Sprintf("control plane returned %d", status);
}

bool HTTPError::Permanent() const { return status == 400 || status == 404 || status == 409; }

base::Error NewHTTPError(HTTPError e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

bool IsUnauthorised(const base::Error& err) {
  const HTTPError* e = base::As<HTTPError>(err);
  return e != nullptr && e->status == 401;
}

absl::Duration RetryAfter(const base::Error& err) {
  const HTTPError* e = base::As<HTTPError>(err);
  return e != nullptr ? e->retry_after : absl::ZeroDuration();
}

absl::Duration CappedRetryAfter(const base::Error& err) {
  const absl::Duration asked = RetryAfter(err);
  if (asked <= kMaxRetryAfter) return asked;
  base::log::Warn(
      "the control plane asked for a longer wait than the longest heartbeat interval; waiting "
      "that long instead",
      {{"retry_after", asked}, {"wait", kMaxRetryAfter}});
  return kMaxRetryAfter;
}

// What one request needs while curl runs it.
struct Client::Exchange {
  const char* method;
  std::string path;  // appended to the base URL; may carry a query
  std::string body;  // compact JSON; empty: no body
  // The server may hold the request silently before it answers, so the
  // stall rule waits for the reply to begin.
  bool long_poll = false;
  // When set, receives the certificates the server presented on the
  // connection that carries the request.
  std::vector<ossl::SharedX509>* server_chain = nullptr;
};

struct Client::Impl {
  std::string base_url;
  std::string state_dir;
  ClientLimits limits;
  std::optional<std::vector<ossl::SharedX509>> roots;
  CURLM* multi = nullptr;
  std::mutex mu;  // one request at a time
  // The credential error of the handshake running now, for the request
  // that caused it; only touched under `mu`.
  std::optional<base::Error> credential_error;

  ~Impl() {
    // Closes every kept connection (and its descriptor) while the state
    // the TLS callbacks point at is still here.
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Runs for each new TLS connection, before its handshake.
  static CURLcode OnNewTlsContext(CURL*, void* ssl_ctx, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (self->roots) {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) return CURLE_OUT_OF_MEMORY;
      for (const auto& cert : *self->roots) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
          ERR_clear_error();  // a duplicate certificate; the first copy serves
        }
      }
      SSL_CTX_set_cert_store(ctx, store);  // takes ownership; frees the old store
    }
    SSL_CTX_set_cert_cb(ctx, &Impl::OnCertificateRequest, self);
    return CURLE_OK;
  }

  // Runs when a server asks for the client certificate: the credential is
  // read afresh so that a renewed one serves from the next connection on.
  static int OnCertificateRequest(SSL* ssl, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    auto cred = identity::LoadCredential(self->state_dir);
    if (!cred) {
      self->credential_error = cred.error();
      return 0;
    }
    if (SSL_use_certificate(ssl, cred->Leaf()) != 1 ||
        SSL_use_PrivateKey(ssl, cred->key.get()) != 1) {
      self->credential_error = base::Errorf("agent: presenting the client certificate: %s",
                                            ossl::TakeErrorText("refused"));
      return 0;
    }
    SSL_clear_chain_certs(ssl);
    for (size_t i = 1; i < cred->chain.size(); ++i) {
      if (SSL_add1_chain_cert(ssl, cred->chain[i].get()) != 1) {
        self->credential_error = base::Errorf("agent: presenting the client certificate: %s",
                                              ossl::TakeErrorText("chain refused"));
        return 0;
      }
    }
    return 1;
  }
};

namespace {

struct Reply {
  std::string body;
  bool cut = false;  // more than kMaxReplyBytes came; the rest was not read
  // Requests that started to go out on a connection: one, and one more
  // for each redirect followed.
  int requests = 0;
  // Header lines of the reply to the latest request.
  int64_t header_lines = 0;
  // Header bytes of every reply so far, redirects included.
  int64_t header_bytes = 0;
  // Body bytes received, those of redirect replies included.
  int64_t body_bytes = 0;
  // Where the server's certificate chain goes, when the request wants it.
  CURL* easy = nullptr;
  std::vector<ossl::SharedX509>* server_chain = nullptr;
};

void captureChain(CURL* easy, std::vector<ossl::SharedX509>& chain);

// Runs once the connection for a request is ready, new or reused, before
// the request goes out.
int onRequestStart(void* arg, char*, char*, int, int) {
  auto* reply = static_cast<Reply*>(arg);
  ++reply->requests;
  reply->header_lines = 0;
  if (reply->server_chain != nullptr) captureChain(reply->easy, *reply->server_chain);
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* /*data*/, size_t size, size_t count, void* arg) {
  auto* reply = static_cast<Reply*>(arg);
  const size_t n = size * count;
  ++reply->header_lines;
  reply->header_bytes += static_cast<int64_t>(n);
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
  auto* reply = static_cast<Reply*>(arg);
  const size_t n = size * count;
  reply->body_bytes += static_cast<int64_t>(n);
  const size_t room = kMaxReplyBytes - reply->body.size();
  if (n > room) {
    reply->body.append(data, room);
    reply->cut = true;
    return 0;  // ends the transfer
  }
  reply->body.append(data, n);
  return n;
}

// Sets the options every request shares. Returns the first failure.
CURLcode configure(CURL* easy, Client::Impl* impl) {
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl's default turns a POST into a GET on 301, 302 and 303; a
  // result report redirected that way would "succeed" without its body
  // ever arriving. Every redirect re-sends the POST with its body.
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // An empty proxy turns proxies off, whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_CIPHER_LIST, kTLS12Ciphers);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Every new connection makes a full handshake, so the server asks for
  // the certificate and sees the credential as it is now.
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (impl->roots) {
    // The private roots replace curl's; see onNewTLSContext.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &Client::Impl::OnNewTlsContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(impl));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_PREREQFUNCTION, &onRequestStart);
  return rc;
}

// The TLS session of the request's connection still holds the chain its
// server presented at the handshake. After a redirect the last
// connection's chain is the one kept.
void captureChain(CURL* easy, std::vector<ossl::SharedX509>& chain) {
  chain.clear();
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return;
  }
  // On the client side the stack starts with the server's own certificate.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(static_cast<SSL*>(info->internals));
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (X509_up_ref(cert) == 1) chain.push_back(ossl::Share(ossl::X509Ptr(cert)));
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s.front() >= 'A' && s.front() <= 'Z')
    s.front() = static_cast<char>(s.front() - 'A' + 'a');
  return s;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::BaseURL() const { return impl_->base_url; }

namespace {

// The handle that holds a client's connections.
CURLM* newMulti() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
  // HTTP/2 requests share one connection rather than opening more.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  return multi;
}

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config) {
  if (!curlReady()) return base::Fail("agent: libcurl could not be initialised");
  auto impl = std::make_unique<Client::Impl>();
  impl->state_dir = config.state_dir;
  impl->limits = config.limits;
  impl->roots = TRY(loadRootCAs(config.ca_bundle_path));
  impl->base_url = config.server_url;
  while (!impl->base_url.empty() && impl->base_url.back() == '/') impl->base_url.pop_back();
  impl->multi = newMulti();
  if (impl->multi == nullptr) return base::Fail("agent: libcurl could not be initialised");
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<void> Client::ForgetConnections() {
  std::lock_guard lock(impl_->mu);
  CURLM* fresh = newMulti();
  if (fresh == nullptr) return base::Fail("agent: libcurl could not be initialised");
  // Closing the old handle closes every connection it kept.
  curl_multi_cleanup(impl_->multi);
  impl_->multi = fresh;
  return {};
}

base::Result<std::string> Client::roundTrip(const base::Context& ctx, const Exchange& ex) {
  std::lock_guard lock(impl_->mu);
  // An ended context sends nothing: curl would write the request on its
  // first step, before the loop below looks at the context.
  if (auto err = ctx.Err()) return base::Failf("agent: %s %s: %w", ex.method, ex.path, *err);
  const std::string url = impl_->base_url + ex.path;
  {
    Url parsed(curl_url());
    const CURLUcode uc =
        parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
      return base::Failf("agent: building a request: %s %q: %s", ex.method, url,
                         lowerFirst(curl_url_strerror(uc)));
    }
  }
  Easy easy(curl_easy_init());
  if (!easy) return base::Fail("agent: building a request: out of memory");
  Reply reply;
  reply.easy = easy.get();
  reply.server_chain = ex.server_chain;
  char error_text[CURL_ERROR_SIZE] = {};
  std::string user_agent = "User-Agent: " + buildinfo::UserAgent();
  curl_slist* raw = curl_slist_append(nullptr, user_agent.c_str());
  Slist headers(raw);
  if (raw != nullptr) raw = curl_slist_append(raw, "Accept: application/json");
  if (raw != nullptr && !ex.body.empty())
    raw = curl_slist_append(raw, "Content-Type: application/json");
  // No "100 Continue" round trip before a large body.
  if (raw != nullptr) raw = curl_slist_append(raw, "Expect:");
  if (raw == nullptr) return base::Fail("agent: building a request: out of memory");

  CURLcode rc = configure(easy.get(), impl_.get());
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  if (std::string_view(ex.method) == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, ex.body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&reply));
  set(CURLOPT_PREREQDATA, static_cast<void*>(&reply));
  set(CURLOPT_ERRORBUFFER, error_text);
  if (rc != CURLE_OK) {
    return base::Failf("agent: building a request: %s", lowerFirst(curl_easy_strerror(rc)));
  }

  impl_->credential_error.reset();
  if (curl_multi_add_handle(impl_->multi, easy.get()) != CURLM_OK) {
    return base::Fail("agent: building a request: libcurl refused the transfer");
  }
  // Detaches the transfer on every path; a connection in mid-transfer is
  // closed, an idle one goes back to the pool.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{impl_->multi, easy.get()};

  // The context ended the transfer: before the reply's headers it failed
  // to send, after them to read.
  const auto ended = [&](const base::Error& why) -> std::unexpected<base::Error> {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
      return base::Failf("agent: reading the response to %s %s: %w", ex.method, ex.path, why);
    }
    return base::Failf("agent: %s %s: %w", ex.method, ex.path, why);
  };

  // The stall rule: in every window of stall_window the exchange must move
  // stall_min_bytes, counted in both directions. Windows follow one another
  // from the moment the request starts to go out, or for a long poll from
  // the reply's first line (its silent wait is the server's to take).
  using Clock = std::chrono::steady_clock;
  const ClientLimits& limits = impl_->limits;
  const auto window = absl::ToChronoMilliseconds(limits.stall_window);
  const bool stall_rule = window.count() > 0 && limits.stall_min_bytes > 0;
  std::optional<Clock::time_point> window_start;
  int64_t window_base = 0;
  int requests_seen = 0;
  int64_t uploaded = 0;
  curl_off_t last_upload = 0;
  const auto moved = [&] {
    curl_off_t up = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    // A redirect starts the count of its request again.
    uploaded += up >= last_upload ? up - last_upload : up;
    last_upload = up;
    return uploaded + reply.header_bytes + reply.body_bytes;
  };
  const auto stalled = [&] {
    if (!stall_rule) return false;
    if (reply.requests != requests_seen) {
      requests_seen = reply.requests;
      // A redirected poll is held afresh by its new target.
      if (ex.long_poll) window_start.reset();
    }
    if (!(ex.long_poll ? reply.header_lines > 0 : reply.requests > 0)) return false;
    const Clock::time_point now = Clock::now();
    const int64_t total = moved();
    if (!window_start || now - *window_start >= window) {
      if (window_start && total - window_base < limits.stall_min_bytes) return true;
      window_start = now;
      window_base = total;
    }
    return false;
  };

  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(impl_->multi, &running); mc != CURLM_OK) {
      return base::Failf("agent: %s %s: %s", ex.method, ex.path, curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) result = msg->data.result;
    }
    if (result) break;
    if (auto err = ctx.Err()) return ended(*err);
    if (stalled()) {
      return ended(base::Error(base::Sprintf("stalled: fewer than %d bytes in %s",
                                             limits.stall_min_bytes, limits.stall_window)));
    }
    curl_waitfd extra{};
    extra.fd = ctx.Fd();
    extra.events = CURL_WAIT_POLLIN;
    const bool has_fd = extra.fd >= 0;
    // curl shortens the wait to its own next timer.
    int timeout_ms = has_fd ? INT_MAX : kContextCheckMs;
    if (window_start) {
      // Wake at the end of the window even when nothing moves.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*window_start + window - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, timeout_ms));
    }
    if (const CURLMcode mc = curl_multi_poll(impl_->multi, has_fd ? &extra : nullptr,
                                             has_fd ? 1 : 0, timeout_ms, nullptr);
        mc != CURLM_OK) {
      return base::Failf("agent: %s %s: %s", ex.method, ex.path, curl_multi_strerror(mc));
    }
    if (auto err = ctx.Err()) return ended(*err);
  }

  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const bool cut_by_us = *result == CURLE_WRITE_ERROR && reply.cut;
  if (*result != CURLE_OK && !cut_by_us) {
    if (impl_->credential_error) {
      return base::Failf("agent: %s %s: %w", ex.method, ex.path, *impl_->credential_error);
    }
    if (status != 0 && *result != CURLE_TOO_MANY_REDIRECTS) {
      // The headers came but the body did not.
      return base::Failf("agent: reading the response to %s %s: %s", ex.method, ex.path,
                         error_text[0] != '\0' ? error_text : curl_easy_strerror(*result));
    }
    return base::Failf("agent: %s %s: %s", ex.method, ex.path,
                       error_text[0] != '\0' ? error_text : curl_easy_strerror(*result));
  }

  if (status < 300) return std::move(reply.body);

  HTTPError http;
  http.status = static_cast<int>(status);
  if (auto body = protocol::DecodeMessageText<protocol::ErrorBody>(reply.body)) {
    http.code = std::move(body->error);
    http.message = std::move(body->message);
  }
  curl_header* retry = nullptr;
  if (curl_easy_header(easy.get(), "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK &&
      retry != nullptr && retry->value != nullptr && retry->value[0] != '\0') {
    http.retry_after = parseRetryAfter(retry->value);
  }
  return base::Fail(NewHTTPError(std::move(http)));
}

namespace {

template <typename T>
base::Result<T> decodeReply(std::string_view body, std::string_view method, std::string_view path) {
  auto decoded = protocol::DecodeMessageText<T>(body);
  if (!decoded) {
    return base::Failf("agent: decoding the response to %s %s: %w", method, path, decoded.error());
  }
  return decoded;
}

template <typename T>
base::Result<std::string> encodeRequest(const T& req) {
  auto text = json::EncodeCompact(req);
  if (!text) return base::Failf("agent: encoding a request: %w", text.error());
  return text;
}

}  // namespace

base::Result<protocol::HeartbeatResponse> Client::Heartbeat(const base::Context& ctx,
                                                            const protocol::HeartbeatRequest& req) {
  Exchange ex{"POST", "/agent/v1/heartbeat", TRY(encodeRequest(req))};
  const std::string body = TRY(roundTrip(ctx, ex));
  return decodeReply<protocol::HeartbeatResponse>(body, ex.method, ex.path);
}

base::Result<std::vector<protocol::Job>> Client::PollJobs(const base::Context& ctx,
                                                          int wait_seconds) {
  Exchange ex{"GET", base::Sprintf("/agent/v1/jobs?wait=%d", wait_seconds), "",
              /*long_poll=*/true};
  const std::string body = TRY(roundTrip(ctx, ex));
  auto reply = TRY(decodeReply<protocol::JobsResponse>(body, ex.method, ex.path));
  return std::move(reply.jobs);
}

base::Result<void> Client::ReportResult(const base::Context& ctx,
                                        const protocol::ResultRequest& req) {
  // The id becomes part of the path, so it must not be able to change it.
  if (!protocol::ValidJobID(req.job_id)) {
    return base::Failf("agent: reporting a result: job id %q is not valid", req.job_id);
  }
  Exchange ex{"POST", "/agent/v1/jobs/" + req.job_id + "/result", TRY(encodeRequest(req))};
  // Its callers hold the loop's own context, which has no deadline: a
  // control plane that took the report and never answered would stop
  // every heartbeat behind it.
  const base::CancelScope bounded = base::WithTimeout(ctx, impl_->limits.result_deadline);
  TRY(roundTrip(bounded.context(), ex));
  return {};
}

base::Result<Renewal> Client::Renew(const base::Context& ctx, std::string_view csr_pem) {
  std::vector<ossl::SharedX509> server_chain;
  Exchange ex{"POST", "/agent/v1/renew",
              TRY(encodeRequest(protocol::RenewRequest{.csr = std::string(csr_pem)})),
              /*long_poll=*/false, &server_chain};
  const std::string body = TRY(roundTrip(ctx, ex));
  auto reply = TRY(decodeReply<protocol::RenewResponse>(body, ex.method, ex.path));
  if (reply.certificate.empty()) {
    return base::Fail("agent: the control plane renewed with no certificate");
  }
  return Renewal{.certificate_pem = std::move(reply.certificate),
                 .ca_bundle_pem = std::move(reply.ca_bundle),
                 .not_after = reply.not_after,
                 .server_chain = std::move(server_chain)};
}

}  // namespace morlend::agent::transport
