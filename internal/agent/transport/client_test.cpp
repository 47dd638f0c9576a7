/*
 * Exercises the control-plane client against scripted TLS servers and nginx, each demanding a
 * client certificate issued by one shared test PKI. Before each test the fixture writes the agent
 * credential and the CA bundle into a fresh state directory. Each test then starts its own server
 * with its routes, calls the client, and checks two things: the returned value or error text, and
 * the server's request log, parsed from one JSON object per line. Cases cover error texts and
 * their classification, decoding failures, redirects, deadlines and stalls, server verification,
 * root sets, credential reloading, proxies, descriptor and thread leaks, job-id checks, and HTTP/2
 * and TLS 1.2 negotiation.
 */
#include "internal/agent/transport/client.h"

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/identity/credential.h"
#include "internal/base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/testsupport/servers.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::agent::transport {
namespace {

namespace testpki = testsupport::testpki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Nginx;
using ScriptedServer = testsupport::ControlPlane;
using testsupport::RoutesOnly;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteBytes;

// Checks the HTTPError text rule on its own, and checks that IsUnauthorised, RetryAfter and
// base::As see through a caller's wrapping. Permanent is expected true for 400, 404 and 409 only;
// 410, 500 and 302 are not permanent, so callers may try them again.
TEST(HTTPErrorTest, TextAndClassification) {
  struct Case {
    HTTPError e;
    const char* text;
    bool permanent;
    bool unauthorised;
  };
  // The 401 case has a message but an empty code, so the long form prints empty parentheses: which
  // form is used depends on whether message is empty, never on code.
  const Case cases[] = {
      {{.status = 503, .code = "", .message = "", .retry_after = absl::Seconds(120)},
       "control plane returned 503",
       false,
       false},
      {{.status = 403, .code = "revoked", .message = "this host was removed"},
       "control plane returned 403 (revoked): this host was removed",
       false,
       false},
      // A code without a message gives the short form.
      {{.status = 409, .code = "conflict", .message = ""},
       "control plane returned 409",
       true,
       false},
      {{.status = 401, .code = "", .message = "unknown certificate"},
       "control plane returned 401 (): unknown certificate",
       false,
       true},
      {{.status = 400}, "control plane returned 400", true, false},
      {{.status = 404}, "control plane returned 404", true, false},
      {{.status = 410}, "control plane returned 410", false, false},
      {{.status = 500}, "control plane returned 500", false, false},
      {{.status = 302}, "control plane returned 302", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Error(), c.text);
    EXPECT_EQ(c.e.Permanent(), c.permanent) << c.text;
    const base::Error err = NewHTTPError(c.e);
    EXPECT_EQ(err.Message(), c.text);
    // Found through a caller's own wrapping.
    const base::Error wrapped = base::Errorf("agent: heartbeat failed: %w", err);
    EXPECT_EQ(IsUnauthorised(wrapped), c.unauthorised) << c.text;
    EXPECT_EQ(RetryAfter(wrapped), c.e.retry_after) << c.text;
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(base::As<HTTPError>(wrapped), nullptr);
    EXPECT_EQ(base::As<HTTPError>(wrapped)->status, c.e.status);
  }
  // A plain error with no HTTPError payload: neither helper finds a status, and RetryAfter falls
  // back to zero.
  const base::Error plain("agent: GET /agent/v1/jobs?wait=25: connection refused");
  EXPECT_FALSE(IsUnauthorised(plain));
  EXPECT_EQ(RetryAfter(plain), absl::ZeroDuration());
}

// The descriptors and threads of this process.
size_t countEntries(const char* dir) {
  // Every entry counts, whatever its name. The iterator's own descriptor for the directory is open
  // while it counts, so it is in every measurement alike and cancels out of a before-and-after
  // comparison.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Sets proxy variables for its lifetime and restores them after.
class ScopedEnv {
 public:
  // For each pair, remembers the previous value before overwriting it, or nullopt when the
  // variable was unset, so the destructor can tell restoring from removing.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      setenv(name, value, 1);
    }
  }
  // A variable that was unset before is removed rather than set to an empty string; to code that
  // checks only whether a variable is present, those two are not the same.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Certificates shared by every test of the suite: they take a while to make.
struct Certificates {
  // Members are initialised in declaration order, so pki exists before agent_a, agent_b,
  // wrong_name and expired are issued by its CA.
  testsupport::TestPKI pki;
  testpki::Issued agent_a = pki.Agent("agent-a");
  testpki::Issued agent_b = pki.Agent("agent-b");
  // A CA outside the test PKI: a server certificate it issues must fail verification against a
  // bundle that holds only pki.ca.
  testpki::Issued foreign_ca = testpki::MakeCA("foreign CA");
  testpki::Issued foreign_server = testpki::MakeCert(
      {.common_name = "foreign", .alt_names = "IP:127.0.0.1", .issuer = &foreign_ca});
  // Signed by the trusted CA and valid in time, but named only for elsewhere.example, so only the
  // host-name check can reject it when the client dials 127.0.0.1.
  testpki::Issued wrong_name = testpki::MakeCert(
      {.common_name = "elsewhere", .alt_names = "DNS:elsewhere.example", .issuer = &pki.ca});
  // Issued by the trusted CA with a validity window that ended a day ago, so only the expiry check
  // rejects it.
  testpki::Issued expired = testpki::MakeCert({.common_name = "expired",
                                               .alt_names = "IP:127.0.0.1",
                                               .not_before = absl::Now() - absl::Hours(48),
                                               .not_after = absl::Now() - absl::Hours(24),
                                               .issuer = &pki.ca});
};

class ClientTest : public ::testing::Test {
 protected:
  // Made once per suite and deleted after the last test. Each test still gets its own state and
  // server directories from the fixture's TempDir members.
  static void SetUpTestSuite() { certs_ = new Certificates; }
  static void TearDownTestSuite() { delete certs_; }

  // Runs before every test: agent_a becomes the credential, the test CA becomes the only trust
  // anchor, and the default server certificate files go into server_dir_. Tests that need
  // something else overwrite these files afterwards.
  void SetUp() override {
    UseCredential(certs_->agent_a);
    WriteBytes(state_.File(identity::kCABundleFile), certs_->pki.ca.cert_pem);
    certs_->pki.WriteServerFiles(server_dir_.path());
  }

  void UseCredential(const testpki::Issued& cred) {
    // The key and the certificate go into one file, key first. The client reads this file at each
    // handshake, so rewriting it changes only connections made later.
    WriteBytes(state_.File(identity::kCredentialFile), cred.key_pem + cred.cert_pem);
  }

  // On failure, records it and returns null instead of aborting, so callers follow it with
  // ASSERT_NE to stop the test.
  std::unique_ptr<Client> NewClient(const std::string& url, const ClientLimits& limits = {}) {
    auto client =
        agent::transport::NewClient({.server_url = url,
                                     .state_dir = state_.path(),
                                     .ca_bundle_path = state_.File(identity::kCABundleFile),
                                     .limits = limits});
    if (!client) {
      ADD_FAILURE() << client.error().Message();
      return nullptr;
    }
    return std::move(*client);
  }

  // Starts the scripted server with `routes` (a JSON object).
  void StartScripted(ScriptedServer& server, const std::string& routes) {
    // An empty string from Start means the server is up; anything else is its error text.
    const std::string err = server.Start(server_dir_.path(), RoutesOnly(routes));
    ASSERT_EQ(err, "");
  }

  // The request log of the scripted server, parsed.
  static std::vector<json::Value> requests(const ScriptedServer& server) {
    // Only text ending in '\n' is parsed: the loop takes each span up to a newline and then moves
    // past it.
    std::vector<json::Value> out;
    const std::string text = server.RequestLog();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto v = json::Parse(std::string_view(text).substr(start, nl - start));
      // A line that does not parse fails the test but is left out, so the indices of later entries
      // shift down by one.
      EXPECT_TRUE(v.has_value());
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  static std::string field(const json::Value& v, const std::string& key) {
    // The "<absent>" sentinel lets a test tell a missing field from an empty one, as the poll's
    // content-type check does.
    const json::Value* f = v.Find(key);
    return f != nullptr ? f->text() : "<absent>";
  }
  static std::string header(const json::Value& v, const std::string& name) {
    const json::Value* headers = v.Find("headers");
    const json::Value* h = headers != nullptr ? headers->Find(name) : nullptr;
    return h != nullptr ? h->text() : "<absent>";
  }

  // Owned by the suite, not by a test instance: set in SetUpTestSuite and freed in
  // TearDownTestSuite.
  static Certificates* certs_;
  TempDir state_;
  TempDir server_dir_;
  // A plain context with no deadline and no cancel, used wherever a test sets no limit of its own.
  base::Context background_;
};
Certificates* ClientTest::certs_ = nullptr;

// Only the version and the boot id are set; every other field keeps its default.
protocol::HeartbeatRequest heartbeat(const std::string& version, const std::string& boot_id = "") {
  protocol::HeartbeatRequest req;
  req.agent_version = version;
  req.boot_id = boot_id;
  return req;
}

protocol::ResultRequest result(const std::string& job_id, const std::string& status) {
  protocol::ResultRequest req;
  req.job_id = job_id;
  req.status = status;
  return req;
}

// Decoded by the client, this reply gives next_heartbeat_seconds 42, and server_time prints back
// as the same RFC 3339 text.
constexpr char kHeartbeatReply[] =
    R"({"serverTime":"2026-12-15T10:00:00Z","nextHeartbeatSeconds":42})";

// The body is written as a JSON string value rather than spliced in as JSON. Any text therefore
// becomes the body the server sends, an HTML page or empty text included. headers is a JSON array
// of name-value pairs.
std::string route(const std::string& body, int status = 200, const std::string& headers = "[]") {
  return base::Sprintf(R"({"status": %d, "headers": %s, "body": %s})", status, headers,
                       json::WriteCompact(json::Value(body)));
}

// Runs all four operations on one client and checks what they return and what the server saw. On
// the server side that is the method, the path with its query, the User-Agent and Accept headers,
// a JSON Content-Type on each request with a body, and the client certificate's CN.
TEST_F(ClientTest, FramesEveryOperation) {
  // notAfter carries an offset of +01:00, and the renewal keeps it: the RFC 3339 text comes back
  // with the same offset, not converted to UTC.
  const std::string renewal =
      R"({"certificate":"-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n",)"
      R"("caBundle":"CA","notAfter":"2027-03-15T12:00:00+01:00"})";
  ScriptedServer server;
  StartScripted(server,
                "{" +
                    base::Sprintf(R"("/agent/v1/heartbeat": %s, "/agent/v1/jobs": %s, )"
                                  R"("/agent/v1/jobs/j1/result": %s, "/agent/v1/renew": %s)",
                                  route(kHeartbeatReply),
                                  route(R"({"jobs":[{"id":"j7","intent":"facts.collect"}]})"),
                                  route(""), route(renewal)) +
                    "}");
  // Trailing slashes of the base URL go.
  auto client = NewClient(server.URL() + "///");
  ASSERT_NE(client, nullptr);
  // All three trailing slashes are removed, leaving the URL exactly as the server gave it.
  EXPECT_EQ(client->BaseURL(), server.URL());

  auto hb = client->Heartbeat(background_, heartbeat("1.2.3", "b"));
  ASSERT_TRUE(hb.has_value()) << hb.error().Message();
  EXPECT_EQ(hb->next_heartbeat_seconds, 42);
  EXPECT_EQ(hb->server_time.RFC3339(), "2026-12-15T10:00:00Z");

  auto jobs = client->PollJobs(background_, 25);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].id, "j7");

  // An empty 2xx body is success when no reply is read.
  auto reported = client->ReportResult(background_, result("j1", "succeeded"));
  ASSERT_TRUE(reported.has_value()) << reported.error().Message();

  // The CSR text is sent inside a JSON object as the value of "csr", as the body of the fourth log
  // entry shows.
  auto renewed = client->Renew(background_, "-----BEGIN CERTIFICATE REQUEST-----\n");
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_EQ(renewed->certificate_pem,
            "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(renewed->ca_bundle_pem, "CA");
  EXPECT_EQ(renewed->not_after.RFC3339(), "2027-03-15T12:00:00+01:00");

  // Four entries, one per call in call order; the result report is logged even though its reply
  // body was empty.
  const auto log = requests(server);
  ASSERT_EQ(log.size(), 4u);
  const std::string methods[] = {"POST", "GET", "POST", "POST"};
  const std::string paths[] = {"/agent/v1/heartbeat", "/agent/v1/jobs?wait=25",
                               "/agent/v1/jobs/j1/result", "/agent/v1/renew"};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(field(log[i], "method"), methods[i]);
    EXPECT_EQ(field(log[i], "path"), paths[i]);
    EXPECT_EQ(header(log[i], "user-agent"), buildinfo::UserAgent());
    EXPECT_EQ(header(log[i], "accept"), "application/json");
    // Index 1 is the GET poll, which has no body and so no Content-Type.
    EXPECT_EQ(header(log[i], "content-type"), i == 1 ? "<absent>" : "application/json") << i;
    EXPECT_EQ(field(log[i], "client_cn"), "agent-a");
  }
  EXPECT_THAT(field(log[0], "body_text"), StartsWith(R"({"agentVersion":"1.2.3","bootId":"b",)"));
  EXPECT_EQ(field(log[1], "body_text"), "");
  EXPECT_THAT(field(log[2], "body_text"), StartsWith(R"({"jobId":"j1","status":"succeeded",)"));
  EXPECT_EQ(field(log[3], "body_text"), R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\n"})");
  // One connection served all four.
  EXPECT_EQ(field(log[0], "connection"), field(log[3], "connection"));
}

// Each prefix is a separate route set on the same server, reached by giving the client a base URL
// that ends in that prefix. None of these failures may carry an HTTPError payload.
TEST_F(ClientTest, RepliesThatDoNotDecode) {
  ScriptedServer server;
  StartScripted(
      server,
      "{" +
          base::Sprintf(
              R"("/empty/agent/v1/heartbeat": %s, "/html/agent/v1/heartbeat": %s, )"
              R"("/nocert/agent/v1/renew": %s, "/big/agent/v1/heartbeat": {"pad": 9437184, "body": "{}"}, )"
              R"("/full/agent/v1/heartbeat": {"pad": 8388606, "body": "{}"}, )"
              R"("/endless/agent/v1/jobs": {"endless": true}, )"
              R"("/cut/agent/v1/heartbeat": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"next", "then": "close"})",
              route(""), route("<html></html>"), route(R"({"certificate":"","caBundle":"x"})")) +
          "}");
  struct Case {
    const char* prefix;
    std::string want;  // empty: success
  };
  // For /full, 8388606 pad bytes plus the two-byte body "{}" make 8388608 bytes, which is 8 MiB
  // exactly; the 9437184 of /big is 9 MiB. /cut promises 100 bytes and closes after a few, so it
  // fails while reading rather than while decoding.
  const Case cases[] = {
      {"/empty", "agent: decoding the response to POST /agent/v1/heartbeat: "},
      {"/html", "agent: decoding the response to POST /agent/v1/heartbeat: "},
      // 9 MiB: cut at 8 MiB, which leaves blanks and no value.
      {"/big", "agent: decoding the response to POST /agent/v1/heartbeat: "},
      // Exactly 8 MiB is read whole.
      {"/full", ""},
      {"/endless", "agent: decoding the response to GET /agent/v1/jobs?wait=1: "},
      {"/cut", "agent: reading the response to POST /agent/v1/heartbeat: "},
      {"/nocert", "agent: the control plane renewed with no certificate"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(server.URL() + c.prefix);
    ASSERT_NE(client, nullptr);
    base::Result<void> r;
    // The endless route serves the poll path, so this case polls, with wait=1 as its expected text
    // says; /nocert needs Renew to reach the missing-certificate check.
    if (std::string_view(c.prefix) == "/endless") {
      auto jobs = client->PollJobs(background_, 1);
      if (!jobs) r = std::unexpected(jobs.error());
    } else if (std::string_view(c.prefix) == "/nocert") {
      auto renewal = client->Renew(background_, "csr");
      if (!renewal) r = std::unexpected(renewal.error());
    } else {
      // An empty request is enough: these cases are about the reply.
      auto hb = client->Heartbeat(background_, {});
      if (!hb) r = std::unexpected(hb.error());
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.prefix << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.prefix;
      EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.prefix;
      // None of these replies is an error status, so no HTTPError payload may be attached.
      EXPECT_EQ(base::As<HTTPError>(r.error()), nullptr) << c.prefix;
    }
  }
}

// Each case gets its own route under /c<i>, so one server answers all of them. The Retry-After
// cases pin the parsing rule: whole or fractional seconds are kept, even zero or negative ones,
// while an HTTP date or a unit suffix such as "1m" gives zero.
TEST_F(ClientTest, ErrorRepliesBecomeHTTPErrors) {
  struct Case {
    int status;
    std::string retry_after;  // empty: no header
    std::string body;
    std::string text;
    absl::Duration retry;
  };
  const Case cases[] = {
      {503, "120", "", "control plane returned 503", absl::Seconds(120)},
      {503, "1.5", "", "control plane returned 503", absl::Milliseconds(1500)},
      {503, "0", "", "control plane returned 503", absl::ZeroDuration()},
      {503, "-3", "", "control plane returned 503", absl::Seconds(-3)},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", "", "control plane returned 503",
       absl::ZeroDuration()},
      {503, "1m", "", "control plane returned 503", absl::ZeroDuration()},
      {429, "30", R"({"error":"slow_down","message":"too many requests"})",
       "control plane returned 429 (slow_down): too many requests", absl::Seconds(30)},
      {403, "", R"({"error":"revoked","message":"this host was removed"})",
       "control plane returned 403 (revoked): this host was removed", absl::ZeroDuration()},
      {401, "", R"({"error":"unknown_certificate"})", "control plane returned 401",
       absl::ZeroDuration()},
      {409, "", R"({"error":"conflict"})", "control plane returned 409", absl::ZeroDuration()},
      {500, "", "<html>oops</html>", "control plane returned 500", absl::ZeroDuration()},
      // A year: kept as sent here; the loop's wait is cut to the cap.
      {503, "31536000", "", "control plane returned 503", absl::Hours(24 * 365)},
      // A redirect that says nowhere to go is a failure, not the reply.
      {302, "", "", "control plane returned 302", absl::ZeroDuration()},
      {307, "", R"({"error":"moved","message":"elsewhere"})",
       "control plane returned 307 (moved): elsewhere", absl::ZeroDuration()},
      {301, "", "{}", "control plane returned 301", absl::ZeroDuration()},
  };
  std::string routes = "{";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string headers =
        c.retry_after.empty() ? "[]" : base::Sprintf(R"([["Retry-After", "%s"]])", c.retry_after);
    routes += base::Sprintf(R"(%s"/c%d/agent/v1/heartbeat": %s)", i == 0 ? "" : ", ", i,
                            route(c.body, c.status, headers));
  }
  ScriptedServer server;
  StartScripted(server, routes + "}");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each client's base URL ends in its case's prefix, so the heartbeat path lands on that case's
    // route.
    auto client = NewClient(base::Sprintf("%s/c%d", server.URL(), i));
    ASSERT_NE(client, nullptr);
    auto hb = client->Heartbeat(background_, {});
    ASSERT_FALSE(hb.has_value()) << i;
    // Not wrapped: the text is the HTTPError's own.
    EXPECT_EQ(hb.error().Message(), c.text) << i;
    const HTTPError* e = base::As<HTTPError>(hb.error());
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->retry_after, c.retry) << i << " " << c.retry_after;
    EXPECT_EQ(RetryAfter(hb.error()), c.retry) << i;
    // std::min yields the cap only for the year case: 31536000 s is 24 × 365 hours, above 3600 s.
    // Every other case is at or below the cap, the negative one included, and passes through
    // unchanged.
    EXPECT_EQ(CappedRetryAfter(hb.error()), std::min(c.retry, kMaxRetryAfter)) << i;
    // Of the statuses listed here, only 409 is in the permanent set.
    EXPECT_EQ(e->Permanent(), c.status == 409) << i;
    EXPECT_EQ(IsUnauthorised(base::Errorf("agent: the cycle failed: %w", hb.error())),
              c.status == 401)
        << i;
  }
}

// With a chain of ten hops the reply comes back; with eleven, the last redirect is refused. The
// first client logs 11 requests, /r10 down to /r0, and the second logs 11 more, /r11 down to /r1,
// 22 in all. Entry 10 is /r0, still carrying the POST body.
TEST_F(ClientTest, RedirectsAreFollowedTenTimesAtMost) {
  // /rN/... sends to /r(N-1)/... with 307 (method and body kept); /r0 answers.
  std::string routes =
      "{" + base::Sprintf(R"("/r0/agent/v1/heartbeat": %s)", route(kHeartbeatReply));
  // Adds routes /r1 to /r11, each pointing to the one below it.
  for (int i = 1; i <= 11; ++i) {
    routes += base::Sprintf(
        R"(, "/r%d/agent/v1/heartbeat": %s)", i,
        route("", 307, base::Sprintf(R"([["Location", "/r%d/agent/v1/heartbeat"]])", i - 1)));
  }
  ScriptedServer server;
  StartScripted(server, routes + "}");

  auto ten = NewClient(server.URL() + "/r10");
  ASSERT_NE(ten, nullptr);
  auto hb = ten->Heartbeat(background_, heartbeat("v"));
  ASSERT_TRUE(hb.has_value()) << hb.error().Message();
  EXPECT_EQ(hb->next_heartbeat_seconds, 42);

  auto eleven = NewClient(server.URL() + "/r11");
  ASSERT_NE(eleven, nullptr);
  auto failed = eleven->Heartbeat(background_, {});
  ASSERT_FALSE(failed.has_value());
  // A transport error wrapped with the request line, not an HTTPError: each 307 was valid, and the
  // redirect limit ended the chain.
  EXPECT_THAT(failed.error().Message(), StartsWith("agent: POST /agent/v1/heartbeat: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("redirects"));

  const auto log = requests(server);
  ASSERT_EQ(log.size(), 11u + 11u);
  EXPECT_EQ(field(log[10], "path"), "/r0/agent/v1/heartbeat");
  EXPECT_EQ(field(log[10], "method"), "POST");
  EXPECT_THAT(field(log[10], "body_text"), StartsWith(R"({"agentVersion":"v",)"));
}

// libcurl's default would re-send a POST redirected with 301, 302 or 303 as
// a GET without its body: a result report would "succeed" and its spool
// file go, though the control plane never saw the result.
TEST_F(ClientTest, RedirectedResultReportStaysAPost) {
  // All five redirect statuses point to the same target, and each is run by a fresh client. The
  // log therefore holds pairs: the first request at /s<status>, then the re-sent one at /target.
  const int statuses[] = {301, 302, 303, 307, 308};
  std::string routes = "{" +
                       base::Sprintf(R"("/target/agent/v1/jobs/j1/result": %s, )", route("")) +
                       // A redirect with no Location: nowhere to re-send, so not delivered.
                       base::Sprintf(R"("/nowhere/agent/v1/jobs/j1/result": %s)", route("", 302));
  for (const int status : statuses) {
    routes +=
        base::Sprintf(R"(, "/s%d/agent/v1/jobs/j1/result": %s)", status,
                      route("", status, R"([["Location", "/target/agent/v1/jobs/j1/result"]])"));
  }
  ScriptedServer server;
  StartScripted(server, routes + "}");

  for (const int status : statuses) {
    auto client = NewClient(base::Sprintf("%s/s%d", server.URL(), status));
    ASSERT_NE(client, nullptr);
    // The report succeeds only if the redirected request reaches /target, whose route answers 200
    // with an empty body.
    auto sent = client->ReportResult(background_, result("j1", "succeeded"));
    EXPECT_TRUE(sent.has_value()) << status << ": " << sent.error().Message();
  }
  auto nowhere = NewClient(server.URL() + "/nowhere");
  ASSERT_NE(nowhere, nullptr);
  // A 302 without a Location header returns the HTTPError itself, so the caller does not take the
  // result as delivered.
  auto refused = nowhere->ReportResult(background_, result("j1", "succeeded"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "control plane returned 302");
  ASSERT_NE(base::As<HTTPError>(refused.error()), nullptr);
  // Kept for a later attempt, not discarded.
  EXPECT_FALSE(base::As<HTTPError>(refused.error())->Permanent());

  const auto log = requests(server);
  // Five pairs plus the single /nowhere request: 2 × 5 + 1 = 11.
  ASSERT_EQ(log.size(), 2 * std::size(statuses) + 1);
  for (size_t i = 0; i < std::size(statuses); ++i) {
    const json::Value& first = log[2 * i];
    const json::Value& again = log[2 * i + 1];
    EXPECT_EQ(field(first, "path"), base::Sprintf("/s%d/agent/v1/jobs/j1/result", statuses[i]));
    EXPECT_EQ(field(again, "path"), "/target/agent/v1/jobs/j1/result") << statuses[i];
    EXPECT_EQ(field(again, "method"), "POST") << statuses[i];
    // The same body byte for byte, still with a JSON Content-Type: the re-sent request is the
    // original POST, not a bodiless GET.
    EXPECT_EQ(field(again, "body_text"), field(first, "body_text")) << statuses[i];
    EXPECT_THAT(field(again, "body_text"), StartsWith(R"({"jobId":"j1","status":"succeeded",)"));
    EXPECT_EQ(header(again, "content-type"), "application/json") << statuses[i];
  }
  EXPECT_EQ(field(log.back(), "path"), "/nowhere/agent/v1/jobs/j1/result");
}

// The loop's context has no deadline; a control plane that took a result
// and never answered would stop every heartbeat behind the report.
TEST_F(ClientTest, ResultReportEndsByItsOwnDeadline) {
  // A route that accepts the request and never replies.
  ScriptedServer server;
  StartScripted(server, R"({"/agent/v1/jobs/j1/result": {"stall": true}})");
  // A watchdog stands in for a hang: the report must end before it fires.
  base::CancelScope watchdog = base::WithCancel(background_);
  // Waits up to 10 s for the watchdog context to end, then cancels it. The test cancels it as soon
  // as the report returns, so in a passing run the wait ends at once.
  std::thread fire([&] {
    WaitFor([&] { return watchdog.context().Done(); }, std::chrono::seconds(10),
            "the report to end by its own deadline");
    watchdog.Cancel();
  });
  // Only the report's own limit is short here; the stall rule's window is
  // far longer than the test.
  auto client = NewClient(server.URL(),
                          {.result_deadline = absl::Seconds(1), .stall_window = absl::Minutes(10)});
  ASSERT_NE(client, nullptr);
  auto sent = client->ReportResult(watchdog.context(), result("j1", "failed"));
  // Cancel before join, so the watching thread sees the context done and returns.
  watchdog.Cancel();
  fire.join();
  ASSERT_FALSE(sent.has_value());
  // The text names a deadline, not a cancel: the 1 s result_deadline ended the report before the
  // watchdog could.
  EXPECT_EQ(sent.error().Message(),
            "agent: POST /agent/v1/jobs/j1/result: context deadline exceeded");
  EXPECT_TRUE(base::Is(sent.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(base::As<HTTPError>(sent.error()), nullptr);

  // A caller's earlier deadline still holds, under the agent's own limits.
  auto agent_limits = NewClient(server.URL());
  ASSERT_NE(agent_limits, nullptr);
  const base::CancelScope short_deadline = base::WithTimeout(background_, absl::Milliseconds(300));
  auto early = agent_limits->ReportResult(short_deadline.context(), result("j1", "failed"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(),
            "agent: POST /agent/v1/jobs/j1/result: context deadline exceeded");
  // Both reports reached the server before it went silent, so each left one log entry.
  EXPECT_EQ(requests(server).size(), 2u);
}

// A peer that trickles its reply is ended by the stall rule, long before
// any deadline; a long poll the server holds in silence is not.
TEST_F(ClientTest, SlowPeersAreEndedButAHeldPollIsNot) {
  const std::string jobs_reply = R"({"jobs":[{"id":"j9","intent":"facts.collect"}]})";
  // The head announces exactly the length of jobs_reply, so the client waits for the trickled body
  // down to its last byte.
  const std::string reply_head =
      base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", jobs_reply.size());
  const auto quoted = [](const std::string& text) { return json::WriteCompact(json::Value(text)); };
  ScriptedServer server;
  StartScripted(
      server,
      "{" +
          base::Sprintf(
              // The whole reply, status line included, one byte a second.
              R"("/whole/agent/v1/heartbeat": {"trickle": %s, "every": 1.0}, )"
              R"("/whole/agent/v1/jobs/j1/result": {"trickle": "HTTP/1.1 200 OK\r\n\r\n", "every": 1.0}, )"
              // A poll answered at once, its body one byte a second.
              R"("/body/agent/v1/jobs": {"raw": %s, "trickle": %s, "every": 1.0}, )"
              // A poll answered after a wait, held silent three windows long.
              R"("/held/agent/v1/jobs": {"delay": 3.5, "status": 200, "body": %s}, )"
              // A result report the server takes and never answers.
              R"("/silent/agent/v1/jobs/j1/result": {"stall": true})",
              quoted("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"), quoted(reply_head),
              quoted(jobs_reply), quoted(jobs_reply)) +
          "}");
  // A 1 s window with a 16-byte floor: at one byte a second a trickling peer moves about one byte
  // per window, far under 16, so it is ended after one or two windows.
  const ClientLimits slow_limits{.stall_window = absl::Seconds(1), .stall_min_bytes = 16};
  const char* k_stalled = "stalled: fewer than 16 bytes in 1s";
  struct Case {
    const char* name;
    const char* prefix;
    std::function<base::Result<void>(Client&, const base::Context&)> call;
    std::string want;  // empty: success
  };
  const auto heartbeat_call = [](Client& c, const base::Context& ctx) -> base::Result<void> {
    TRY(c.Heartbeat(ctx, {}));
    return {};
  };
  const auto report_call = [](Client& c, const base::Context& ctx) {
    return c.ReportResult(ctx, result("j1", "succeeded"));
  };
  // Checks the job id, which proves that the held poll received its delayed reply and not an empty
  // one.
  const auto poll_call = [](Client& c, const base::Context& ctx) -> base::Result<void> {
    auto jobs = TRY(c.PollJobs(ctx, 25));
    if (jobs.size() != 1 || jobs[0].id != "j9") return base::Fail("not the held poll's job");
    return {};
  };
  // The trickled poll body fails with the reading-the-response text because its status line and
  // headers arrived at once. The held poll succeeds even though it is silent for 3.5 windows,
  // because a poll's windows start only at the first complete line of the reply.
  const Case cases[] = {
      {"trickled heartbeat", "/whole", heartbeat_call,
       std::string("agent: POST /agent/v1/heartbeat: ") + k_stalled},
      {"trickled result", "/whole", report_call,
       std::string("agent: POST /agent/v1/jobs/j1/result: ") + k_stalled},
      {"silent result", "/silent", report_call,
       std::string("agent: POST /agent/v1/jobs/j1/result: ") + k_stalled},
      {"trickled poll body", "/body", poll_call,
       std::string("agent: reading the response to GET /agent/v1/jobs?wait=25: ") + k_stalled},
      {"held poll", "/held", poll_call, ""},
  };
  for (const Case& c : cases) {
    auto client = NewClient(server.URL() + c.prefix, slow_limits);
    ASSERT_NE(client, nullptr);
    // Far longer than the rule needs; a transfer it failed to end runs
    // into this instead.
    const base::CancelScope scope = base::WithTimeout(background_, absl::Seconds(10));
    auto r = c.call(*client, scope.context());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      // Not a deadline error: the 10 s timeout would have produced one, so its absence shows that
      // the stall rule ended the exchange.
      EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded)) << c.name;
    }
  }
}

// Checks the cap and its warning directly, with no server. Only a wait above 3600 s is cut and
// logged: 3600.5 s is cut, while 3600 s exactly, zero and a negative value pass through silently.
TEST(CappedRetryAfterTest, AYearIsCutToTheLongestHeartbeatInterval) {
  struct Case {
    absl::Duration asked;
    absl::Duration want;
  };
  const Case cases[] = {
      {absl::Seconds(120), absl::Seconds(120)},
      {absl::Seconds(3600), absl::Seconds(3600)},
      {absl::Seconds(3600) + absl::Milliseconds(500), absl::Seconds(3600)},
      {absl::Seconds(31536000), absl::Seconds(3600)},
      {absl::ZeroDuration(), absl::ZeroDuration()},
      {absl::Seconds(-5), absl::Seconds(-5)},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each case sees only its own log lines.
    testsupport::LogCapture logs;
    const base::Error err =
        base::Errorf("agent: cycle: %w", NewHTTPError({.status = 503, .retry_after = c.asked}));
    EXPECT_EQ(CappedRetryAfter(err), c.want) << c.asked;
    const auto lines = logs.Lines();
    if (c.asked <= absl::Seconds(3600)) {
      EXPECT_TRUE(lines.empty()) << c.asked;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.asked;
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["msg"],
              "the control plane asked for a longer wait than the longest heartbeat interval; "
              "waiting that long instead");
    // Both log fields are in nanoseconds, so the cut wait reads 3600 × 10^9.
    EXPECT_EQ(lines[0]["retry_after"], absl::ToInt64Nanoseconds(c.asked));
    EXPECT_EQ(lines[0]["wait"], int64_t{3600} * 1000 * 1000 * 1000);
  }
  // No HTTPError, no wait and nothing logged.
  testsupport::LogCapture logs;
  EXPECT_EQ(CappedRetryAfter(base::Error("agent: GET /agent/v1/jobs?wait=25: refused")),
            absl::ZeroDuration());
  EXPECT_TRUE(logs.Lines().empty());
}

// Each case serves one bad server certificate and expects the handshake to fail with the TLS
// library's verification text, or with the dialled address for a name mismatch. An empty request
// log shows that no request got through.
TEST_F(ClientTest, ServerVerification) {
  struct Case {
    const char* name;
    const testpki::Issued* server_cert;
    const char* want;
  };
  const Case cases[] = {
      {"untrusted CA", &certs_->foreign_server, "unable to get local issuer certificate"},
      {"wrong host name", &certs_->wrong_name, "127.0.0.1"},
      {"expired", &certs_->expired, "certificate has expired"},
  };
  // A fresh directory per case, so the fixture's good server files in server_dir_ are left
  // untouched.
  for (const Case& c : cases) {
    TempDir dir;
    certs_->pki.WriteServerFiles(dir.path(), c.server_cert);
    ScriptedServer server;
    ASSERT_EQ(server.Start(dir.path(), RoutesOnly("{}")), "");
    auto client = NewClient(server.URL());
    ASSERT_NE(client, nullptr);
    auto hb = client->Heartbeat(background_, {});
    ASSERT_FALSE(hb.has_value()) << c.name;
    EXPECT_THAT(hb.error().Message(), StartsWith("agent: POST /agent/v1/heartbeat: ")) << c.name;
    EXPECT_THAT(hb.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(server.RequestLog(), "") << c.name;
  }
}

// "*" routes every path to the same heartbeat reply.
TEST_F(ClientTest, RootSet) {
  ScriptedServer server;
  StartScripted(server, base::Sprintf(R"({"*": %s})", route(kHeartbeatReply)));

  // Without ca.crt the system roots are used, and they do not know the test CA.
  std::filesystem::remove(state_.File(identity::kCABundleFile));
  auto system_roots = NewClient(server.URL());
  ASSERT_NE(system_roots, nullptr);
  auto hb = system_roots->Heartbeat(background_, {});
  ASSERT_FALSE(hb.has_value());
  EXPECT_THAT(hb.error().Message(), HasSubstr("SSL certificate problem: "));

  // Read once: a bundle written later does not change a built client.
  WriteBytes(state_.File(identity::kCABundleFile), certs_->pki.ca.cert_pem);
  // The same client with the bundle now on disk still fails, because roots are loaded only by
  // NewClient.
  EXPECT_FALSE(system_roots->Heartbeat(background_, {}).has_value());
  // A bundle may hold other blocks beside its certificates.
  WriteBytes(state_.File(identity::kCABundleFile),
             certs_->foreign_ca.cert_pem + certs_->agent_a.key_pem + certs_->pki.ca.cert_pem);
  // Built after the bundle holds a foreign CA, a private key and the test CA: the key block is
  // skipped, and the test CA verifies the server.
  auto private_roots = NewClient(server.URL());
  ASSERT_NE(private_roots, nullptr);
  EXPECT_TRUE(private_roots->Heartbeat(background_, {}).has_value());

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  const std::string bundle = state_.File(identity::kCABundleFile);
  // These errors come from NewClient itself: a file holding only a key, or nothing, has no
  // certificate, and a directory fails when read. Each case reuses the same bundle path in turn.
  const Case cases[] = {
      {"only a key", [&](const std::string& p) { WriteBytes(p, certs_->agent_a.key_pem); },
       "agent: " + bundle + " contains no PEM certificate"},
      {"empty", [&](const std::string& p) { WriteBytes(p, ""); },
       "agent: " + bundle + " contains no PEM certificate"},
      {"a directory",
       [&](const std::string& p) {
         // The regular file left by the previous case has to go before a directory can take its
         // name.
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "agent: reading the CA bundle " + bundle + ": read " + bundle + ": is a directory"},
  };
  for (const Case& c : cases) {
    c.make(bundle);
    auto client = agent::transport::NewClient(
        {.server_url = server.URL(), .state_dir = state_.path(), .ca_bundle_path = bundle});
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().Message(), c.want) << c.name;
  }
}

// Takes one client through a missing credential, a fallback to agent.pem.prev and a renewed
// agent.pem, checking which certificate the server saw on each connection.
TEST_F(ClientTest, ClientCertificateIsReadAtEveryHandshake) {
  ScriptedServer server;
  StartScripted(server, base::Sprintf(R"({"*": %s})", route(kHeartbeatReply)));

  // No credential at all does not stop NewClient; every handshake fails.
  std::filesystem::remove(state_.File(identity::kCredentialFile));
  auto client = NewClient(server.URL());
  ASSERT_NE(client, nullptr);
  auto hb = client->Heartbeat(background_, {});
  ASSERT_FALSE(hb.has_value());
  const std::string pem = state_.File(identity::kCredentialFile);
  // The load error is wrapped inside the request's transport text, and base::ErrNotExist is still
  // found within it.
  EXPECT_EQ(hb.error().Message(), "agent: POST /agent/v1/heartbeat: agent: loading " + pem +
                                      ": open " + pem + ": no such file or directory");
  EXPECT_TRUE(base::Is(hb.error(), base::ErrNotExist));

  // A broken agent.pem with a good agent.pem.prev: the previous one serves.
  WriteBytes(pem, certs_->agent_b.cert_pem);
  WriteBytes(state_.File(identity::kPreviousCredentialFile),
             certs_->agent_a.cert_pem + certs_->agent_a.key_pem);
  // agent.pem now holds agent_b's certificate with no key, so it cannot serve; the client falls
  // back to agent.pem.prev, and the server sees agent-a.
  ASSERT_TRUE(client->Heartbeat(background_, {}).has_value());

  // A new credential serves from the next new connection, same client.
  UseCredential(certs_->agent_b);
  // Succeeds on the kept connection, so the server still sees agent-a and not the new credential.
  ASSERT_TRUE(client->Heartbeat(background_, {}).has_value());
  auto fresh = NewClient(server.URL());
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(fresh->Heartbeat(background_, {}).has_value());

  const auto log = requests(server);
  // Three entries: the first heartbeat failed in the handshake and left no entry.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(field(log[0], "client_cn"), "agent-a");
  // Still the connection made with the previous credential.
  EXPECT_EQ(field(log[1], "client_cn"), "agent-a");
  EXPECT_EQ(field(log[1], "connection"), field(log[0], "connection"));
  EXPECT_EQ(field(log[2], "client_cn"), "agent-b");
}

// Every proxy variable points to port 1 on the loopback, and the no_proxy variables exempt
// nothing. A client that honoured them would fail to connect, so success shows it goes to the
// server directly.
TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  ScriptedServer server;
  StartScripted(server, base::Sprintf(R"({"*": %s})", route(kHeartbeatReply)));
  const ScopedEnv env({{"https_proxy", "http://127.0.0.1:1"},
                       {"HTTPS_PROXY", "http://127.0.0.1:1"},
                       {"ALL_PROXY", "http://127.0.0.1:1"},
                       {"all_proxy", "http://127.0.0.1:1"},
                       {"no_proxy", ""},
                       {"NO_PROXY", ""}});
  auto client = NewClient(server.URL());
  ASSERT_NE(client, nullptr);
  auto hb = client->Heartbeat(background_, {});
  EXPECT_TRUE(hb.has_value()) << hb.error().Message();
}

// Three ways to hang, each bounded by a 300 ms caller deadline: a listener that never completes
// TLS, a server that never answers, and one that stops partway through the body. The elapsed-time
// check shows that the deadline ended each case, not the 15 s connect limit or the 20 s stall
// window.
TEST_F(ClientTest, CallerDeadlineEndsEveryStall) {
  ScriptedServer server;
  StartScripted(
      server,
      R"({"/agent/v1/heartbeat": {"stall": true},)"
      R"( "/body/agent/v1/heartbeat": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", "then": "stall"}})");
  // Accepts connections and never speaks, so the client waits inside the handshake.
  testsupport::SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"never finishes the handshake", silent.URL(),
       "agent: POST /agent/v1/heartbeat: context deadline exceeded"},
      {"never answers", server.URL(), "agent: POST /agent/v1/heartbeat: context deadline exceeded"},
      {"stalls in the body", server.URL() + "/body",
       "agent: reading the response to POST /agent/v1/heartbeat: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.url);
    ASSERT_NE(client, nullptr);
    const base::CancelScope scope = base::WithTimeout(background_, absl::Milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto hb = client->Heartbeat(scope.context(), {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hb.has_value()) << c.name;
    EXPECT_EQ(hb.error().Message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(hb.error(), base::ErrDeadlineExceeded)) << c.name;
    // Far below the 15 s connection limits: the deadline ended it.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(ClientTest, CancelEndsALongPollAndNothingOutlivesTheClient) {
  ScriptedServer server;
  StartScripted(server, base::Sprintf(R"({"/agent/v1/jobs": {"stall": true}, "*": %s})",
                                      route(kHeartbeatReply)));
  // Counted after the server has started, so whatever the server holds is in both counts and only
  // what the client opened can make them differ.
  const size_t fds_before = countEntries("/proc/self/fd");
  const size_t threads_before = countEntries("/proc/self/task");
  {
    auto client = NewClient(server.URL());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Heartbeat(background_, {}).has_value());

    base::CancelScope scope = base::WithCancel(background_);
    // Written by the canceller thread and read only after join, which orders the write before the
    // read.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = std::chrono::steady_clock::now();
      scope.Cancel();
    });
    // Polls a route that never answers, with wait=25; only the cancel 300 ms in can end it before
    // the poll's own wait runs out.
    auto jobs = client->PollJobs(scope.context(), 25);
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error().Message(), "agent: GET /agent/v1/jobs?wait=25: context canceled");
    EXPECT_TRUE(base::Is(jobs.error(), base::ErrCanceled));
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - cancelled_at);
    // Recorded as a test property, so the measured latency appears in the test's XML output.
    RecordProperty("cancel_latency_ms", std::to_string(latency.count()));
    EXPECT_LT(latency, std::chrono::seconds(5));

    // The client goes on working after a cancelled request.
    ASSERT_TRUE(client->Heartbeat(background_, {}).has_value());
  }
  // Checked after the client's scope has closed, so its kept connections and any threads it
  // started must be gone.
  EXPECT_EQ(countEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(countEntries("/proc/self/task"), threads_before);
}

// Each of these ids is either empty or would change the request path; every one is refused before
// any request is sent, so the log stays empty.
TEST_F(ClientTest, ReportResultRefusesAJobIdThatWouldChangeThePath) {
  ScriptedServer server;
  StartScripted(server, base::Sprintf(R"({"*": %s})", route("")));
  auto client = NewClient(server.URL());
  ASSERT_NE(client, nullptr);
  for (const char* id : {"", "../renew", "j1/result?x=", "j 1"}) {
    auto r = client->ReportResult(background_, result(id, "failed"));
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_THAT(r.error().Message(), StartsWith("agent: reporting a result: job id ")) << id;
  }
  EXPECT_EQ(server.RequestLog(), "");
}

// nginx speaks HTTP/2 by ALPN and keeps the connection between requests.
TEST_F(ClientTest, HTTP2WithNginx) {
  // The heartbeat reply echoes nginx's connection number, protocol, client subject and TLS version
  // as onlineKey, and the poll echoes the query string as nonce. /renew answers 503 with
  // Retry-After 7.
  Nginx nginx;
  ASSERT_EQ(nginx.Start(server_dir_.path(),
                        // Three requests per connection, then a new one.
                        "    keepalive_requests 3;\n"
                        "    location = /agent/v1/heartbeat {\n"
                        "      return 200 '{\"nextHeartbeatSeconds\":30,"
                        "\"onlineKey\":\"$connection $server_protocol $ssl_client_s_dn "
                        "$ssl_protocol\"}';\n"
                        "    }\n"
                        "    location = /agent/v1/jobs {\n"
                        "      return 200 '{\"jobs\":[{\"id\":\"j1\",\"nonce\":\"$args\"}]}';\n"
                        "    }\n"
                        "    location = /agent/v1/renew {\n"
                        "      add_header Retry-After 7 always;\n"
                        "      return 503 '{\"error\":\"busy\",\"message\":\"try later\"}';\n"
                        "    }\n"),
            "");
  auto client = NewClient(nginx.URL() + "/");
  ASSERT_NE(client, nullptr);
  std::vector<std::string> seen;
  // The two heartbeats and then the poll make three requests on the first connection, which nginx
  // closes after the third.
  for (int i = 0; i < 2; ++i) {
    auto hb = client->Heartbeat(background_, {});
    ASSERT_TRUE(hb.has_value()) << hb.error().Message();
    seen.push_back(hb->online_key);
  }
  auto jobs = client->PollJobs(background_, 25);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 1u);
  // $args is the query without its '?', so "wait=25" confirms the poll's query.
  EXPECT_EQ((*jobs)[0].nonce, "wait=25");

  // The third request closed the first connection; the next one presents
  // the credential as it is now.
  UseCredential(certs_->agent_b);
  // A new connection, so a new handshake reads agent_b from disk.
  auto hb = client->Heartbeat(background_, {});
  ASSERT_TRUE(hb.has_value()) << hb.error().Message();
  seen.push_back(hb->online_key);

  EXPECT_THAT(seen[0], HasSubstr(" HTTP/2.0 CN=agent-a TLSv1.3"));
  EXPECT_EQ(seen[1], seen[0]) << "a heartbeat after a heartbeat reuses the connection";
  EXPECT_THAT(seen[2], HasSubstr(" HTTP/2.0 CN=agent-b TLSv1.3"));
  // The first word of onlineKey is nginx's connection number; a different one proves a new
  // connection.
  EXPECT_NE(seen[2].substr(0, seen[2].find(' ')), seen[0].substr(0, seen[0].find(' ')));

  // The 503 with its JSON body becomes an HTTPError, and the header's 7 is read as seven seconds.
  auto renewal = client->Renew(background_, "csr");
  ASSERT_FALSE(renewal.has_value());
  EXPECT_EQ(renewal.error().Message(), "control plane returned 503 (busy): try later");
  EXPECT_EQ(RetryAfter(renewal.error()), absl::Seconds(7));
}

// With a TLS 1.2 server the client offers exactly its six suites, in order.
TEST_F(ClientTest, TLS12SuitesWithNginx) {
  {
    // The reply echoes the protocol, the chosen cipher and the list of ciphers the client offered.
    Nginx nginx;
    ASSERT_EQ(nginx.Start(
                  server_dir_.path(),
                  "    ssl_protocols TLSv1.2;\n"
                  "    location / {\n"
                  "      return 200 '{\"onlineKey\":\"$ssl_protocol $ssl_cipher $ssl_ciphers\"}';\n"
                  "    }\n"),
              "");
    auto client = NewClient(nginx.URL());
    ASSERT_NE(client, nullptr);
    auto hb = client->Heartbeat(background_, {});
    ASSERT_TRUE(hb.has_value()) << hb.error().Message();
    const std::vector<std::string> words = absl::StrSplit(hb->online_key, ' ');
    ASSERT_EQ(words.size(), 3u) << hb->online_key;
    EXPECT_EQ(words[0], "TLSv1.2");
    // The server's choice is expected to be the first of the client's TLS 1.2 suites.
    EXPECT_EQ(words[1], "ECDHE-ECDSA-AES128-GCM-SHA256");
    // TLS 1.3 suites and signalling values (shown in hex) aside.
    std::vector<std::string> tls12;
    // Splits the offered list on ':' so that the TLS 1.2 names can be kept in their order.
    const std::vector<std::string> offered = absl::StrSplit(words[2], ':');
    for (const std::string& suite : offered) {
      if (!suite.starts_with("TLS_") && !suite.starts_with("0x")) tls12.emplace_back(suite);
    }
    EXPECT_THAT(tls12, ::testing::ElementsAre(
                           "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                           "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
                           "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"));
  }
  // A server that knows none of them: no handshake.
  Nginx cbc_only;
  // Allows only one CBC suite, which the client does not offer, so the two sides share no suite
  // and the handshake fails with a transport error.
  ASSERT_EQ(cbc_only.Start(server_dir_.path(),
                           "    ssl_protocols TLSv1.2;\n"
                           "    ssl_ciphers ECDHE-ECDSA-AES128-SHA256;\n"
                           "    location / { return 200 '{}'; }\n"),
            "");
  auto client = NewClient(cbc_only.URL());
  ASSERT_NE(client, nullptr);
  auto hb = client->Heartbeat(background_, {});
  ASSERT_FALSE(hb.has_value());
  EXPECT_THAT(hb.error().Message(), StartsWith("agent: POST /agent/v1/heartbeat: "));
}

}  // namespace
}  // namespace morlend::agent::transport
