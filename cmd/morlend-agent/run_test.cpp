// End-to-end tests of `run` itself: enrolment states, heartbeats and their
// replies, backoff, a 401, signals and renewal (see agent_fixture_test.h for
// the agent and the control plane they run against).
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/intent/intent.h"
#include "internal/json/reader.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

using testsupport::At;
using testsupport::Clock;
using testsupport::Reply;
using testsupport::Str;

// The top-level keys of one JSON object, in the order written and with
// repeats (a json::Value keeps one member per key).
std::vector<std::string> keysOf(std::string_view line) {
  struct Keys : json::Events {
    std::vector<std::string> keys;
    int depth = 0;
    void Reset() override { *this = Keys(); }
    void Null() override {}
    void Bool(bool) override {}
    void Number(std::string_view, NumberKind) override {}
    void String(std::string_view) override {}
    void Key(std::string_view key) override {
      if (depth == 1) keys.emplace_back(key);
    }
    void BeginArray() override { ++depth; }
    void EndArray() override { --depth; }
    void BeginObject() override { ++depth; }
    void EndObject() override { --depth; }
  } keys;
  EXPECT_TRUE(json::ReadEvents(line, keys).has_value()) << line;
  return keys.keys;
}

class RunTest : public testsupport::AgentProcessTest {
 protected:
  // The first log line with `msg`, as written.
  std::string RawLine(const std::string& msg) const {
    const std::string text = ReadBytes(dir_.File("agent.log"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      if (auto v = json::Parse(line); v && v->is_object() && Str(*v, "msg") == msg) return line;
    }
    ADD_FAILURE() << "no line \"" << msg << "\" in:\n" << text;
    return "{}";
  }
};

TEST_F(RunTest, UnenrolledHostsReportAtEachIntervalAndStopOnSignal) {
  serve(R"({"heartbeat":[)" + Reply("{}") + "]}");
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
    ASSERT_TRUE(WaitForLog("effective local policy", 3, 30));
    const Stopped s = stop(c.name == cases[1].name ? SIGINT : SIGTERM);
    EXPECT_EQ(s.status, 0);
    EXPECT_LT(s.seconds, 5);

    const std::vector<json::Value> lines = LogLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Str(lines[0], "msg"), "morlend agent starting");
    EXPECT_EQ(Str(lines[0], "state_dir"), dir_.File("state"));
    EXPECT_EQ(Str(lines[1], "msg"), "effective local policy");
    EXPECT_EQ(Str(lines[1], "source"), "/etc/morlend/policy.toml");
    EXPECT_EQ(Str(lines[2], "msg"), "not enrolled; reporting local state only");
    EXPECT_EQ(Str(lines[2], "level"), "WARN");
    EXPECT_THAT(Str(lines[2], "error"), StartsWith(c.error));
    EXPECT_THAT(Str(lines[2], "note"), StartsWith("run `morlend enroll --server URL"));
    EXPECT_EQ(Str(lines.back(), "msg"), "morlend agent stopping");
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

// The start, the policy report and the connection each carry their keys in
// order after the logger's own, and no key twice: the build is told by the
// logger's "version" and "commit" alone.
TEST_F(RunTest, StartLinesCarryTheirKeysInOrder) {
  serve(R"({"heartbeat":[)" + Reply("{}") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(WaitForLog("agent connected to a control plane"));
  EXPECT_EQ(stop().status, 0);

  EXPECT_THAT(keysOf(RawLine("morlend agent starting")),
              ElementsAre("time", "level", "msg", "component", "version", "commit", "state_dir",
                          "intents", "helper_sockets"));
  EXPECT_THAT(keysOf(RawLine("effective local policy")),
              ElementsAre("time", "level", "msg", "component", "version", "commit", "source",
                          "updates_allow", "auto_apply", "window", "timezone", "reboot",
                          "restartable", "max_job_age_seconds", "paused"));
  EXPECT_THAT(
      keysOf(RawLine("agent connected to a control plane")),
      ElementsAre("time", "level", "msg", "component", "version", "commit", "host", "server"));

  const json::Value starting = *json::Parse(RawLine("morlend agent starting"));
  const json::Value* sockets = At(starting, "helper_sockets");
  ASSERT_NE(sockets, nullptr);
  ASSERT_TRUE(sockets->is_array());
  std::vector<std::string> paths;
  for (const json::Value& p : sockets->array()) paths.push_back(p.text());
  EXPECT_THAT(paths,
              ElementsAre("/run/morlend/apply-updates.sock", "/run/morlend/restart-unit.sock",
                          "/run/morlend/reboot-host.sock"));
  EXPECT_EQ(Str(starting, "intents"), std::to_string(intent::Names().size()));
  const json::Value connected = *json::Parse(RawLine("agent connected to a control plane"));
  EXPECT_EQ(Str(connected, "host"), "host-1");
  EXPECT_EQ(Str(connected, "server"), "https://127.0.0.1:" + port_ + "/");
  EXPECT_EQ(Str(*json::Parse(RawLine("effective local policy")), "updates_allow"), "security");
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
        Reply(R"({"serverTimeOffset":-301,"nextHeartbeatSeconds":10,"onlineKey":")" + two_keys +
              R"("})") +
        "," +
        Reply(R"({"serverTime":null,"wantSigners":true,"unknownKey":[1,2],"onlineKey":"\n  )" +
              two_keys + R"(\n\n"})") +
        "," + Reply(R"({"serverTimeOffset":-299.5,"onlineKey":"rsa AAAA online-3"})") + "]}");
  enrol();
  start("--no-startup-jitter");
  // The third cycle ends with its poll, after the third reply was handled.
  ASSERT_TRUE(WaitForRequests("/agent/v1/jobs?wait=25", 3, 90));
  EXPECT_EQ(stop().status, 0);

  const auto hbs = requests("/agent/v1/heartbeat");
  ASSERT_EQ(hbs.size(), 3u);
  const json::Value& first = testsupport::Member(hbs[0], "body");
  const json::Value& second = testsupport::Member(hbs[1], "body");
  const json::Value& third = testsupport::Member(hbs[2], "body");
  for (const json::Value* hb : {&first, &third}) {
    ASSERT_NE(At(*hb, "facts"), nullptr);
    const json::Value& signers = testsupport::Member(*hb, "signers");
    ASSERT_TRUE(signers.is_array());
    ASSERT_EQ(signers.array().size(), 1u);
    EXPECT_EQ(Str(signers.array()[0], "keyId"), "offline-1");
    EXPECT_EQ(Str(signers.array()[0], "backend"), "yubihsm");
    EXPECT_EQ(Str(testsupport::Member(testsupport::Member(*hb, "policy"), "updates"), "window"),
              "always");
  }
  EXPECT_EQ(At(second, "facts"), nullptr);
  EXPECT_EQ(At(second, "policy"), nullptr);
  ASSERT_NE(At(second, "signers"), nullptr);
  EXPECT_TRUE(At(second, "signers")->is_null());
  EXPECT_EQ(Str(first, "factsDigest"), Str(second, "factsDigest"));
  EXPECT_THAT(Str(first, "policyDigest"), StartsWith("sha256:"));
  EXPECT_EQ(Str(first, "clockOffsetSeconds"), "0");
  // 301 s behind: measured, reported, warned about; a null server time
  // keeps the offset; 299.5 s behind does not warn.
  EXPECT_EQ(Str(second, "clockOffsetSeconds"), "301");
  EXPECT_EQ(Str(third, "clockOffsetSeconds"), "301");
  const auto warnings =
      logged("this host's clock is far from the control plane's; privileged intents will refuse");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Str(warnings[0], "offset"), "301000000000");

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
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(Str(refused[0], "error"),
              StartsWith("agent: the control plane sent an unusable online key: signing: the "
                         "control plane:1: "));
  // Every cycle polled for jobs after its heartbeat.
  EXPECT_EQ(requests("/agent/v1/jobs?wait=25").size(), 3u);
}

// Zero or a negative interval keeps the one in use (60 s at the start): no
// second heartbeat in the 19 s by which one clamped to 15 s, or taken as
// no wait at all, would have come. The stop then ends the wait at once.
TEST_F(RunTest, ANonPositiveIntervalKeepsTheOneInUse) {
  for (const char* next : {"0", "-5"}) {
    SCOPED_TRACE(next);
    fs::remove(dir_.File("agent.log"));
    fs::remove(dir_.File("cp/requests.jsonl"));
    serve(R"({"heartbeat":[)" + Reply(std::string(R"({"nextHeartbeatSeconds":)") + next + "}") +
          "]}");
    enrol();
    start("--no-startup-jitter");
    ASSERT_TRUE(WaitForRequests("/agent/v1/jobs", 1, 30));
    std::this_thread::sleep_for(std::chrono::seconds(19));
    const Stopped s = stop();
    EXPECT_EQ(s.status, 0);
    EXPECT_LT(s.seconds, 3);
    EXPECT_EQ(requests("/agent/v1/heartbeat").size(), 1u) << ReadBytes(dir_.File("agent.log"));
    EXPECT_TRUE(logged("cycle failed; backing off").empty());
  }
}

// 4000 s is clamped to an hour: after an interval of 15 s, no heartbeat in
// the 19 s by which a value ignored (or clamped low) would have brought one.
TEST_F(RunTest, AnIntervalAboveAnHourIsClampedToIt) {
  serve(R"({"heartbeat":[)" + Reply(R"({"nextHeartbeatSeconds":10})") + "," +
        Reply(R"({"nextHeartbeatSeconds":4000})") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(WaitForRequests("/agent/v1/jobs", 2, 40));
  std::this_thread::sleep_for(std::chrono::seconds(19));
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 3);

  const std::vector<double> t = times("/agent/v1/heartbeat");
  ASSERT_EQ(t.size(), 2u) << ReadBytes(dir_.File("agent.log"));
  EXPECT_GE(t[1] - t[0], 15.0);
  EXPECT_LT(t[1] - t[0], 19.0);
  EXPECT_TRUE(logged("cycle failed; backing off").empty());
}

TEST_F(RunTest, FailedCyclesBackOffAndRetryAfterIsWaitedExactly) {
  // The third fails as a reply that does not decode: an interval beyond
  // any integer.
  serve(R"({"heartbeat":[)" + Reply("{}", 500) + "," + Reply("{}", 500) + "," +
        Reply(R"({"nextHeartbeatSeconds":1e30})") + "," +
        Reply(R"("")", 503, R"({"Retry-After":"120"})") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(WaitForLog("cycle failed; backing off", 4, 30));
  // Still waiting: no request for a few seconds after the 503.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(requests("/agent/v1/heartbeat").size(), 4u);
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);

  const auto failures = logged("cycle failed; backing off");
  ASSERT_EQ(failures.size(), 4u);
  const double ceilings[] = {1, 2, 4};
  const std::string errors[] = {"control plane returned 500", "control plane returned 500",
                                "agent: decoding the response to POST /agent/v1/heartbeat: field "
                                "\"nextHeartbeatSeconds\": "};
  const std::vector<double> t = times("/agent/v1/heartbeat");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Str(failures[i], "attempt"), std::to_string(i + 1));
    EXPECT_THAT(Str(failures[i], "error"), StartsWith(errors[i]));
    EXPECT_LE(std::stod(Str(failures[i], "retry_in")), ceilings[i] * 1e9);
    // The wait, plus the next cycle's gathering before it sends.
    EXPECT_LT(t[i + 1] - t[i], ceilings[i] + 2.0) << i;
  }
  EXPECT_EQ(Str(failures[3], "attempt"), "4");
  EXPECT_EQ(Str(failures[3], "error"), "control plane returned 503");
  EXPECT_EQ(Str(failures[3], "retry_in"), "120000000000");
  EXPECT_TRUE(requests("/agent/v1/jobs").empty());
  EXPECT_TRUE(logged("morlend agent stopping").empty());
}

TEST_F(RunTest, A401EndsAllContactUntilStopped) {
  serve(R"({"heartbeat":[)" +
        Reply(R"({"error":"revoked","message":"this host was removed"})", 401) + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(WaitForLog("the control plane rejected this agent's certificate; not retrying"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);
  EXPECT_EQ(requests("/").size(), 1u);
  const auto parked = logged("the control plane rejected this agent's certificate; not retrying");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(Str(parked[0], "level"), "ERROR");
  EXPECT_EQ(Str(parked[0], "error"), "control plane returned 401 (revoked): this host was removed");
  EXPECT_THAT(Str(parked[0], "note"), StartsWith("the host will keep patching"));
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
      {"the start-up delay", R"({"heartbeat":[)" + Reply("{}") + "]}", "",
       "waiting before the first contact", 0},
      {"a long poll", R"({"hold_jobs":true,"heartbeat":[)" + Reply("{}") + "]}",
       "--no-startup-jitter", "agent connected to a control plane", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.File("agent.log"));
    fs::remove(dir_.File("cp/requests.jsonl"));
    serve(c.script);
    enrol();
    start(c.args);
    ASSERT_TRUE(WaitForLog(c.waiting_for));
    std::this_thread::sleep_for(std::chrono::seconds(c.settle_seconds));
    if (c.settle_seconds > 0) {
      ASSERT_TRUE(WaitForRequests("/agent/v1/jobs", 1, 10));
    }
    const Stopped s = stop(SIGINT);
    EXPECT_EQ(s.status, 0);
    EXPECT_LT(s.seconds, 3);
    if (c.settle_seconds == 0) {
      const auto waiting = logged("waiting before the first contact");
      ASSERT_EQ(waiting.size(), 1u);
      const double delay = std::stod(Str(waiting[0], "delay"));
      EXPECT_GE(delay, 0);
      EXPECT_LE(delay, 60e9);
      // A delay long enough to outlast the test sees no contact at all.
      if (delay >= 5e9) {
        EXPECT_TRUE(requests("/").empty());
      }
    }
  }
}

// A stop while the first cycle's facts wait on apt-get kills that child and
// ends the process at once; nothing is sent. The stand-in execs its sleep,
// so the sleeping process is the agent's own child (the only one it kills).
TEST_F(RunTest, ASignalEndsTheAgentWhileAChildRuns) {
  const std::string pid_dir = dir_.File("child");
  fs::create_directories(pid_dir);
  fs::permissions(pid_dir, fs::perms(0777));
  WriteBytes(dir_.File("apt-get"), "#!/bin/sh\necho $$ > " + pid_dir + "/pid.tmp && /bin/mv " +
                                       pid_dir + "/pid.tmp " + pid_dir +
                                       "/pid\nexec /bin/sleep 30\n");
  serve(R"({"heartbeat":[)" + Reply("{}") + "]}");
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(pid_dir + "/pid"); },
                                   std::chrono::seconds(30), "the stand-in apt-get's pid file",
                                   [this] { return "the agent's log:\n" + AgentLog(); }));
  const pid_t child = std::stoi(ReadBytes(pid_dir + "/pid"));
  ASSERT_EQ(::kill(child, 0), 0) << "the stand-in apt-get is not running";

  const Stopped s = stop(SIGTERM);
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 3);
  // Killed, not finished: its sleep has most of 30 s to go. A killed child
  // the agent did not reap is a zombie for as long as it takes init.
  if (!testsupport::WaitFor([&] { return ::kill(child, 0) != 0 && errno == ESRCH; },
                            std::chrono::seconds(5),
                            "the stand-in apt-get to end with the agent")) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(requests("/agent/v1/heartbeat").empty());
}

// Renewal replies the agent must refuse leave agent.pem, agent.pem.prev and
// ca.crt as they were, byte for byte, and the agent polling on.
TEST_F(RunTest, RenewalInstallsAMatchingCertificateAndRefusesAnother) {
  // The test CA's bundle as a JSON string, for replies that carry it.
  std::string bundle;
  for (const char ch : ReadBytes(dir_.File("cp/ca.crt"))) {
    bundle += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  }
  const std::string kNotPromoted =
      "could not promote the renewed credential; the current one is unchanged";
  const std::string kMismatch =
      "agent: the issued certificate does not match the key it was requested for: ";
  const std::string kFailed = "certificate renewal failed; the current certificate is still valid";
  const struct {
    const char* name;
    int age_days;
    std::string renew;
    std::string refusal;  // the line that refuses the reply; none when it is taken
    std::string error;    // how that line's error begins
  } cases[] = {
      {"day 59 is not due", 59, R"("sign")", "", ""},
      {"day 61 renews", 61, R"("sign")", "", ""},
      {"a certificate for another key", 61, R"("other")", kNotPromoted, kMismatch},
      {"no certificate", 61,
       Reply(R"({"caBundle":")" + bundle + R"(","notAfter":"2030-01-01T00:00:00Z"})"), kFailed,
       "agent: the control plane renewed with no certificate"},
      {"a malformed certificate", 61,
       Reply(R"({"certificate":"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n)"
             R"(-----END CERTIFICATE-----\n","caBundle":")" +
             bundle + R"(","notAfter":"2030-01-01T00:00:00Z"})"),
       kNotPromoted, kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.File("agent.log"));
    fs::remove(dir_.File("cp/requests.jsonl"));
    IssueClientCert(c.age_days);
    serve(R"({"renew":)" + c.renew + R"(,"heartbeat":[)" + Reply("{}") + "]}");
    enrol();
    // An older credential kept from before, and a CA bundle on disk that
    // differs from the one a renewal sends.
    WriteBytes(dir_.File("state/agent.pem.prev"), ReadBytes(dir_.File("cp/other.key")));
    WriteBytes(dir_.File("state/ca.crt"), ReadBytes(dir_.File("cp/ca.crt")) + "\n");
    const std::string enrolled = ReadBytes(dir_.File("state/agent.pem"));
    const std::string older = ReadBytes(dir_.File("state/agent.pem.prev"));
    const std::string ca_before = ReadBytes(dir_.File("state/ca.crt"));
    start("--no-startup-jitter");
    ASSERT_TRUE(WaitForRequests("/agent/v1/jobs", 1, 60));
    EXPECT_EQ(stop().status, 0);

    const auto renewals = requests("/agent/v1/renew");
    const bool renewed = c.age_days >= 60 && c.refusal.empty();
    if (c.age_days < 60) {
      EXPECT_TRUE(renewals.empty());
      EXPECT_TRUE(logged("renewing the client certificate").empty());
    } else {
      ASSERT_EQ(renewals.size(), 1u);
      EXPECT_EQ(Str(renewals[0], "subject"), "subject=CN = morlend-agent");
      const auto renewing = logged("renewing the client certificate");
      ASSERT_EQ(renewing.size(), 1u);
      EXPECT_THAT(Str(renewing[0], "not_after"), testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
    }
    if (renewed) {
      const auto done = logged("certificate renewed");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem.prev")), enrolled);
      EXPECT_THAT(ReadBytes(dir_.File("state/agent.pem")),
                  StartsWith("-----BEGIN PRIVATE KEY-----\n"));
      EXPECT_EQ(ReadBytes(dir_.File("state/ca.crt")), ReadBytes(dir_.File("cp/ca.crt")));
      struct stat st {};
      ASSERT_EQ(::stat(dir_.File("state/ca.crt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      continue;
    }
    if (!c.refusal.empty()) {
      const auto refused = logged(c.refusal);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_THAT(Str(refused[0], "error"), StartsWith(c.error));
    }
    EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem")), enrolled);
    EXPECT_EQ(ReadBytes(dir_.File("state/agent.pem.prev")), older);
    EXPECT_EQ(ReadBytes(dir_.File("state/ca.crt")), ca_before);
    EXPECT_TRUE(logged("certificate renewed").empty());
  }
}

}  // namespace
}  // namespace morlend::cmd
