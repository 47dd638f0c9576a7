// End-to-end tests of morlend-devcp: the real binary, a real TLS server,
// curl as the agent.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "cmd/morlend-agent/e2e_test.h"
#include "cmd/morlend-devcp/pki.h"
#include "internal/agent/identity/credential.h"
#include "internal/agent/identity/state.h"
#include "internal/canonical/canonical.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::devcp {
namespace {

using testsupport::Outcome;
using testsupport::RunProcess;
using testsupport::ModeOf;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

constexpr char kBin[] = MORLEND_DEVCP_BIN;

Outcome devcp(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return RunProcess(args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A morlend-devcp serve process, stopped with SIGTERM when destroyed.
class Server {
 public:
  Server(const std::string& dir, const std::string& listen, const std::string& log)
      : dir_(dir), log_(log) {
    ::unlink((dir + "/server-url").c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 2);
      ::execl(kBin, kBin, "serve", dir.c_str(), "--listen", listen.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Server() { Stop(); }

  // The URL from server-url once the server listens; empty if it exited
  // (or, failing the test, did neither within 15 seconds).
  std::string WaitURL() {
    std::string url;
    testsupport::WaitFor(
        [&] {
          url = std::string(absl::StripTrailingAsciiWhitespace(ReadBytes(dir_ + "/server-url")));
          if (!url.empty()) return true;
          int status;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          pid_ = -1;
          return true;
        },
        std::chrono::seconds(15), "the server to listen or exit", [this] { return Log(); });
    return url;
  }

  // Sends SIGTERM and returns the exit status (-1 when killed).
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // A clean stop is prompt; give up after 20 seconds.
      if (!testsupport::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; },
                                std::chrono::seconds(20), "the server to exit on SIGTERM")) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exit_status_ = -1;
      } else {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pid_ = -1;
    }
    return exit_status_;
  }

  [[nodiscard]] std::string Log() const { return ReadBytes(log_); }
  // The log once it holds `text`, or as it is after `seconds`. The server
  // logs a request after its reply is sent, so a client that has the reply
  // may look before the line is written.
  [[nodiscard]] std::string LogOnceItHolds(const std::string& text, int seconds = 10) const {
    std::string log;
    testsupport::WaitFor(
        [&] {
          log = Log();
          return absl::StrContains(log, text);
        },
        std::chrono::seconds(seconds), "the server's log to hold " + text, [&] { return log; });
    return log;
  }

 private:
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

struct Reply {
  int curl_exit = -1;
  int status = 0;
  std::string body;
  std::string err;
};

// A client with a state directory as enroll writes it.
struct Client {
  std::string state_dir;
  std::string url;

  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                int max_seconds = 10) const {
    std::vector<std::string> argv = {"curl",     "-sS",
                                     "--cacert", state_dir + "/ca.crt",
                                     "--cert",   state_dir + "/agent.pem",
                                     "--key",    state_dir + "/agent.pem",
                                     "-m",       std::to_string(max_seconds),
                                     "-w",       "\n%{http_code}",
                                     "-X",       method};
    if (!body.empty()) {
      const std::string file = state_dir + "/body.json";
      WriteBytes(file, body);
      argv.insert(argv.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    argv.push_back(url + path);
    const Outcome o = RunProcess(argv);
    Reply r{o.status, 0, o.out, o.err};
    const size_t nl = o.out.rfind('\n');
    if (nl != std::string::npos) {
      r.status = std::atoi(o.out.c_str() + nl + 1);
      r.body = o.out.substr(0, nl);
    }
    return r;
  }
};

json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

bool flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->text() : "";
}

std::string heartbeatBody(std::string_view facts_digest, bool documents) {
  json::Value hb = json::Value::EmptyObject();
  hb.Set("agentVersion", "0.1.0");
  hb.Set("bootId", "b00t");
  hb.Set("uptimeSeconds", 42);
  hb.Set("factsDigest", facts_digest);
  hb.Set("policyDigest", "sha256:p");
  hb.Set("signersDigest", "sha256:s");
  hb.Set("clockOffsetSeconds", -3);
  hb.Set("paused", true);
  if (documents) {
    json::Value facts = json::Value::EmptyObject();
    facts.Set("hostname", "web");
    hb.Set("facts", facts);
    hb.Set("policy", json::Value::EmptyObject());
    hb.Set("signers", json::Value::EmptyArray());
  } else {
    hb.Set("signers", nullptr);
  }
  return json::WriteCompact(hb);
}

// The ids of a poll reply's jobs, in order.
std::vector<std::string> jobIDs(const json::Value& reply) {
  std::vector<std::string> ids;
  const json::Value* jobs = reply.Find("jobs");
  if (jobs == nullptr || !jobs->is_array()) return {"(no job list)"};
  for (const json::Value& j : jobs->array()) ids.push_back(str(j, "id"));
  return ids;
}

std::string resultBody(std::string_view job_id, std::string_view status,
                       std::string_view output = "") {
  json::Value v = json::Value::EmptyObject();
  v.Set("jobId", job_id);
  v.Set("status", status);
  v.Set("startedAt", "2026-12-15T10:00:00Z");
  v.Set("finishedAt", "2026-12-15T10:00:07Z");
  v.Set("exitCode", 0);
  if (!output.empty()) v.Set("output", output);
  return json::WriteCompact(v);
}

// The DETAIL column of `show`'s table for `host`, by job id.
std::map<std::string, std::string> details(const std::string& table, const std::string& host) {
  std::map<std::string, std::string> detail;
  for (const std::string& line : lines(table)) {
    if (!line.starts_with(host + " ")) continue;
    const std::vector<std::string> cols =
        absl::StrSplit(line, absl::ByAnyChar(" "), absl::SkipEmpty());
    EXPECT_GE(cols.size(), 6u) << line;
    if (cols.size() < 6) continue;
    detail[cols[1]] = line.substr(line.find(cols[5], line.find(cols[4]) + cols[4].size()));
  }
  return detail;
}

// One control plane for the whole suite; each test enrolls hosts of its own.
class DevcpServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    dir_ = tmp_->File("cp");
    const Outcome init = devcp({"init", dir_});
    ASSERT_EQ(init.status, 0) << init.err;
    trusted_line_ = init.out;
    server_ = new Server(dir_, "127.0.0.1:0", tmp_->File("serve.log"));
    url_ = server_->WaitURL();
    ASSERT_FALSE(url_.empty()) << server_->Log();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }

  Client Enroll(const std::string& host) {
    const std::string out = tmp_->File("state-" + host);
    const Outcome o =
        devcp({"enroll", dir_, "--host-id", host, "--out", out, "--server-url", url_});
    EXPECT_EQ(o.status, 0) << o.err;
    return Client{out, url_};
  }

  json::Value Poll(const Client& c, int wait = 0) {
    const Reply r = c.Request("GET", "/agent/v1/jobs?wait=" + std::to_string(wait), "", wait + 10);
    EXPECT_EQ(r.status, 200) << r.body << r.err;
    return parse(r.body);
  }

  std::string QueueJob(std::vector<std::string> args) {
    args.insert(args.begin(), {"job", dir_});
    const Outcome o = devcp(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return std::string(absl::StripTrailingAsciiWhitespace(o.out));
  }

  static TempDir* tmp_;
  static Server* server_;
  static std::string dir_;
  static std::string url_;
  static std::string trusted_line_;
};
TempDir* DevcpServe::tmp_ = nullptr;
Server* DevcpServe::server_ = nullptr;
std::string DevcpServe::dir_;
std::string DevcpServe::url_;
std::string DevcpServe::trusted_line_;

TEST(DevcpInit, WritesKeysWithPrivateModesAndPrintsTheSignerLine) {
  TempDir tmp;
  const std::string dir = tmp.File("cp");
  const Outcome o = devcp({"init", dir});
  ASSERT_EQ(o.status, 0) << o.err;

  for (const char* key : {"ca.key", "server.key", "offline.key", "online.key"}) {
    EXPECT_EQ(ModeOf(dir + "/" + key), 0600u) << key;
  }
  EXPECT_EQ(ModeOf(dir + "/ca.crt"), 0644u);
  EXPECT_EQ(o.out, ReadBytes(dir + "/trusted-signers"));

  auto offline = signing::ParseSigners(o.out, "init");
  ASSERT_TRUE(offline.has_value()) << offline.error().Message();
  ASSERT_EQ(offline->Len(), 1u);
  EXPECT_EQ(offline->Keys()[0].algorithm, "ed25519");
  auto online = signing::ParseSigners(ReadBytes(dir + "/online-signer"), "online");
  ASSERT_TRUE(online.has_value()) << online.error().Message();
  EXPECT_EQ(online->Keys()[0].algorithm, "ecdsa-p256");
  EXPECT_NE(online->Keys()[0].key_id, offline->Keys()[0].key_id);

  // The server certificate chains to the CA and names every loopback form.
  auto cert = ParseCertPEM(ReadBytes(dir + "/server.crt"));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(X509_check_ip_asc(cert->get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert->get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert->get(), "localhost", 0, 0, nullptr), 1);
  const Outcome verify = RunProcess({"openssl", "verify", "-purpose", "sslserver", "-CAfile",
                                     dir + "/ca.crt", dir + "/server.crt"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // A second init keeps the first control plane.
  const std::string ca_key = ReadBytes(dir + "/ca.key");
  const Outcome again = devcp({"init", dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "morlend-devcp: " + dir +
                           " already holds a control plane (ca.key); use another directory\n");
  EXPECT_EQ(ReadBytes(dir + "/ca.key"), ca_key);
}

// An existing directory is used only when no one else can write into it,
// and it ends 0700 like a fresh one.
TEST(DevcpInit, AnExistingDirectoryMustBePrivate) {
  const struct {
    mode_t mode;
    bool foreign;  // owned by another user
    std::string refusal;
  } cases[] = {
      {0755, false, ""},
      {0700, false, ""},
      {0500, false, ""},
      {0777, false, " is writable by other users (mode 0777); use a private directory\n"},
      {01777, false, " is writable by other users (mode 1777); use a private directory\n"},
      {0720, false, " is writable by other users (mode 0720); use a private directory\n"},
      {0702, false, " is writable by other users (mode 0702); use a private directory\n"},
      {0700, true, " belongs to another user; use a directory of your own\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.foreign ? " foreign" : ""));
    if (c.foreign && ::geteuid() != 0) continue;  // only root can give a directory away
    TempDir tmp;
    const std::string dir = tmp.File("cp");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const Outcome o = devcp({"init", dir});
    if (c.refusal.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(ModeOf(dir), 0700u);
      EXPECT_EQ(ModeOf(dir + "/ca.key"), 0600u);
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "morlend-devcp: " + dir + c.refusal);
      EXPECT_EQ(ModeOf(dir), c.mode);
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
  }
}

TEST(DevcpEnroll, WritesTheStateDirectoryTheAgentReads) {
  TempDir tmp;
  const std::string dir = tmp.File("cp");
  ASSERT_EQ(devcp({"init", dir}).status, 0);
  const std::string out = tmp.File("state");
  const Outcome o = devcp({"enroll", dir, "--host-id", "web-1", "--out", out, "--cert-days", "7",
                           "--server-url", "https://127.0.0.1:9/"});
  ASSERT_EQ(o.status, 0) << o.err;

  auto state = agent::identity::LoadState(out);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->host_id, "web-1");
  EXPECT_EQ(state->server_url, "https://127.0.0.1:9/");
  EXPECT_FALSE(state->enrolled_at.IsZero());

  EXPECT_EQ(ModeOf(out + "/agent.pem"), 0600u);
  EXPECT_EQ(ModeOf(out + "/ca.crt"), 0644u);
  EXPECT_EQ(ReadBytes(out + "/ca.crt"), ReadBytes(dir + "/ca.crt"));
  const std::string pem = ReadBytes(out + "/agent.pem");
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  auto cert = ParseCertPEM(pem);
  auto key = ParsePrivateKeyPEM(pem);
  ASSERT_TRUE(cert.has_value() && key.has_value());
  EXPECT_EQ(CommonName(cert->get()), "web-1");
  EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1);
  const absl::Duration left = NotAfter(cert->get()) - absl::Now();
  EXPECT_GT(left, absl::Hours(24 * 7 - 1));
  EXPECT_LE(left, absl::Hours(24 * 7));
  const Outcome verify = RunProcess({"openssl", "verify", "-purpose", "sslclient", "-CAfile",
                                     dir + "/ca.crt", out + "/agent.pem"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // The agent's own loader takes the credential as it is.
  auto credential = agent::identity::LoadCredential(out);
  EXPECT_TRUE(credential.has_value()) << credential.error().Message();
}

TEST(DevcpEnroll, RefusesWithOneLineErrors) {
  TempDir tmp;
  const std::string dir = tmp.File("cp");
  ASSERT_EQ(devcp({"init", dir}).status, 0);
  ASSERT_EQ(devcp({"enroll", dir, "--host-id", "a", "--out", tmp.File("a")}).status, 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the message
  };
  const std::string missing = tmp.File("nothing");
  const Case cases[] = {
      {{"enroll", missing, "--host-id", "b", "--out", tmp.File("b")},
       1,
       missing + " is not a control-plane directory (no ca.key); run `morlend-devcp init " +
           missing + "` first"},
      {{"enroll", dir, "--host-id", "../b", "--out", tmp.File("b")}, 1, "the host id \"../b\""},
      {{"enroll", dir, "--host-id", "a", "--out", tmp.File("a2")},
       1,
       "host \"a\" is already enrolled here"},
      {{"enroll", dir, "--host-id", "c", "--out", tmp.File("a")},
       1,
       "already holds an enrolment (agent.json)"},
      {{"enroll", dir, "--host-id", "c"}, 2, "--host-id and --out are required"},
      {{"enroll", dir, "--host-id", "c", "--out", tmp.File("c"), "--cert-days", "0"},
       2,
       "must be between 1 and 3650"},
  };
  for (const Case& c : cases) {
    const Outcome o = devcp(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[3] << ": " << o.err;
    EXPECT_TRUE(absl::StrContains(o.err, c.err)) << o.err;
    if (c.status == 1) {
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_TRUE(o.err.starts_with("morlend-devcp: ")) << o.err;
    }
  }
}

TEST_F(DevcpServe, HeartbeatAsksForWhatItLacksAndCarriesTheOnlineKey) {
  const Client c = Enroll("hb");
  // Never heard from in full: everything is wanted.
  Reply r = c.Request("POST", "/agent/v1/heartbeat", heartbeatBody("sha256:f1", false));
  ASSERT_EQ(r.status, 200) << r.body << r.err;
  json::Value v = parse(r.body);
  EXPECT_TRUE(flag(v, "wantFullReport"));
  EXPECT_EQ(str(v, "onlineKey") + "\n", ReadBytes(dir_ + "/online-signer"));
  ASSERT_NE(v.Find("nextHeartbeatSeconds"), nullptr);
  EXPECT_EQ(v.Find("nextHeartbeatSeconds")->text(), "60");
  auto server_time = base::ParseRFC3339(str(v, "serverTime"));
  ASSERT_TRUE(server_time.has_value()) << r.body;
  EXPECT_LT(absl::AbsDuration(server_time->instant - absl::Now()), absl::Minutes(1));

  // With the documents sent, nothing more is wanted.
  r = c.Request("POST", "/agent/v1/heartbeat", heartbeatBody("sha256:f1", true));
  v = parse(r.body);
  for (const char* want : {"wantFullReport", "wantFacts", "wantPolicy", "wantSigners"}) {
    EXPECT_FALSE(flag(v, want)) << want << " " << r.body;
  }
  // Facts that changed since are asked for, and only they.
  r = c.Request("POST", "/agent/v1/heartbeat", heartbeatBody("sha256:f2", false));
  v = parse(r.body);
  EXPECT_TRUE(flag(v, "wantFacts")) << r.body;
  EXPECT_FALSE(flag(v, "wantPolicy") || flag(v, "wantSigners") || flag(v, "wantFullReport"))
      << r.body;

  const Outcome show = devcp({"show", dir_, "--host", "hb"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(absl::StrContains(show.out, "clock offset      -3s")) << show.out;
  EXPECT_TRUE(absl::StrContains(show.out, "paused            yes")) << show.out;
  EXPECT_TRUE(absl::StrContains(show.out, "facts digest      sha256:f2")) << show.out;

  // A body that is not a heartbeat is refused with an error body.
  r = c.Request("POST", "/agent/v1/heartbeat", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(str(parse(r.body), "error"), "bad_request") << r.body;
}

TEST_F(DevcpServe, LongPollReturnsOnceAJobIsQueuedAndOtherwiseAtTheEndOfItsWait) {
  const Client c = Enroll("poll");
  // Nothing queued: an empty list when the wait is over.
  json::Value v = Poll(c, 1);
  ASSERT_NE(v.Find("jobs"), nullptr);
  EXPECT_TRUE(v.Find("jobs")->is_array() && v.Find("jobs")->array().empty())
      << json::WriteCompact(v);

  // A job queued by another process during a 30-second wait comes back in
  // the reply; curl gives up after 20 seconds if the poll sits out its wait.
  Reply waited;
  std::thread poller([&] { waited = c.Request("GET", "/agent/v1/jobs?wait=30", "", 20); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string id = QueueJob({"--host", "poll", "--intent", "facts.collect"});
  poller.join();
  ASSERT_EQ(waited.status, 200) << waited.err;
  v = parse(waited.body);
  ASSERT_EQ(v.Find("jobs")->array().size(), 1u) << waited.body;
  EXPECT_EQ(str(v.Find("jobs")->array()[0], "id"), id);

  const Reply bad = c.Request("GET", "/agent/v1/jobs?wait=soon");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(DevcpServe, RefusesCertificatesOfAnotherCAOrForAnotherUseAtTheHandshake) {
  const Client ours = Enroll("tls");
  ASSERT_EQ(ours.Request("GET", "/agent/v1/jobs").status, 200);

  TempDir other;
  ASSERT_EQ(devcp({"init", other.File("cp")}).status, 0);
  ASSERT_EQ(
      devcp({"enroll", other.File("cp"), "--host-id", "tls", "--out", other.File("s")}).status, 0);
  struct Case {
    std::string name;
    std::vector<std::string> cert;  // curl's certificate options
  };
  const Case cases[] = {
      {"another CA", {"--cert", other.File("s/agent.pem"), "--key", other.File("s/agent.pem")}},
      {"no certificate", {}},
      // Our CA's server certificate is not for client use.
      {"a server certificate", {"--cert", dir_ + "/server.crt", "--key", dir_ + "/server.key"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"curl",           "-sS", "-m",        "10", "--cacert",
                                     dir_ + "/ca.crt", "-o",  "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), c.cert.begin(), c.cert.end());
    argv.push_back(url_ + "/agent/v1/jobs");
    const Outcome o = RunProcess(argv);
    // No HTTP exchange took place: curl failed in the TLS layer.
    EXPECT_NE(o.status, 0) << c.name;
    EXPECT_EQ(o.out, "000") << c.name << ": " << o.err;
  }
}

TEST_F(DevcpServe, UnknownHostIsUnauthorised) {
  const Client c = Enroll("gone");
  // The certificate is ours, but the host is no longer enrolled here.
  std::filesystem::rename(dir_ + "/hosts/gone", tmp_->File("gone-host"));
  const Reply r = c.Request("POST", "/agent/v1/heartbeat", heartbeatBody("sha256:f", false));
  std::filesystem::rename(tmp_->File("gone-host"), dir_ + "/hosts/gone");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(str(parse(r.body), "error"), "unknown_host") << r.body;
}

TEST_F(DevcpServe, RenewalSignsTheRequestForTheHostThatAsked) {
  const Client c = Enroll("renew");
  TempDir tmp;
  const Outcome req =
      RunProcess({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", tmp.File("new.key"), "-subj",
                  "/CN=morlend-agent", "-out", tmp.File("new.csr")});
  ASSERT_EQ(req.status, 0) << req.err;
  json::Value body = json::Value::EmptyObject();
  body.Set("csr", ReadBytes(tmp.File("new.csr")));
  const Reply r = c.Request("POST", "/agent/v1/renew", json::WriteCompact(body));
  ASSERT_EQ(r.status, 200) << r.body << r.err;
  const json::Value v = parse(r.body);
  EXPECT_EQ(str(v, "caBundle"), ReadBytes(dir_ + "/ca.crt"));

  auto cert = ParseCertPEM(str(v, "certificate"));
  auto key = ParsePrivateKeyPEM(ReadBytes(tmp.File("new.key")));
  ASSERT_TRUE(cert.has_value() && key.has_value()) << r.body;
  // Named after the host of the presenting certificate, not the request.
  EXPECT_EQ(CommonName(cert->get()), "renew");
  EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1);
  auto not_after = base::ParseRFC3339(str(v, "notAfter"));
  ASSERT_TRUE(not_after.has_value());
  EXPECT_EQ(not_after->instant, NotAfter(cert->get()));
  EXPECT_GT(not_after->instant - absl::Now(), absl::Hours(24 * 90 - 1));

  // The renewed credential is accepted.
  WriteBytes(tmp.File("agent.pem"), ReadBytes(tmp.File("new.key")) + str(v, "certificate"));
  WriteBytes(tmp.File("ca.crt"), str(v, "caBundle"));
  const Client renewed{tmp.path(), url_};
  EXPECT_EQ(renewed.Request("GET", "/agent/v1/jobs").status, 200);
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--host", "renew"}).out, "(renewed "));

  // A request that is no certificate request, or whose signature is not
  // its key's, is refused.
  std::string csr = ReadBytes(tmp.File("new.csr"));
  const size_t sig_at = csr.rfind("-----END") - 10;
  csr[sig_at] = csr[sig_at] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string("hello"), csr}) {
    body.Set("csr", bad);
    const Reply refused = c.Request("POST", "/agent/v1/renew", json::WriteCompact(body));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(str(parse(refused.body), "error"), "bad_csr") << refused.body;
    EXPECT_TRUE(str(parse(refused.body), "message")
                    .starts_with("the certificate request is "
                                 "malformed"))
        << refused.body;
  }
}

// Verifies a delivered job the way the agent does: the signed payload for
// `host_id` in canonical form against the signer set.
base::Result<signing::PublicKey> verifyJob(const json::Value& wire, std::string_view host_id,
                                           const signing::SignerSet& set) {
  const protocol::Job job = TRY(protocol::DecodeMessage<protocol::Job>(wire));
  const std::string payload = TRY(canonical::Marshal(job.SignedPayload(host_id)));
  const std::string sig = TRY(signing::DecodeBase64(job.signature));
  return set.Verify(payload, sig);
}

TEST_F(DevcpServe, JobsAreSignedByTheKeyTheirClassNeedsOverTheCanonicalPayload) {
  const Client c = Enroll("signed");
  auto trusted = signing::ParseSigners(trusted_line_, "trusted-signers");
  auto online = signing::ParseSigners(ReadBytes(dir_ + "/online-signer"), "online");
  ASSERT_TRUE(trusted.has_value() && online.has_value());

  const std::string destructive = QueueJob(
      {"--host", "signed", "--intent", "host.reboot", "--params", R"({"delaySeconds": 6e1})"});
  const std::string routine = QueueJob({"--host", "signed", "--intent", "packages.applySecurity"});
  const std::string read = QueueJob({"--host", "signed", "--intent", "facts.collect"});
  const std::string forced =
      QueueJob({"--host", "signed", "--intent", "host.reboot", "--sign", "none"});
  const json::Value jobs = *Poll(c).Find("jobs");
  ASSERT_EQ(jobs.array().size(), 4u) << json::WriteCompact(jobs);
  const json::Value& d = jobs.array()[0];
  const json::Value& r = jobs.array()[1];
  EXPECT_EQ(str(d, "id"), destructive);
  EXPECT_EQ(str(d, "class"), "destructive");
  EXPECT_EQ(str(r, "id"), routine);

  auto by = verifyJob(d, "signed", *trusted);
  ASSERT_TRUE(by.has_value()) << by.error().Message();
  EXPECT_EQ(by->key_id, str(d, "signerKeyId"));
  EXPECT_EQ(str(d, "signerAlgorithm"), "ed25519");
  by = verifyJob(r, "signed", *online);
  ASSERT_TRUE(by.has_value()) << by.error().Message();
  EXPECT_EQ(str(r, "signerAlgorithm"), "ecdsa-p256");
  // The number is sent, and signed, as the agent will read it back.
  EXPECT_EQ(json::WriteCompact(*d.Find("params")), R"({"delaySeconds":60})");
  // Bound to the host: the same job does not verify for another host, nor
  // under the other class's key.
  EXPECT_FALSE(verifyJob(d, "other", *trusted).has_value());
  EXPECT_FALSE(verifyJob(r, "signed", *trusted).has_value());
  // Windows are set and the nonces differ.
  EXPECT_NE(str(d, "nonce"), str(r, "nonce"));
  auto nb = base::ParseRFC3339(str(d, "notBefore"));
  auto na = base::ParseRFC3339(str(d, "notAfter"));
  ASSERT_TRUE(nb && na);
  // No longer than a host with the default policy takes a job after its
  // notBefore (limits.max_job_age_seconds, 900).
  EXPECT_EQ(na->instant - nb->instant, absl::Minutes(15));

  for (const json::Value& unsigned_job : {jobs.array()[2], jobs.array()[3]}) {
    EXPECT_EQ(unsigned_job.Find("signature"), nullptr) << json::WriteCompact(unsigned_job);
  }
  EXPECT_EQ(str(jobs.array()[2], "id"), read);
  EXPECT_EQ(str(jobs.array()[3], "id"), forced);
}

// A replay is the earlier job's authorisation under a new id: the same
// intent, parameters, window and nonce, signed again over the new id, so
// that a host refuses it for its spent nonce. (Under the same id it would
// be the job itself offered again, which a host does not answer anew.)
TEST_F(DevcpServe, ReplayQueuesTheSameAuthorisationUnderANewID) {
  const Client c = Enroll("replay");
  const std::string id = QueueJob({"--host", "replay", "--intent", "packages.applySecurity",
                                   "--not-before", "2026-01-02T03:04:05Z", "--valid-for", "2h"});
  const json::Value first = *Poll(c).Find("jobs");
  EXPECT_EQ(str(first.array()[0], "notAfter"), "2026-01-02T05:04:05Z");
  const std::string copy = QueueJob({"--replay", id});
  EXPECT_NE(copy, id);
  const json::Value polled = *Poll(c).Find("jobs");
  const json::Value* second = nullptr;
  for (const json::Value& j : polled.array()) {
    if (str(j, "id") == copy) second = &j;
  }
  ASSERT_NE(second, nullptr) << json::WriteCompact(polled);
  for (const char* member : {"intent", "notBefore", "notAfter", "nonce", "signerKeyId"}) {
    EXPECT_EQ(str(*second, member), str(first.array()[0], member)) << member;
  }
  EXPECT_NE(str(*second, "signature"), str(first.array()[0], "signature"))
      << "the copy was not signed over its own id";
}

TEST_F(DevcpServe, JobRefusesWithOneLineErrors) {
  Enroll("joberr");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--host", "nobody", "--intent", "facts.collect"}, 1, "unknown host \"nobody\""},
      {{"--replay", "abc123"}, 1, "no job \"abc123\" was queued here"},
      // What no agent would run is refused with the catalogue's own words,
      // whatever the signature.
      {{"--host", "joberr", "--intent", "facts.colect"},
       1,
       "morlend-devcp: intent: unknown intent \"facts.colect\"; the catalogue holds "
       "facts.collect, host.reboot, packages.applyAll,"},
      {{"--host", "joberr", "--intent", "Facts.collect", "--sign", "none"},
       1,
       "unknown intent \"Facts.collect\""},
      {{"--host", "joberr", "--intent", "facts.collect", "--sign", "none", "--params",
        R"({"x":1.5})"},
       1,
       "morlend-devcp: intent: facts.collect: unknown parameter field"},
      {{"--host", "joberr", "--intent", "packages.applySecurity", "--params",
        R"({"rebootIfRequired":true})"},
       1,
       "packages.applySecurity takes no parameters"},
      {{"--host", "joberr", "--intent", "host.reboot", "--params", R"({"delaySeconds":3601})"},
       1,
       "intent: host.reboot: delaySeconds 3601 out of range 0..3600"},
      {{"--host", "joberr", "--intent", "host.reboot", "--params", R"({"delaySeconds":1.5})"},
       1,
       "intent: host.reboot: "},
      {{"--host", "joberr", "--intent", "host.reboot", "--params", R"({"message":"-P now"})"},
       1,
       "message must not begin with a hyphen"},
      {{"--host", "joberr", "--intent", "service.restart", "--params",
        R"({"unit":"app..x.service"})"},
       1,
       "intent: service.restart: unit name may not contain '..'"},
      {{"--host", "joberr", "--intent", "service.restart"}, 1, "unit is required"},
      {{"--host", "joberr", "--intent", "facts.collect", "--params", "[1]"},
       1,
       "--params must be a JSON object"},
      {{"--host", "joberr", "--intent", "facts.collect", "--not-before", "yesterday"},
       1,
       "--not-before \"yesterday\" is not an RFC 3339 time"},
      {{"--host", "joberr", "--intent", "facts.collect", "--valid-for", "-1h"},
       1,
       "--valid-for must be positive"},
      {{"--host", "joberr", "--intent", "facts.collect", "--sign", "maybe"},
       2,
       "--sign must be offline, online or none"},
      {{"--host", "joberr"}, 2, "--host and --intent are required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"job", dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = devcp(args);
    EXPECT_EQ(o.status, c.status) << absl::StrJoin(c.args, " ") << ": " << o.err;
    EXPECT_TRUE(absl::StrContains(o.err, c.err)) << o.err;
    if (o.status == 1) {
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    EXPECT_EQ(o.out, "") << absl::StrJoin(c.args, " ");
  }
  // None of them reached the queue.
  const Outcome show = devcp({"show", dir_, "--host", "joberr"});
  EXPECT_TRUE(absl::StrContains(show.out, "jobs              0 queued, 0 delivered")) << show.out;
  // Parameters the catalogue takes are queued, signed or not.
  QueueJob({"--host", "joberr", "--intent", "host.reboot", "--params",
            R"({"delaySeconds":3600,"message":"Kernel update, back in 5 min."})"});
  QueueJob({"--host", "joberr", "--intent", "service.restart", "--sign", "none", "--params",
            R"({"unit":"nginx.service"})"});
}

TEST(DevcpHelp, EveryOptionNamesOneDefault) {
  for (const std::string command : {"init", "enroll", "serve", "job", "show"}) {
    const Outcome o = devcp({command, "--help"});
    EXPECT_EQ(o.status, 0) << command << ": " << o.err;
    const std::string help = o.out + o.err;
    EXPECT_TRUE(absl::StrContains(help, "Usage of " + command + ":")) << help;
    // An option's help is its own line, ending in the one "(default ...)".
    for (const std::string& line : lines(help)) {
      size_t defaults = 0;
      for (size_t at = line.find("default"); at != std::string::npos;
           at = line.find("default", at + 1))
        ++defaults;
      EXPECT_LE(defaults, 1u) << command << ": " << line;
    }
    // An empty default says nothing.
    EXPECT_FALSE(absl::StrContains(help, "(default \"\")")) << help;
    if (command == "job") {
      EXPECT_TRUE(
          absl::StrContains(help, "how long after its start the job stays valid (default 15m0s)\n"))
          << help;
    }
  }
}

TEST_F(DevcpServe, ResultsAreKeptPerHostAndJobAndShown) {
  const Client a = Enroll("res-a");
  const Client b = Enroll("res-b");
  const std::string id = QueueJob({"--host", "res-a", "--intent", "facts.collect"});
  ASSERT_EQ(Poll(a).Find("jobs")->array().size(), 1u);

  auto result = [&](std::string_view job_id, std::string_view status, std::string_view error) {
    json::Value v = json::Value::EmptyObject();
    v.Set("jobId", job_id);
    v.Set("status", status);
    v.Set("startedAt", "2026-12-15T10:00:00Z");
    v.Set("finishedAt", "2026-12-15T10:00:01Z");
    v.Set("exitCode", 0);
    if (!error.empty()) v.Set("error", error);
    json::Value res = json::Value::EmptyObject();
    res.Set("packages", json::Value::EmptyArray());
    res.Set("hostname", "web");
    v.Set("result", res);
    return json::WriteCompact(v);
  };
  const std::string path = "/agent/v1/jobs/" + id + "/result";
  EXPECT_EQ(a.Request("POST", path, result(id, "succeeded", "")).status, 200);
  // A retried report is not counted twice; a different one (a replay's) is kept.
  EXPECT_EQ(a.Request("POST", path, result(id, "succeeded", "")).status, 200);
  EXPECT_EQ(a.Request("POST", path,
                      result(id, "refused_unsigned", "this job's nonce has already been used"))
                .status,
            200);

  struct Case {
    const Client* client;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {&b, path, result(id, "succeeded", ""), 404, "unknown_job"},  // not b's job
      {&a, "/agent/v1/jobs/ffff0000/result", result("ffff0000", "failed", ""), 404, "unknown_job"},
      {&a, "/agent/v1/jobs/bad-id/result", result("bad-id", "failed", ""), 404, "unknown_job"},
      {&a, path, result("ffff0000", "failed", ""), 400, "job_mismatch"},
      {&a, path, "{\"jobId\":", 400, "bad_request"},
      {&a, "/agent/v1/nothing", "{}", 404, "not_found"},
  };
  for (const Case& c : cases) {
    const Reply r = c.client->Request("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(str(parse(r.body), "error"), c.code) << c.path << " " << r.body;
  }

  const Outcome show = devcp({"show", dir_, "--host", "res-a"});
  ASSERT_EQ(show.status, 0) << show.err;
  std::vector<std::string> rows;
  for (const std::string& line : lines(show.out)) {
    if (line.starts_with("res-a ")) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 2u) << show.out;
  EXPECT_TRUE(absl::StrContains(rows[0], "facts.collect")) << rows[0];
  EXPECT_TRUE(absl::StrContains(rows[0], "succeeded")) << rows[0];
  EXPECT_TRUE(absl::StrContains(rows[0], "packages=[0] hostname=web")) << rows[0];
  EXPECT_TRUE(absl::StrContains(rows[1], "refused_unsigned")) << rows[1];
  EXPECT_TRUE(absl::StrContains(rows[1], "this job's nonce has already been used")) << rows[1];
}

TEST_F(DevcpServe, ShowCutsTheDetailAfterAWordAndPrintsAJobWhole) {
  const Client c = Enroll("whole");
  const std::string words = QueueJob({"--host", "whole", "--intent", "packages.applySecurity"});
  const std::string token = QueueJob({"--host", "whole", "--intent", "facts.collect"});
  const std::string escape = QueueJob({"--host", "whole", "--intent", "reboot.checkRequired"});
  ASSERT_EQ(Poll(c).Find("jobs")->array().size(), 3u);
  const std::string waiting = QueueJob({"--host", "whole", "--intent", "services.list"});

  const std::string error =
      "apt-get exited with status 100: E: Unable to fetch some archives, maybe run apt-get "
      "update or try with --fix-missing?";
  // Progress ends lines with carriage returns; an escape sequence from the
  // host must reach the terminal as text.
  const std::string output =
      "Reading package lists...\r\nBuilding dependency tree... 50%\rBuilding dependency "
      "tree...\n\x1b]0;owned\x07\n";
  std::string long_token;  // one word of two-byte characters, longer than the column
  for (int i = 0; i < 60; ++i) long_token += "\xc3\xa9";
  auto post = [&](const std::string& id, const std::string& err, const std::string& out) {
    json::Value v = json::Value::EmptyObject();
    v.Set("jobId", id);
    v.Set("status", "failed");
    v.Set("startedAt", "2026-12-15T10:00:00Z");
    v.Set("finishedAt", "2026-12-15T10:00:07Z");
    v.Set("exitCode", 100);
    if (!out.empty()) v.Set("output", out);
    v.Set("error", err);
    EXPECT_EQ(c.Request("POST", "/agent/v1/jobs/" + id + "/result", json::WriteCompact(v)).status,
              200);
  };
  post(words, error, output);
  post(token, long_token, "");
  post(escape, "\x1b[2Jcleared", "");

  const Outcome table = devcp({"show", dir_, "--host", "whole"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::map<std::string, std::string> detail = details(table.out, "whole");
  ASSERT_EQ(detail.size(), 3u) << table.out;
  EXPECT_EQ(detail[escape], "?[2Jcleared");  // the host's escape sequence is not passed on
  // Cut after the last whole word that fits, never inside one.
  const std::string& cut = detail[words];
  ASSERT_TRUE(cut.ends_with("...")) << cut;
  const std::string kept = cut.substr(0, cut.size() - 3);
  EXPECT_TRUE(error.starts_with(kept)) << cut;
  EXPECT_EQ(error[kept.size()], ' ') << cut;
  EXPECT_LE(cut.size(), 72u) << cut;
  // A single word longer than the column is cut on a character boundary.
  const std::string& one = detail[token];
  ASSERT_TRUE(one.ends_with("...")) << one;
  EXPECT_LE(one.size(), 72u);
  EXPECT_EQ((one.size() - 3) % 2, 0u) << one;
  EXPECT_TRUE(long_token.starts_with(one.substr(0, one.size() - 3)));
  EXPECT_TRUE(absl::StrContains(table.out, "`morlend-devcp show " + dir_ + " --job JOB`"))
      << table.out;

  const Outcome whole = devcp({"show", dir_, "--job", words});
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (const std::string& want : std::vector<std::string>{
           "job " + words + " for host whole\n", std::string("packages.applySecurity"),
           std::string(": failed, exit code 100\n"),
           std::string("  started 2026-12-15T10:00:00Z, finished 2026-12-15T10:00:07Z\n"),
           "  error:\n    " + error + "\n",
           std::string(
               "  output:\n    Reading package lists...\n    Building dependency tree... 50%\n"
               "    Building dependency tree...\n    \\x1b]0;owned\\x07\n"),
           "stored in " + dir_ + "/hosts/whole/results/" + words + ".json\n"}) {
    EXPECT_TRUE(absl::StrContains(whole.out, want)) << want << "\nin:\n" << whole.out;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/hosts/whole/results/" + words + ".json"));

  const Outcome none = devcp({"show", dir_, "--job", waiting});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(absl::StrContains(none.out, "no result yet (queued)")) << none.out;
  const Outcome unknown = devcp({"show", dir_, "--job", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "morlend-devcp: no job \"nope\" was queued here\n");
  EXPECT_EQ(devcp({"show", dir_, "--job", words, "--host", "whole"}).status, 2);
}

TEST_F(DevcpServe, AJobIsOfferedAgainUntilItsResultArrives) {
  using Ids = std::vector<std::string>;
  const Client c = Enroll("again");
  const std::string a = QueueJob({"--host", "again", "--intent", "facts.collect"});
  ASSERT_EQ(jobIDs(Poll(c)), Ids{a});
  // The reply may never have arrived: the next poll offers the job again,
  // at once although it may wait 30 seconds (curl gives up after 10).
  const Reply lost = c.Request("GET", "/agent/v1/jobs?wait=30", "", 10);
  ASSERT_EQ(lost.status, 200) << lost.err;
  EXPECT_EQ(jobIDs(parse(lost.body)), Ids{a});
  // A job queued meanwhile comes after it, and each comes once.
  const std::string b = QueueJob({"--host", "again", "--intent", "services.list"});
  EXPECT_EQ(jobIDs(Poll(c)), (Ids{a, b}));

  // Once its result is taken, a job is offered no more.
  const std::string path_a = "/agent/v1/jobs/" + a + "/result";
  ASSERT_EQ(c.Request("POST", path_a, resultBody(a, "succeeded")).status, 200);
  EXPECT_EQ(jobIDs(Poll(c)), Ids{b});
  ASSERT_EQ(c.Request("POST", "/agent/v1/jobs/" + b + "/result", resultBody(b, "succeeded")).status,
            200);
  EXPECT_EQ(jobIDs(Poll(c)), Ids{});
  // The same result sent again, as an agent may answer an offer that
  // crossed it, is taken and kept once.
  ASSERT_EQ(c.Request("POST", path_a, resultBody(a, "succeeded")).status, 200);
  const Outcome one = devcp({"show", dir_, "--job", a});
  size_t results = 0;
  for (const std::string& line : lines(one.out)) results += line.starts_with("result received");
  EXPECT_EQ(results, 1u) << one.out;

  // A job still owed a result comes once in each reply.
  const std::string d = QueueJob({"--host", "again", "--intent", "reboot.checkRequired"});
  ASSERT_EQ(jobIDs(Poll(c)), Ids{d});
  EXPECT_EQ(jobIDs(Poll(c)), Ids{d});
  EXPECT_EQ(jobIDs(Poll(c)), Ids{d});
  const Outcome owed = devcp({"show", dir_, "--job", d});
  EXPECT_TRUE(absl::StrContains(owed.out, "no result yet (delivered; offered again at every poll"))
      << owed.out;
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--host", "again"}).out,
                                "jobs              0 queued, 3 delivered (1 awaiting its result)"));
}

TEST_F(DevcpServe, OfferingEndsWithTheWindowOrARefusedResultAndShowSaysWhy) {
  using Ids = std::vector<std::string>;
  const Client c = Enroll("closing");
  // A job whose window has closed is handed out once, so that the host
  // reports it expired, and not again.
  const std::string old = QueueJob({"--host", "closing", "--intent", "facts.collect",
                                    "--not-before", "2026-01-01T00:00:00Z", "--valid-for", "1h"});
  ASSERT_EQ(jobIDs(Poll(c)), Ids{old});
  EXPECT_EQ(jobIDs(Poll(c)), Ids{});
  const json::Value closed = parse(ReadBytes(dir_ + "/hosts/closing/closed/" + old + ".json"));
  EXPECT_EQ(str(closed, "reason"),
            "its validity window closed at 2026-01-01T01:00:00Z before a result arrived");
  ASSERT_TRUE(base::ParseRFC3339(str(closed, "closedAt")).has_value()) << str(closed, "closedAt");

  // A result refused for good closes its job too: the host has discarded
  // it, and no other will come.
  const std::string bad = QueueJob({"--host", "closing", "--intent", "facts.collect"});
  ASSERT_EQ(jobIDs(Poll(c)), Ids{bad});
  const Reply refused =
      c.Request("POST", "/agent/v1/jobs/" + bad + "/result", resultBody("ffff0000", "failed"));
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(jobIDs(Poll(c)), Ids{});

  const Outcome expired = devcp({"show", dir_, "--job", old});
  EXPECT_TRUE(
      absl::StrContains(expired.out, "no result: not offered since " + str(closed, "closedAt") +
                                         ": its validity window closed at 2026-01-01T01:00:00Z "
                                         "before a result arrived\n"))
      << expired.out;
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--job", bad}).out,
                                ": a result was refused for good: the result names job "
                                "\"ffff0000\" but was sent for job \"" +
                                    bad + "\"\n"));
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--host", "closing"}).out,
                                "jobs              0 queued, 2 delivered (2 no longer offered)"));
  // A late result is still taken.
  ASSERT_EQ(
      c.Request("POST", "/agent/v1/jobs/" + old + "/result", resultBody(old, "expired")).status,
      200);
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--job", old}).out, ": expired, exit code 0"));
}

TEST_F(DevcpServe, AQueuedJobIsHeldUntilItsWindowOpensOnTheHostsClock) {
  using Ids = std::vector<std::string>;
  const Client c = Enroll("held");
  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  const absl::Time opens = now + absl::Seconds(8);
  const std::string soon = QueueJob({"--host", "held", "--intent", "facts.collect", "--not-before",
                                     base::Timestamp::UTC(opens).RFC3339()});
  QueueJob({"--host", "held", "--intent", "facts.collect", "--not-before",
            base::Timestamp::UTC(now + absl::Hours(24)).RFC3339()});
  EXPECT_EQ(jobIDs(Poll(c)), Ids{});
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--host", "held"}).out,
                                "jobs              2 queued, 0 delivered"));
  // A waiting poll is answered once the first is due, not before; the
  // second stays queued.
  Reply r = c.Request("GET", "/agent/v1/jobs?wait=20", "", 15);
  ASSERT_EQ(r.status, 200) << r.err;
  EXPECT_GE(absl::Now(), opens);
  EXPECT_EQ(jobIDs(parse(r.body)), Ids{soon});
  EXPECT_TRUE(absl::StrContains(devcp({"show", dir_, "--host", "held"}).out,
                                "jobs              1 queued, 1 delivered"));

  // A host whose clock runs 3 seconds behind (its heartbeat says so, in
  // whole seconds toward zero) gets a job once the window has opened on
  // its own clock.
  const Client behind = Enroll("behind");
  ASSERT_EQ(behind.Request("POST", "/agent/v1/heartbeat", heartbeatBody("sha256:f", false)).status,
            200);
  const absl::Time at = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())) + absl::Seconds(1);
  const std::string later = QueueJob({"--host", "behind", "--intent", "facts.collect",
                                      "--not-before", base::Timestamp::UTC(at).RFC3339()});
  r = behind.Request("GET", "/agent/v1/jobs?wait=20", "", 15);
  ASSERT_EQ(r.status, 200) << r.err;
  EXPECT_GE(absl::Now(), at + absl::Seconds(4));
  EXPECT_EQ(jobIDs(parse(r.body)), Ids{later});
}

TEST_F(DevcpServe, ShowNamesThePackagesAnUpdateChanged) {
  const Client c = Enroll("upd");
  const std::string changed = QueueJob({"--host", "upd", "--intent", "packages.applySecurity"});
  const std::string nothing = QueueJob({"--host", "upd", "--intent", "packages.applySecurity"});
  const std::string other = QueueJob({"--host", "upd", "--intent", "packages.applySecurity"});
  ASSERT_EQ(Poll(c).Find("jobs")->array().size(), 3u);
  const std::string transcript =
      "Reading package lists...\nBuilding dependency tree...\n"
      "The following packages will be upgraded:\n  morlend-sample\n"
      "1 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\n"
      "(Reading database ... 45%\r(Reading database ... 100%\n"
      "Preparing to unpack .../morlend-sample_1.1_all.deb ...\n"
      "Unpacking morlend-sample (1.1) over (1.0) ...\n"
      "Selecting previously unselected package libmorlend-extra:amd64.\n"
      "Unpacking libmorlend-extra:amd64 (2.0-1) ...\n"
      "Setting up morlend-sample (1.1) ...\n";
  const struct {
    std::string id, output, detail;
  } cases[] = {
      {changed, transcript, "morlend-sample 1.0 \u2192 1.1, libmorlend-extra:amd64 2.0-1 (new)"},
      {nothing,
       "Reading package lists...\n0 upgraded, 0 newly installed, 0 to remove and 0 not "
       "upgraded.\n",
       "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded."},
      // Not a transcript of apt-get: its first line, as for any output.
      {other, "\nhelper: nothing to do\nUnpacking nothing\n", "helper: nothing to do"},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(c.Request("POST", "/agent/v1/jobs/" + k.id + "/result",
                        resultBody(k.id, "succeeded", k.output))
                  .status,
              200);
  }
  const Outcome table = devcp({"show", dir_, "--host", "upd"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::map<std::string, std::string> detail = details(table.out, "upd");
  for (const auto& k : cases) EXPECT_EQ(detail[k.id], k.detail) << table.out;
}

TEST_F(DevcpServe, LogsEachRequestAsOneJSONLine) {
  const Client c = Enroll("logged");
  ASSERT_EQ(c.Request("GET", "/agent/v1/jobs?wait=0").status, 200);
  bool found = false;
  const std::string log = server_->LogOnceItHolds("\"host\":\"logged\"");
  for (const std::string& line : lines(log)) {
    if (line.empty()) continue;
    const json::Value v = parse(line);
    if (str(v, "msg") != "request" || str(v, "host") != "logged") continue;
    found = true;
    EXPECT_EQ(str(v, "method"), "GET");
    EXPECT_EQ(str(v, "path"), "/agent/v1/jobs?wait=0");
    EXPECT_EQ(v.Find("status")->text(), "200");
    EXPECT_EQ(str(v, "component"), "devcp");
  }
  EXPECT_TRUE(found) << log;
}

TEST_F(DevcpServe, APortInUseIsAOneLineError) {
  const std::string port = url_.substr(url_.rfind(':') + 1);
  // Bounded, so that a second server that did start fails the test.
  const Outcome o =
      RunProcess({"timeout", "10", kBin, "serve", dir_, "--listen", "127.0.0.1:" + port});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "morlend-devcp: listening on 127.0.0.1:" + port + ": address already in use\n");
}

TEST(DevcpServeStop, StopsCleanlyOnSIGTERMDuringALongPoll) {
  TempDir tmp;
  const std::string dir = tmp.File("cp");
  ASSERT_EQ(devcp({"init", dir}).status, 0);
  Server server(dir, "[::1]:0", tmp.File("serve.log"));
  const std::string url = server.WaitURL();
  ASSERT_TRUE(url.starts_with("https://[::1]:")) << url << server.Log();
  ASSERT_EQ(
      devcp({"enroll", dir, "--host-id", "h", "--out", tmp.File("s"), "--server-url", url}).status,
      0);
  const Client c{tmp.File("s"), url};
  Reply waited;
  std::thread poller([&] { waited = c.Request("GET", "/agent/v1/jobs?wait=60", "", 30); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  poller.join();
  // The waiting poll was answered, not cut off.
  EXPECT_EQ(waited.status, 200) << waited.err;
  EXPECT_TRUE(absl::StrContains(server.Log(), "\"msg\":\"stopped\"")) << server.Log();
  EXPECT_FALSE(std::filesystem::exists(dir + "/server-url"));
}

}  // namespace
}  // namespace morlend::devcp
