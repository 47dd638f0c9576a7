// The "Retry-After" header of a refused request, from arbitrary bytes, as
// the agent reads it: through a real exchange with a loopback server that
// requires the agent's client certificate and answers every poll with 503
// and the header. The value the agent waits for is checked against a model
// of the rule: a number of seconds (optional sign, digits, optional
// fraction) is that many seconds, anything else (an HTTP date) is none.
//
// Header values cannot hold line breaks, and the server trims nothing, so
// the bytes are mapped onto the characters of numbers and dates without
// white space.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/time.h"
#include "internal/agent/identity/credential.h"
#include "internal/agent/transport/client.h"
#include "internal/base/context.h"

namespace {

using namespace morlend;

std::string pem(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (write(bio, obj) != 1) abort();
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}
int writeCert(BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }
int writeKey(BIO* b, void* k) {
  return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (itself when
// `issuer` is null), with the extensions in `exts` ("name:value").
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
               std::initializer_list<std::pair<int, const char*>> exts) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) abort();
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) abort();
  return cert;
}

// The server and the agent's client, for the whole run.
class Peer {
 public:
  Peer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "retryafter-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;

    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = makeCert(
        ca_key, "fuzz CA", nullptr, nullptr,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* server =
        makeCert(server_key, "127.0.0.1", ca, ca_key,
                 {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_ext_key_usage, "serverAuth"}});
    EVP_PKEY* agent_key = EVP_EC_gen("P-256");
    X509* agent = makeCert(agent_key, "host-1", ca, ca_key, {{NID_ext_key_usage, "clientAuth"}});
    std::ofstream(dir_ + "/" + agent::identity::kCABundleFile) << pem(writeCert, ca);
    std::ofstream(dir_ + "/" + agent::identity::kCredentialFile)
        << pem(writeKey, agent_key) << pem(writeCert, agent);

    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate(tls_, server) != 1 || SSL_CTX_use_PrivateKey(tls_, server_key) != 1)
      abort();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(tls_), ca);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_free(ca);
    X509_free(server);
    X509_free(agent);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(agent_key);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      abort();
    }
    server_ = std::thread([this] { serve(); });

    auto client = agent::transport::NewClient(
        {.server_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
         .state_dir = dir_,
         .ca_bundle_path = dir_ + "/" + agent::identity::kCABundleFile});
    if (!client) abort();
    client_ = std::move(*client);
  }

  ~Peer() {
    client_.reset();  // closes its connections, which ends the server's
    shutdown(listener_, SHUT_RDWR);
    server_.join();
    close(listener_);
    SSL_CTX_free(tls_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // What the agent reads from a refusal carrying `value`.
  absl::Duration Wait(const std::string& value) {
    {
      std::lock_guard lock(mu_);
      value_ = value;
    }
    const base::CancelScope scope = base::WithTimeout(base::Context(), absl::Seconds(10));
    auto jobs = client_->PollJobs(scope.context(), 0);
    if (jobs) abort();  // every reply is a 503
    const auto* http = base::As<agent::transport::HTTPError>(jobs.error());
    if (http == nullptr || http->status != 503) abort();
    return agent::transport::RetryAfter(jobs.error());
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) exchange(ssl);
      SSL_free(ssl);
      close(fd);
      ERR_clear_error();
    }
  }

  // Answers each request on the connection until the client closes it.
  void exchange(SSL* ssl) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4);  // a GET has no body
      std::string value;
      {
        std::lock_guard lock(mu_);
        value = value_;
      }
      const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + value +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) return;
    }
  }

  std::string dir_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::thread server_;
  std::unique_ptr<agent::transport::Client> client_;
  std::mutex mu_;
  std::string value_;
};

// The model: the seconds `value` gives, or nullopt when it is not a number
// of seconds.
std::optional<long double> seconds(const std::string& value) {
  std::string_view v = value;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  bool digit = false, dot = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return std::strtold(value.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer peer;
  static constexpr std::string_view kAlphabet = "0123456789+-.0123456789,:eEGMTWedOct";
  if (size > 256) return 0;
  std::string value;
  for (size_t i = 0; i < size; ++i) value.push_back(kAlphabet[data[i] % kAlphabet.size()]);

  const absl::Duration got = peer.Wait(value);
  const auto want = seconds(value);
  if (!want) {
    if (got != absl::ZeroDuration()) abort();
    return 0;
  }
  // Beyond what a duration in nanoseconds holds the model says nothing
  // about the value, only about its sign.
  if (value.front() == '-' ? got > absl::ZeroDuration() : got < absl::ZeroDuration()) abort();
  if (std::fabs(*want) < 9e9L) {
    const long double want_ns = *want * 1e9L;
    const long double got_ns = static_cast<long double>(absl::ToInt64Nanoseconds(got));
    if (std::fabs(got_ns - want_ns) > 2 + std::fabs(want_ns) * 1e-15L) abort();
  }
  return 0;
}
