// transport::Renewal against the scripted mutual-TLS server. The server hands each
// certificate request to the test, which issues the certificate the case
// needs (issuer, validity, key usage) for the key the agent made, so every
// reply reaches the agent over a real connection whose server chain is
// the one a new CA bundle must verify.
#include "internal/agent/renew.h"

#include <openssl/pem.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/identity/credential.h"
#include "internal/base/timestamp.h"
#include "internal/ca/ca.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/protocol/protocol.h"
#include "internal/testsupport/servers.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
namespace ossl = signing::ossl;
namespace testpki = testsupport::testpki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LogCapture;
using testsupport::ModeOf;
using testsupport::Nginx;
using testsupport::ReadBytes;
using testsupport::RoutesOnly;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteBytes;

constexpr char kNotPromoted[] =
    "could not promote the renewed credential; the current one is unchanged";
constexpr char kBundleNotWritten[] = "could not write the renewed CA bundle";
constexpr char kRenewed[] = "certificate renewed";

std::string rfc3339(absl::Time t) { return base::Timestamp::UTC(t).RFC3339Seconds(); }

// Certificate times are whole seconds.
absl::Time wholeSeconds(absl::Time t) { return absl::FromUnixSeconds(absl::ToUnixSeconds(t)); }

// The certificates every case shares. The current client certificate is
// 80 days into 90, so renewal is due whatever the jitter draws.
struct Certificates {
  absl::Time now = wholeSeconds(absl::Now());
  testsupport::TestPKI pki;
  testpki::Issued other_ca = testpki::MakeCA("another CA");
  testpki::Issued next_ca = testpki::MakeCA("the next CA");
  testpki::Issued current = testpki::MakeCert({.common_name = "host-1",
                                               .not_before = now - absl::Hours(24 * 80),
                                               .not_after = now + absl::Hours(24 * 10),
                                               .issuer = &pki.ca});
};

// What the control plane issues for the agent's new key.
struct Issue {
  const testpki::Issued* issuer;
  absl::Duration not_before;  // from the suite's start
  absl::Duration not_after;
  std::string ext_key_usage = "serverAuth,clientAuth";
  std::string common_name = "host-1";
};

class RenewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates; }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    certs_->pki.WriteServerFiles(server_dir_.path());
    ASSERT_EQ(
        server_.Start(server_dir_.path(), RoutesOnly(R"({"/agent/v1/renew": {"handoff": true}})")),
        "");
  }

  // A state directory enrolled with the current certificate, an older
  // credential kept from before, and the test CA as "ca.crt" (unless
  // `with_ca` is false).
  static void enrol(const TempDir& state, bool with_ca = true,
                    const testpki::Issued* current = nullptr) {
    if (current == nullptr) current = &certs_->current;
    WriteBytes(state.File(identity::kCredentialFile), current->key_pem + current->cert_pem);
    WriteBytes(state.File(identity::kPreviousCredentialFile), "an older credential\n");
    fs::permissions(state.File(identity::kCredentialFile), fs::perms(0600));
    if (with_ca) WriteBytes(state.File(identity::kCABundleFile), certs_->pki.ca.cert_pem);
  }

  // The certificate `issue` describes for `key`, as the reply carries it:
  // the leaf, then its issuer.
  static std::string CertificateFor(EVP_PKEY* key, const Issue& issue) {
    const testpki::Issued cert = testpki::MakeCert({.common_name = issue.common_name,
                                                    .not_before = certs_->now + issue.not_before,
                                                    .not_after = certs_->now + issue.not_after,
                                                    .issuer = issue.issuer,
                                                    .ext_key_usage = issue.ext_key_usage},
                                                   key);
    return cert.cert_pem + issue.issuer->cert_pem;
  }

  // Waits for the request the server hands over (until `done`) and puts
  // the reply made by `answer` in its place.
  void AnswerRequest(const std::atomic<bool>& done,
                     const std::function<protocol::RenewResponse(EVP_PKEY*)>& answer) {
    const std::string request = server_dir_.File("handoff.request");
    if (!WaitFor([&] { return done || fs::exists(request); }, std::chrono::seconds(30),
                 "the agent's renewal request")) {
      return;
    }
    if (!fs::exists(request)) {
      ADD_FAILURE() << "the agent sent no renewal request";
      return;
    }
    const std::string body = ReadBytes(request);
    fs::remove(request);
    auto csr = protocol::DecodeMessageText<protocol::RenewRequest>(body);
    ASSERT_TRUE(csr.has_value()) << body;
    ossl::Bio bio(BIO_new_mem_buf(csr->csr.data(), static_cast<int>(csr->csr.size())));
    ossl::X509Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(req, nullptr) << body;
    auto reply = json::EncodeCompact(answer(X509_REQ_get0_pubkey(req.get())));
    ASSERT_TRUE(reply.has_value());
    const std::string tmp = server_dir_.File("handoff.reply.tmp");
    WriteBytes(tmp, *reply);
    fs::rename(tmp, server_dir_.File("handoff.reply"));
  }

  // Runs MaybeRenew on `state` against the scripted server (whose CA is
  // trusted through `ca_bundle_path`); `answer` makes the reply from the
  // public key of the request the agent sent. Returns the log lines.
  std::vector<nlohmann::json> renew(const TempDir& state,
                                    const std::function<protocol::RenewResponse(EVP_PKEY*)>& answer,
                                    const std::string& ca_bundle_path = "") {
    auto client = transport::NewClient({.server_url = server_.URL(),
                                        .state_dir = state.path(),
                                        .ca_bundle_path = ca_bundle_path.empty()
                                                              ? state.File(identity::kCABundleFile)
                                                              : ca_bundle_path});
    if (!client) {
      ADD_FAILURE() << client.error().Message();
      return {};
    }
    LogCapture logs;
    std::atomic<bool> done = false;
    // The control plane's side runs beside the agent, which renews on this
    // thread as it does on its main loop.
    std::thread control_plane([&] { AnswerRequest(done, answer); });
    MaybeRenew(background_, {.client = **client, .state_dir = state.path(), .random = Uniform});
    done = true;
    control_plane.join();
    return logs.Lines();
  }

  static std::vector<nlohmann::json> LinesWith(const std::vector<nlohmann::json>& lines,
                                               const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }

  static Certificates* certs_;
  TempDir server_dir_;
  testsupport::ControlPlane server_;
  base::Context background_;
};
Certificates* RenewTest::certs_ = nullptr;

constexpr absl::Duration kDay = absl::Hours(24);

// Certificates that would leave the host unable to connect once promoted:
// nothing is written and the refusal says why.
TEST_F(RenewTest, RefusesACertificateTheHostCouldNotUse) {
  const Certificates& c = *certs_;
  const struct {
    const char* name;
    Issue issue;
    std::string bundle;
    const char* why;
  } cases[] = {
      {"expired", {&c.pki.ca, -10 * kDay, -absl::Hours(1)}, "", "certificate has expired"},
      {"not yet valid", {&c.pki.ca, kDay, 91 * kDay}, "", "certificate is not yet valid"},
      {"from another CA",
       {&c.other_ca, -absl::Hours(1), 90 * kDay},
       "",
       "self-signed certificate in certificate chain"},
      // The bundle that would vouch for it does not verify the server, so
      // it is not taken, and the certificate is judged by "ca.crt".
      {"from another CA, with that CA as the bundle",
       {&c.other_ca, -absl::Hours(1), 90 * kDay},
       c.other_ca.cert_pem,
       "self-signed certificate in certificate chain"},
      {"expiring before the current one",
       {&c.pki.ca, -absl::Hours(1), 5 * kDay},
       "",
       "no later than the current one"},
      {"expiring with the current one",
       {&c.pki.ca, -absl::Hours(1), 10 * kDay},
       "",
       "no later than the current one"},
      {"without client authentication",
       {&c.pki.ca, -absl::Hours(1), 90 * kDay, "serverAuth"},
       "",
       "unsuitable certificate purpose"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir state;
    enrol(state);
    const std::string pem = ReadBytes(state.File(identity::kCredentialFile));
    const std::string prev = ReadBytes(state.File(identity::kPreviousCredentialFile));
    const std::string ca = ReadBytes(state.File(identity::kCABundleFile));
    const auto lines = renew(state, [&](EVP_PKEY* key) {
      return protocol::RenewResponse{.certificate = CertificateFor(key, tc.issue),
                                     .ca_bundle = tc.bundle,
                                     .not_after = base::Timestamp::UTC(c.now + tc.issue.not_after)};
    });
    const auto refused = LinesWith(lines, kNotPromoted);
    ASSERT_EQ(refused.size(), 1u) << nlohmann::json(lines).dump();
    EXPECT_EQ(refused[0].value("level", ""), "ERROR");
    EXPECT_THAT(refused[0].value("error", ""), StartsWith("agent: the renewed certificate "));
    EXPECT_THAT(refused[0].value("error", ""), HasSubstr(tc.why));
    EXPECT_TRUE(LinesWith(lines, kRenewed).empty());
    EXPECT_EQ(ReadBytes(state.File(identity::kCredentialFile)), pem);
    EXPECT_EQ(ReadBytes(state.File(identity::kPreviousCredentialFile)), prev);
    EXPECT_EQ(ReadBytes(state.File(identity::kCABundleFile)), ca);
  }
}

// A good certificate is promoted whatever the bundle beside it; a bundle
// replaces "ca.crt" only when it is made of CA certificates that verify
// the control plane, and the certificate is then judged by it.
TEST_F(RenewTest, PromotesAGoodCertificateAndOnlyABundleThatVerifiesTheServer) {
  const Certificates& c = *certs_;
  const Issue good{&c.pki.ca, -absl::Hours(1), 90 * kDay};
  const std::string next_bundle = c.pki.ca.cert_pem + c.next_ca.cert_pem;
  const struct {
    const char* name;
    Issue issue;
    std::string bundle;
    const char* bundle_refused;  // how the WARN's error begins; null when taken
  } cases[] = {
      {"no bundle", good, "", nullptr},
      {"a bundle of garbage", good,
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
       "agent: the renewed CA bundle does not parse: "},
      {"a bundle of text", good, "not a certificate\n",
       "agent: the renewed CA bundle is not a set of CA certificates: no certificate"},
      {"a bundle of a CA that does not verify the server", good, c.other_ca.cert_pem,
       "agent: the renewed CA bundle does not verify the control plane's certificate: "},
      {"a bundle with an end certificate", good, c.pki.ca.cert_pem + c.pki.server.cert_pem,
       "agent: the renewed CA bundle is not a set of CA certificates: certificate 2 "},
      // Issued by a CA that only the new bundle brings.
      {"a new bundle", {&c.next_ca, -absl::Hours(1), 90 * kDay}, next_bundle, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir state;
    enrol(state);
    const std::string enrolled = ReadBytes(state.File(identity::kCredentialFile));
    const std::string ca = ReadBytes(state.File(identity::kCABundleFile));
    // The reply claims an expiry the certificate does not have.
    const auto lines = renew(state, [&](EVP_PKEY* key) {
      return protocol::RenewResponse{.certificate = CertificateFor(key, tc.issue),
                                     .ca_bundle = tc.bundle,
                                     .not_after = *base::ParseRFC3339("2099-01-01T00:00:00+01:00")};
    });
    EXPECT_TRUE(LinesWith(lines, kNotPromoted).empty()) << nlohmann::json(lines).dump();
    const auto renewed = LinesWith(lines, kRenewed);
    ASSERT_EQ(renewed.size(), 1u) << nlohmann::json(lines).dump();
    EXPECT_EQ(renewed[0].value("not_after", ""), rfc3339(c.now + tc.issue.not_after));
    EXPECT_EQ(renewed[0].value("reply_not_after", ""), "2099-01-01T00:00:00+01:00");
    EXPECT_EQ(ReadBytes(state.File(identity::kPreviousCredentialFile)), enrolled);
    auto installed = identity::LoadCredential(state.path());
    ASSERT_TRUE(installed.has_value()) << installed.error().Message();
    EXPECT_EQ(ca::NotAfter(*installed->Leaf()), c.now + tc.issue.not_after);
    EXPECT_THAT(ReadBytes(state.File(identity::kCredentialFile)),
                StartsWith("-----BEGIN PRIVATE KEY-----\n"));

    const auto warned = LinesWith(lines, kBundleNotWritten);
    if (tc.bundle_refused != nullptr) {
      ASSERT_EQ(warned.size(), 1u) << nlohmann::json(lines).dump();
      EXPECT_EQ(warned[0].value("level", ""), "WARN");
      EXPECT_THAT(warned[0].value("error", ""), StartsWith(tc.bundle_refused));
      EXPECT_EQ(ReadBytes(state.File(identity::kCABundleFile)), ca);
    } else {
      EXPECT_TRUE(warned.empty()) << nlohmann::json(lines).dump();
      EXPECT_EQ(ReadBytes(state.File(identity::kCABundleFile)), tc.bundle.empty() ? ca : tc.bundle);
      EXPECT_EQ(ModeOf(state.File(identity::kCABundleFile)), 0644u);
    }
  }
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With no "ca.crt" the agent trusts the system's anchors, and so does the
// check of a renewed certificate. OpenSSL's default verify paths take
// SSL_CERT_FILE from the environment, which stands in for a system store
// that holds the test CA; the client itself trusts the test CA through a
// bundle outside the state directory.
TEST_F(RenewTest, WithoutACABundleTheSystemAnchorsDecide) {
  const Certificates& c = *certs_;
  const Issue good{&c.pki.ca, -absl::Hours(1), 90 * kDay};
  const auto answer = [&](EVP_PKEY* key) {
    return protocol::RenewResponse{.certificate = CertificateFor(key, good),
                                   .ca_bundle = "",
                                   .not_after = base::Timestamp::UTC(c.now + good.not_after)};
  };
  const std::string server_ca = server_dir_.File("ca.crt");
  {
    SCOPED_TRACE("the system does not know the test CA");
    // A store file of another CA only; the directory of the system's own
    // roots does not hold the test CA either.
    const std::string store = server_dir_.File("store.pem");
    WriteBytes(store, c.other_ca.cert_pem);
    ScopedEnv env("SSL_CERT_FILE", store);
    TempDir state;
    enrol(state, /*with_ca=*/false);
    const std::string pem = ReadBytes(state.File(identity::kCredentialFile));
    const auto lines = renew(state, answer, server_ca);
    const auto refused = LinesWith(lines, kNotPromoted);
    ASSERT_EQ(refused.size(), 1u) << nlohmann::json(lines).dump();
    EXPECT_THAT(refused[0].value("error", ""),
                HasSubstr("self-signed certificate in certificate chain"));
    EXPECT_EQ(ReadBytes(state.File(identity::kCredentialFile)), pem);
    EXPECT_FALSE(fs::exists(state.File(identity::kCABundleFile)));
  }
  {
    SCOPED_TRACE("the system trusts the test CA");
    ScopedEnv env("SSL_CERT_FILE", server_ca);
    TempDir state;
    enrol(state, /*with_ca=*/false);
    const auto lines = renew(state, answer, server_ca);
    const auto renewed = LinesWith(lines, kRenewed);
    ASSERT_EQ(renewed.size(), 1u) << nlohmann::json(lines).dump();
    EXPECT_EQ(renewed[0].value("not_after", ""), rfc3339(c.now + good.not_after));
    // The reply agreed with the certificate, so its claim is not repeated.
    EXPECT_FALSE(renewed[0].contains("reply_not_after"));
    EXPECT_FALSE(fs::exists(state.File(identity::kCABundleFile)));
  }
}

// A connection kept from before the renewal was authenticated with the
// old certificate; the request after it goes out on a new connection that
// presents the new one. The server checks the client certificate at every
// handshake and logs the name it saw on each request.
TEST_F(RenewTest, TheRequestAfterARenewalPresentsTheNewCertificateOnANewConnection) {
  const Certificates& c = *certs_;
  server_.SetScript(
      RoutesOnly(R"({"/agent/v1/renew": {"handoff": true}, "/agent/v1/heartbeat": {"body": {}}})"));
  TempDir state;
  enrol(state);
  auto client = transport::NewClient({.server_url = server_.URL(),
                                      .state_dir = state.path(),
                                      .ca_bundle_path = state.File(identity::kCABundleFile)});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE((*client)->Heartbeat(background_, {}).has_value());
  std::atomic<bool> done = false;
  std::thread control_plane([&] {
    AnswerRequest(done, [&](EVP_PKEY* key) {
      return protocol::RenewResponse{
          .certificate = CertificateFor(key, {.issuer = &c.pki.ca,
                                              .not_before = -absl::Hours(1),
                                              .not_after = 90 * kDay,
                                              .common_name = "host-1-renewed"}),
          .ca_bundle = "",
          .not_after = base::Timestamp::UTC(c.now + 90 * kDay)};
    });
  });
  {
    LogCapture logs;
    MaybeRenew(background_, {.client = **client, .state_dir = state.path(), .random = Uniform});
    done = true;
    control_plane.join();
    ASSERT_EQ(LinesWith(logs.Lines(), kRenewed).size(), 1u) << nlohmann::json(logs.Lines()).dump();
  }
  ASSERT_TRUE((*client)->Heartbeat(background_, {}).has_value());

  const std::vector<nlohmann::json> requests =
      testsupport::ParseLines(server_.RequestLog(), "the control plane's request log");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["path"], "/agent/v1/renew");
  EXPECT_EQ(requests[0]["client_cn"], "host-1");
  EXPECT_EQ(requests[1]["client_cn"], "host-1");
  // Without this the case shows nothing: the server keeps connections.
  EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]) << "no connection was kept";
  EXPECT_EQ(requests[2]["client_cn"], "host-1-renewed");
  EXPECT_NE(requests[2]["connection"], requests[1]["connection"]);
}

// The chain a renewal reports is the one the server presented on the
// connection that carried it, also when that connection was opened by an
// earlier request and kept (HTTP/2 with nginx).
TEST_F(RenewTest, RenewalCarriesTheServerChainOfAReusedConnection) {
  TempDir nginx_dir;
  certs_->pki.WriteServerFiles(nginx_dir.path());
  Nginx nginx;
  ASSERT_EQ(nginx.Start(nginx_dir.path(),
                        "    location /agent/v1/heartbeat {\n"
                        "      return 200 '{\"onlineKey\":\"$connection\"}';\n"
                        "    }\n"
                        "    location /agent/v1/renew {\n"
                        "      return 200 '{\"certificate\":\"$connection\","
                        "\"notAfter\":\"2030-01-01T00:00:00Z\"}';\n"
                        "    }\n"),
            "");
  TempDir state;
  enrol(state);
  auto client = transport::NewClient({.server_url = nginx.URL(),
                                      .state_dir = state.path(),
                                      .ca_bundle_path = state.File(identity::kCABundleFile)});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto hb = (*client)->Heartbeat(background_, {});
  ASSERT_TRUE(hb.has_value()) << hb.error().Message();
  auto renewal = (*client)->Renew(background_, "csr");
  ASSERT_TRUE(renewal.has_value()) << renewal.error().Message();
  EXPECT_EQ(renewal->certificate_pem, hb->online_key) << "the renewal used a new connection";
  ASSERT_EQ(renewal->server_chain.size(), 1u);
  EXPECT_EQ(X509_cmp(renewal->server_chain[0].get(), certs_->pki.server.cert.get()), 0);
}

// transport::Renewal is due at the two-thirds point plus the day's jitter drawn at
// each look: 12 hours past that point, a draw of 0.9 (21.6 hours) is not
// due yet and a draw of 0.25 (6 hours) is.
TEST_F(RenewTest, TheJitterDrawDecidesWhetherRenewalIsDue) {
  const absl::Time not_before = certs_->now - 60 * kDay - absl::Hours(12);
  const testpki::Issued cert = testpki::MakeCert({.common_name = "host-1",
                                                  .not_before = not_before,
                                                  .not_after = not_before + 90 * kDay,
                                                  .issuer = &certs_->pki.ca});
  const absl::Time two_thirds = not_before + 60 * kDay;
  struct Case {
    double draw;
    bool due;
  };
  for (const Case c : {Case{0.9, false}, Case{0.25, true}}) {
    SCOPED_TRACE(c.draw);
    TempDir state;
    enrol(state, true, &cert);
    // Nothing listens on port 1: a renewal that is due fails at its
    // request, after the line that says it began.
    auto client = transport::NewClient({.server_url = "https://127.0.0.1:1",
                                        .state_dir = state.path(),
                                        .ca_bundle_path = state.File(identity::kCABundleFile)});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    LogCapture logs;
    MaybeRenew(background_,
               {.client = **client, .state_dir = state.path(), .random = [&] { return c.draw; }});
    const auto lines = logs.Lines();
    const auto renewing = LinesWith(lines, "renewing the client certificate");
    if (!c.due) {
      EXPECT_TRUE(renewing.empty());
      continue;
    }
    ASSERT_EQ(renewing.size(), 1u);
    EXPECT_EQ(renewing[0]["renew_at"], rfc3339(two_thirds + absl::Hours(6)));
  }
}

}  // namespace
}  // namespace morlend::agent
