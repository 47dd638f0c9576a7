// End-to-end tests of `run`: the real binary as the unprivileged account
// nobody, in a private mount namespace whose /etc/morlend, /run and apt-get
// are the test's own, against a scripted mutual-TLS control plane on
// 127.0.0.1 (testdata/scripted_cp.py) that records every request.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/reader.h"
#include "internal/json/value.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

using Clock = std::chrono::steady_clock;

std::vector<json::Value> jsonLines(const std::string& path) {
  std::vector<json::Value> out;
  const std::string text = ReadBytes(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto v = json::Parse(text.substr(start, nl - start)); v && v->is_object()) {
      out.push_back(*std::move(v));
    }
  }
  return out;
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && (m->is_string() || m->is_number()) ? m->text() : "";
}

const json::Value* at(const json::Value& v, std::string_view key) { return v.Find(key); }

std::string sourceDir() {
  const char* src = std::getenv("MORLEND_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "MORLEND_SOURCE_DIR is not set";
  return src ? src : ".";
}

std::string agentBin() {
  const char* bin = std::getenv("MORLEND_AGENT_BIN");
  EXPECT_NE(bin, nullptr) << "MORLEND_AGENT_BIN is not set";
  return bin ? bin : "/nonexistent";
}

// A heartbeat reply body as the script writes it.
std::string reply(const std::string& body, int status = 200, const std::string& headers = "{}") {
  return R"({"status":)" + std::to_string(status) + R"(,"headers":)" + headers + R"(,"body":)" +
         body + "}";
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* d : {"cp", "state", "etc-up/morlend", "etc-work"}) {
      fs::create_directories(dir_.File(d));
    }
    const std::string cp = dir_.File("cp");
    WriteBytes(cp + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
    Sh("cd " + cp +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.crt -days 365 -subj /CN=test-ca 2>/dev/null"
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
       "-out server.csr -subj /CN=127.0.0.1 2>/dev/null"
       " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
       "-extfile san.ext -out server.crt 2>/dev/null"
       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key"
       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client.key"
       " && openssl req -new -key client.key -subj /CN=host-1 -out client.csr");
    issueClientCert(10);
    WriteBytes(dir_.File("apt-get"), "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_.File("apt-get"), fs::perms(0755));
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), "[updates]\nallow = \"security\"\n");
  }

  void TearDown() override {
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    stopServer();
  }

  void stopServer() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  // A 90-day client certificate made `age_days` ago (the clock moved back
  // for openssl by faketime), as agent.pem: the key, then the certificate.
  void issueClientCert(int age_days) {
    const std::string cp = dir_.File("cp");
    Sh("cd " + cp + " && faketime -f '-" + std::to_string(age_days) +
       "d' openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 90 "
       "-out client.crt 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in client.key > client.pem"
       " && cat client.crt >> client.pem");
  }

  // Starts the control plane with `script` (see scripted_cp.py), in place
  // of any started before.
  void serve(const std::string& script) {
    stopServer();
    fs::remove(dir_.File("cp/port"));
    WriteBytes(dir_.File("cp/script.json"), script);
    const std::string py = sourceDir() + "/cmd/morlend-agent/testdata/scripted_cp.py";
    const std::string cp = dir_.File("cp");
    server_ = ::fork();
    if (server_ == 0) {
      // Its output goes to a file, so that nothing it leaves open holds the
      // test's own output streams.
      const int log = ::open((cp + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execlp("python3", "python3", py.c_str(), cp.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(cp + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(cp + "/port")) << "the control plane did not start";
    port_ = ReadBytes(cp + "/port");
  }

  // An enrolled state directory: agent.json, agent.pem and ca.crt.
  void enrol() {
    WriteBytes(dir_.File("state/agent.json"),
               R"({"serverUrl":"https://127.0.0.1:)" + port_ + R"(/","hostId":"host-1"})");
    WriteBytes(dir_.File("state/agent.pem"), ReadBytes(dir_.File("cp/client.pem")));
    WriteBytes(dir_.File("state/ca.crt"), ReadBytes(dir_.File("cp/ca.crt")));
    fs::permissions(dir_.File("state/agent.pem"), fs::perms(0600));
  }

  // Starts `run ARGS` as nobody; `setup` runs first inside the namespace.
  void start(const std::string& args, const std::string& setup = "") {
    Sh("chown -R nobody:nogroup " + dir_.File("state"));
    const std::string& d = dir_.path();
    const std::string script =
        "set -e\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
        d + "/etc-up,workdir=" + d +
        "/etc-work /etc\n"
        "mount --bind " +
        d +
        "/apt-get /usr/bin/apt-get\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run\n" +
        setup + "exec setpriv --reuid=nobody --regid=nogroup --clear-groups " + agentBin() +
        " run --state-dir " + d + "/state " + args + " 2>" + d + "/agent.log\n";
    started_ = Clock::now();
    agent_ = ::fork();
    if (agent_ == 0) {
      ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
               script.c_str(), nullptr);
      ::_exit(127);
    }
  }

  std::vector<json::Value> logLines() const { return jsonLines(dir_.File("agent.log")); }
  std::vector<json::Value> logged(const std::string& msg) const {
    std::vector<json::Value> out;
    for (json::Value& l : logLines()) {
      if (str(l, "msg") == msg) out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<json::Value> requests(const std::string& path_prefix) const {
    std::vector<json::Value> out;
    for (json::Value& r : jsonLines(dir_.File("cp/requests.jsonl"))) {
      if (str(r, "path").starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits up to `seconds` for `count` log lines with `msg`.
  bool waitForLog(const std::string& msg, size_t count = 1, int seconds = 60) const {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      if (logged(msg).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no " << count << " line(s) \"" << msg << "\" in:\n"
                  << ReadBytes(dir_.File("agent.log"));
    return false;
  }
  bool waitForRequests(const std::string& path_prefix, size_t count, int seconds = 60) const {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      if (requests(path_prefix).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "fewer than " << count << " requests to " << path_prefix << "; log:\n"
                  << ReadBytes(dir_.File("agent.log"));
    return false;
  }

  struct Stopped {
    int status = -1;
    double seconds = 0;  // from the signal to the exit
  };
  // Sends `sig` and waits (at most 20 s) for the exit.
  Stopped stop(int sig = SIGTERM) {
    Stopped s;
    if (agent_ <= 0) return s;
    const auto sent = Clock::now();
    ::kill(agent_, sig);
    int status = 0;
    while (::waitpid(agent_, &status, WNOHANG) == 0) {
      if (Clock::now() - sent > std::chrono::seconds(20)) {
        ::kill(agent_, SIGKILL);
        ::waitpid(agent_, &status, 0);
        ADD_FAILURE() << "the agent did not stop within 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    agent_ = -1;
    s.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
  }

  // The times of the requests to `path_prefix`, in seconds.
  std::vector<double> times(const std::string& path_prefix) const {
    std::vector<double> out;
    for (const json::Value& r : requests(path_prefix)) out.push_back(std::stod(str(r, "time")));
    return out;
  }

  TempDir dir_;
  pid_t agent_ = -1;
  pid_t server_ = -1;
  std::string port_;
  Clock::time_point started_;
};

TEST_F(RunTest, UnenrolledHostsReportAtEachIntervalAndStopOnSignal) {
  serve(R"({"heartbeat":[)" + reply("{}") + "]}");
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no agent.json", [] {}, "agent: this host is not enrolled; run `morlend enroll`: open "},
      {"an empty record",
       [this] {
         enrol();
         WriteBytes(dir_.File("state/agent.json"), "{}");
       },
       "agent: enrolment state is incomplete"},
      {"bad JSON",
       [this] {
         enrol();
         WriteBytes(dir_.File("state/agent.json"), "{\"serverUrl\":");
       },
       "agent: enrolment state is unreadable: "},
      {"a CA bundle holding only a key",
       [this] {
         enrol();
         WriteBytes(dir_.File("state/ca.crt"), ReadBytes(dir_.File("cp/other.key")));
       },
       "agent: " + dir_.File("state/ca.crt") + " contains no PEM certificate"},
      {"a replay store that cannot be read",
       [this] {
         enrol();
         WriteBytes(dir_.File("state/nonces.json"), "{\"n1\":");
       },
       "agent: " + dir_.File("state/nonces.json") +
           " is unreadable; refusing to start with an empty replay defence: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"agent.json", "agent.pem", "ca.crt", "nonces.json"}) {
      fs::remove(dir_.File(std::string("state/") + f));
    }
    fs::remove(dir_.File("agent.log"));
    c.arrange();
    start("--report-interval 1s --no-startup-jitter --policy /etc/morlend/policy.toml");
    ASSERT_TRUE(waitForLog("effective local policy", 3, 30));
    const Stopped s = stop(c.name == cases[1].name ? SIGINT : SIGTERM);
    EXPECT_EQ(s.status, 0);
    EXPECT_LT(s.seconds, 5);

    const std::vector<json::Value> lines = logLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(str(lines[0], "msg"), "morlend agent starting");
    EXPECT_EQ(str(lines[0], "state_dir"), dir_.File("state"));
    EXPECT_EQ(str(lines[1], "msg"), "effective local policy");
    EXPECT_EQ(str(lines[1], "source"), "/etc/morlend/policy.toml");
    EXPECT_EQ(str(lines[2], "msg"), "not enrolled; reporting local state only");
    EXPECT_EQ(str(lines[2], "level"), "WARN");
    EXPECT_THAT(str(lines[2], "error"), StartsWith(c.error));
    EXPECT_THAT(str(lines[2], "note"), StartsWith("run `morlend enroll --server URL"));
    EXPECT_EQ(str(lines.back(), "msg"), "morlend agent stopping");
    // The reports after the first come one interval apart.
    const auto reports = logged("effective local policy");
    EXPECT_GE(reports.size(), 3u);
  }
  EXPECT_TRUE(requests("/").empty()) << "an unenrolled agent contacted the control plane";
}

TEST_F(RunTest, AReportIntervalOfZeroOrLessIsAnOptionError) {
  for (const char* bad : {"0s", "-1m"}) {
    start(std::string("--report-interval=") + bad);
    int status = 0;
    ASSERT_EQ(::waitpid(agent_, &status, 0), agent_);
    agent_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    EXPECT_THAT(ReadBytes(dir_.File("agent.log")), HasSubstr("Usage of run:")) << bad;
  }
}

// Three heartbeats 15 s apart: documents in the first, digests only in the
// second, documents again after "wantSigners"; the clock offset, the
// interval clamp and the online key cache along the way.
TEST_F(RunTest, HeartbeatsCarryDocumentsWhenAskedAndTakeTheReplysSettings) {
  TempDir keys;
  Sh("openssl genpkey -algorithm ed25519 -out " + keys.File("k1") +
     " && openssl genpkey -algorithm ed25519 -out " + keys.File("k2"));
  const auto raw = [&keys](const char* name) {
    return Sh("openssl pkey -in " + keys.File(name) +
              " -pubout -outform DER | tail -c 32 | base64 -w0");
  };
  const std::string two_keys =
      "ed25519 " + raw("k1") + " online-1\\ned25519 " + raw("k2") + " online-2";
  WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
             "ed25519 " + raw("k1") + " offline-1 yubihsm\n");
  serve(R"({"heartbeat":[)" +
        reply(R"({"serverTimeOffset":-301,"nextHeartbeatSeconds":10,"onlineKey":")" + two_keys +
              R"("})") +
        "," +
        reply(R"({"serverTime":null,"wantSigners":true,"unknownKey":[1,2],"onlineKey":"\n  )" +
              two_keys + R"(\n\n"})") +
        "," + reply(R"({"serverTimeOffset":-299.5,"onlineKey":"rsa AAAA online-3"})") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(
      waitForLog("could not cache the control plane's online key; routine jobs may be "
                 "refused",
                 1, 60));
  EXPECT_EQ(stop().status, 0);

  const auto hbs = requests("/agent/v1/heartbeat");
  ASSERT_EQ(hbs.size(), 3u);
  const json::Value& first = *at(hbs[0], "body");
  const json::Value& second = *at(hbs[1], "body");
  const json::Value& third = *at(hbs[2], "body");
  for (const json::Value* hb : {&first, &third}) {
    ASSERT_NE(at(*hb, "facts"), nullptr);
    ASSERT_NE(at(*hb, "policy"), nullptr);
    ASSERT_TRUE(at(*hb, "signers")->is_array());
    ASSERT_EQ(at(*hb, "signers")->array().size(), 1u);
    EXPECT_EQ(str(at(*hb, "signers")->array()[0], "keyId"), "offline-1");
    EXPECT_EQ(str(at(*hb, "signers")->array()[0], "backend"), "yubihsm");
    EXPECT_EQ(str(*at(*at(*hb, "policy"), "updates"), "window"), "always");
  }
  EXPECT_EQ(at(second, "facts"), nullptr);
  EXPECT_EQ(at(second, "policy"), nullptr);
  ASSERT_NE(at(second, "signers"), nullptr);
  EXPECT_TRUE(at(second, "signers")->is_null());
  EXPECT_EQ(str(first, "factsDigest"), str(second, "factsDigest"));
  EXPECT_THAT(str(first, "policyDigest"), StartsWith("sha256:"));
  EXPECT_EQ(str(first, "clockOffsetSeconds"), "0");
  // 301 s behind: measured, reported, warned about; a null server time
  // keeps the offset; 299.5 s behind does not warn.
  EXPECT_EQ(str(second, "clockOffsetSeconds"), "301");
  EXPECT_EQ(str(third, "clockOffsetSeconds"), "301");
  const auto warnings =
      logged("this host's clock is far from the control plane's; privileged intents will refuse");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(str(warnings[0], "offset"), "301000000000");

  // 10 s is clamped to 15: each wait is 15 to 16.5 s after a success.
  const std::vector<double> t = times("/agent/v1/heartbeat");
  for (size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(t[i] - t[i - 1], 15.0) << i;
    EXPECT_LT(t[i] - t[i - 1], 19.0) << i;
  }

  // Both keys cached once; the same text with other white space is not
  // rewritten; the RSA line is refused and the cache kept.
  EXPECT_EQ(logged("the control plane's online key changed; routine jobs will be verified against "
                   "the new one")
                .size(),
            1u);
  const std::string cached = ReadBytes(dir_.File("state/online-key"));
  EXPECT_EQ(cached, "ed25519 " + raw("k1") + " online-1\ned25519 " + raw("k2") + " online-2\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("state/online-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto refused =
      logged("could not cache the control plane's online key; routine jobs may be refused");
  EXPECT_THAT(str(refused[0], "error"),
              StartsWith("agent: the control plane sent an unusable online key: signing: the "
                         "control plane:1: "));
  // Every cycle polled for jobs after its heartbeat.
  EXPECT_EQ(requests("/agent/v1/jobs?wait=25").size(), 3u);
}

TEST_F(RunTest, FailedCyclesBackOffAndRetryAfterIsWaitedExactly) {
  serve(R"({"heartbeat":[)" + reply("{}", 500) + "," + reply("{}", 500) + "," + reply("{}", 500) +
        "," + reply(R"("")", 503, R"({"Retry-After":"120"})") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(waitForLog("cycle failed; backing off", 4, 30));
  // Still waiting: no request for a few seconds after the 503.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(requests("/agent/v1/heartbeat").size(), 4u);
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);

  const auto failures = logged("cycle failed; backing off");
  ASSERT_EQ(failures.size(), 4u);
  const double ceilings[] = {1, 2, 4};
  const std::vector<double> t = times("/agent/v1/heartbeat");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(str(failures[i], "attempt"), std::to_string(i + 1));
    EXPECT_EQ(str(failures[i], "error"), "control plane returned 500");
    EXPECT_LE(std::stod(str(failures[i], "retry_in")), ceilings[i] * 1e9);
    // The wait, plus the next cycle's gathering before it sends.
    EXPECT_LT(t[i + 1] - t[i], ceilings[i] + 2.0) << i;
  }
  EXPECT_EQ(str(failures[3], "attempt"), "4");
  EXPECT_EQ(str(failures[3], "error"), "control plane returned 503");
  EXPECT_EQ(str(failures[3], "retry_in"), "120000000000");
  EXPECT_TRUE(requests("/agent/v1/jobs").empty());
  EXPECT_TRUE(logged("morlend agent stopping").empty());
}

TEST_F(RunTest, A401EndsAllContactUntilStopped) {
  serve(R"({"heartbeat":[)" +
        reply(R"({"error":"revoked","message":"this host was removed"})", 401) + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(waitForLog("the control plane rejected this agent's certificate; not retrying"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);
  EXPECT_EQ(requests("/").size(), 1u);
  const auto parked = logged("the control plane rejected this agent's certificate; not retrying");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(str(parked[0], "level"), "ERROR");
  EXPECT_EQ(str(parked[0], "error"), "control plane returned 401 (revoked): this host was removed");
  EXPECT_THAT(str(parked[0], "note"), StartsWith("the host will keep patching"));
  EXPECT_TRUE(logged("cycle failed; backing off").empty());
}

// A stop ends the process at once whatever it is waiting for.
TEST_F(RunTest, SignalsEndEveryWait) {
  const struct {
    const char* name;
    std::string script;
    std::string args;
    std::string waiting_for;  // the log line after which the wait begins
    int settle_seconds;
  } cases[] = {
      {"the start-up delay", R"({"heartbeat":[)" + reply("{}") + "]}", "",
       "waiting before the first contact", 0},
      {"a long poll", R"({"hold_jobs":true,"heartbeat":[)" + reply("{}") + "]}",
       "--no-startup-jitter", "agent connected to a control plane", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.File("agent.log"));
    fs::remove(dir_.File("cp/requests.jsonl"));
    serve(c.script);
    enrol();
    start(c.args);
    ASSERT_TRUE(waitForLog(c.waiting_for));
    std::this_thread::sleep_for(std::chrono::seconds(c.settle_seconds));
    if (c.settle_seconds > 0) {
      ASSERT_TRUE(waitForRequests("/agent/v1/jobs", 1, 10));
    }
    const Stopped s = stop(SIGINT);
    EXPECT_EQ(s.status, 0);
    EXPECT_LT(s.seconds, 3);
    if (c.settle_seconds == 0) {
      const auto waiting = logged("waiting before the first contact");
      ASSERT_EQ(waiting.size(), 1u);
      const double delay = std::stod(str(waiting[0], "delay"));
      EXPECT_GE(delay, 0);
      EXPECT_LE(delay, 60e9);
      // A delay long enough to outlast the test sees no contact at all.
      if (delay >= 5e9) {
        EXPECT_TRUE(requests("/").empty());
      }
    }
  }
}

TEST_F(RunTest, RenewalInstallsAMatchingCertificateAndRefusesAnother) {
  const struct {
    const char* name;
    int age_days;
    std::string renew;
    bool renewed;
  } cases[] = {
      {"day 59 is not due", 59, R"("sign")", false},
      {"day 61 renews", 61, R"("sign")", true},
      {"a certificate for another key", 61, R"("other")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.File("agent.log"));
    fs::remove(dir_.File("cp/requests.jsonl"));
    fs::remove(dir_.File("state/agent.pem.prev"));
    issueClientCert(c.age_days);
    serve(R"({"renew":)" + c.renew + R"(,"heartbeat":[)" + reply("{}") + "]}");
    enrol();
    // The CA bundle the renewal sends differs from the one on disk.
    WriteBytes(dir_.File("state/ca.crt"), ReadBytes(dir_.File("cp/ca.crt")) + "\n");
    const std::string enrolled = ReadBytes(dir_.File("state/agent.pem"));
    start("--no-startup-jitter");
    ASSERT_TRUE(waitForRequests("/agent/v1/jobs", 1, 60));
    EXPECT_EQ(stop().status, 0);

    const auto renewals = requests("/agent/v1/renew");
    if (c.age_days < 60) {
      EXPECT_TRUE(renewals.empty());
      EXPECT_TRUE(logged("renewing the client certificate").empty());
      EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem")), enrolled);
      continue;
    }
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(str(renewals[0], "subject"), "subject=CN = morlend-agent");
    const auto renewing = logged("renewing the client certificate");
    ASSERT_EQ(renewing.size(), 1u);
    EXPECT_THAT(str(renewing[0], "not_after"), testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
    if (c.renewed) {
      const auto done = logged("certificate renewed");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem.prev")), enrolled);
      EXPECT_THAT(ReadBytes(dir_.File("state/agent.pem")),
                  StartsWith("-----BEGIN PRIVATE KEY-----\n"));
      EXPECT_EQ(ReadBytes(dir_.File("state/ca.crt")), ReadBytes(dir_.File("cp/ca.crt")));
      struct stat st {};
      ASSERT_EQ(::stat(dir_.File("state/ca.crt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      const auto refused =
          logged("could not promote the renewed credential; the current one is unchanged");
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_THAT(str(refused[0], "error"),
                  StartsWith("agent: the issued certificate does not match the key it was "
                             "requested for: "));
      EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem")), enrolled);
      EXPECT_FALSE(fs::exists(dir_.File("state/agent.pem.prev")));
      EXPECT_TRUE(logged("certificate renewed").empty());
    }
  }
}

}  // namespace
}  // namespace morlend::cmd
