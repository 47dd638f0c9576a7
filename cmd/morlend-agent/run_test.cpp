// End-to-end tests of `run` itself: enrolment states, heartbeats and their
// replies, backoff, a 401, signals and renewal (see agent_fixture_test.h for
// the agent and the control plane they run against).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

using testutil::at;
using testutil::reply;
using testutil::str;

class RunTest : public testutil::AgentProcessTest {};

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
