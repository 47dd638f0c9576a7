// The agent killed again and again while it carries out privileged jobs:
// the real binary as nobody in its private mount namespace, a control
// plane that offers every job again until it holds its result, and the
// real root helper behind the three sockets, one process per connection as
// its socket units start it (systemd-socket-activate --accept), each in a
// mount namespace of its own with the stand-in package tools, a shared
// journal of jobs in a directory of the test, and the stand-in systemd
// manager and logind on a private bus. The helpers live outside the
// agent's namespace, so they outlive every agent and finish their work
// when it goes away. SIGKILLs come at random moments and while a helper is
// at work, SIGTERMs while a helper is at work. At the end every job has
// exactly one result, the one its helper recorded; no job was carried out
// twice; no state file was ever torn.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/execute.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/testsupport/standin.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using JobSigner = testsupport::JobSigner;

constexpr int kRounds = 45;

// The JSON files in `dir` (but the temporary files of a write cut short,
// which the next start removes), each of which must be whole.
int checkWhole(const std::string& dir) {
  int checked = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".json") || !e.is_regular_file()) continue;
    const auto parsed = nlohmann::json::parse(ReadBytes(e.path()), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "torn file " << e.path();
    ++checked;
  }
  return checked;
}

// How often `what` occurs in `text`.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KillTest : public testsupport::AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(bus_.ready());
    fs::permissions(sockets_.path(), fs::perms(0755));
    // Restarts of web* units succeed, of fails* units fail in the stand-in
    // manager; held* units the helper's policy refuses though the agent's
    // allows them; any other unit the agent's policy refuses.
    const std::string open = testsupport::OpenPolicyNow();
    auto restartable = [&](const std::string& units) {
      std::string p = open;
      return p.replace(p.find("[\"nginx.service\"]"), 17, units);
    };
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"),
               restartable(R"(["web*.service", "fails*.service", "held*.service"])"));
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
               "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n");
    const std::string policy = restartable(R"(["web*.service", "fails*.service"])");
    helper_.Write("policy.toml", policy);
    fs::create_directories(helper_.File("state"));
    fs::create_directories(helper_.File("dpkg"));
    helper_.Write("dpkg/lock-frontend", "");
    // The upgrade takes 0 to 2 s, as the jobs of the earlier helper did.
    tools_.Hook("install", "sleep $(shuf -i 0-2000 -n 1 | sed 's/...$/.&/')\n");
    // One helper process per connection, in its own mount namespace: /etc
    // an overlay of its own holding the policy and the agent's account
    // (named as on a host, with nobody's ids, which the agent runs as),
    // /var/lib a tmpfs with the journal's and dpkg's directories shared
    // with every other helper process.
    helper_.Write(
        "serve-one",
        "#!/bin/sh\n"
        "if [ -z \"$IN_NAMESPACE\" ]; then\n"
        "  IN_NAMESPACE=1 exec /usr/bin/unshare --mount --propagation private \"$0\" \"$@\"\n"
        "fi\n"
        "set -e\n"
        "d=$(mktemp -d '" +
            helper_.path() +
            "/conn.XXXXXX')\n"
            "mkdir \"$d/up\" \"$d/work\"\n"
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$d/up\",workdir=\"$d/work\" "
            "/etc\n"
            "mkdir -p /etc/morlend\n"
            "cp '" +
            helper_.File("policy.toml") +
            "' /etc/morlend/policy.toml\n"
            "echo 'morlend:x:65534:65534::/nonexistent:/usr/sbin/nologin' >> /etc/passwd\n"
            "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
            "mkdir /var/lib/morlend-helper /var/lib/dpkg\n"
            "mount --bind '" +
            helper_.File("state") +
            "' /var/lib/morlend-helper\n"
            "mount --bind '" +
            helper_.File("dpkg") +
            "' /var/lib/dpkg\n"
            "mount --bind '" +
            tools_.dir().File("bin/apt-get") +
            "' /usr/bin/apt-get\n"
            "mount --bind '" +
            tools_.dir().File("bin/dpkg") +
            "' /usr/bin/dpkg\n"
            "exec " MORLEND_HELPER_BIN " \"$1\"\n",
        fs::perms(0755));
    for (const char* name : {"apply-updates", "restart-unit", "reboot-host"}) {
      const std::string sock = sockets_.File(std::string(name) + ".sock");
      const testsupport::Launched l = testsupport::Launch(
          {.argv = {"systemd-socket-activate", "--accept", "-l", sock, "-E",
                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "-E",
                    std::string("DBUS_SYSTEM_BUS_ADDRESS=") +
                        std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                    "-E", std::string("STATE_DIRECTORY=") + std::getenv("STATE_DIRECTORY"),
                    helper_.File("serve-one"), name},
           .stderr_path = helper_.File(std::string(name) + ".audit")});
      ASSERT_TRUE(l.error.empty()) << l.error;
      activators_.push_back(l.pid);
      for (int i = 0; i < 200 && !fs::exists(sock); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(sock)) << ReadBytes(helper_.File(std::string(name) + ".audit"));
      fs::permissions(sock, fs::perms(0666));
    }
  }
  void TearDown() override {
    AgentProcessTest::TearDown();
    for (pid_t& pid : activators_) testsupport::KillAndReap(pid);
  }

  // The helpers' sockets, under the namespace's /run/morlend.
  std::string Setup() const {
    return "mkdir -m 0755 /run/morlend\nmount --bind " + sockets_.path() + " /run/morlend\n";
  }

  // The helper's journal record of each job it heard of.
  std::map<std::string, nlohmann::json> Journal() const {
    std::map<std::string, nlohmann::json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(helper_.File("state/jobs"), ec)) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".json")) continue;
      out[name.substr(0, name.size() - 5)] = nlohmann::json::parse(ReadBytes(e.path()));
    }
    return out;
  }
  // The connections the helpers took so far: each process makes a
  // directory of its own as it starts.
  size_t HelperRequests() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(helper_.path())) {
      n += e.path().filename().string().starts_with("conn.") ? 1 : 0;
    }
    return n;
  }
  // The bodies of the reports the control plane answered, by job.
  std::map<std::string, std::vector<nlohmann::json>> Reports() const {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const json::Value& r : requests("/agent/v1/jobs/")) {
      const auto body = nlohmann::json::parse(json::WriteCompact(*testsupport::At(r, "body")));
      out[body["jobId"].get<std::string>()].push_back(body);
    }
    return out;
  }

  testsupport::SystemBus bus_{600};  // outlives the longest run
  testsupport::PackageTools tools_;
  TempDir helper_;
  TempDir sockets_;
  JobSigner signer_;
  std::vector<pid_t> activators_;
};

TEST_F(KillTest, EveryPrivilegedJobEndsWithOneTrueResult) {
  std::mt19937 rng(std::random_device{}());
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // The jobs: upgrades, which succeed; restarts, which succeed, fail in
  // the manager or are refused by the policy, each of a unit of its own so
  // that its runs can be counted; reboots, which logind schedules and which
  // never happen (this host is not rebooted).
  std::vector<protocol::Job> jobs;
  std::map<std::string, std::string> unit_of;
  for (int i = 0; i < 24; ++i) {
    const std::string id = "job" + std::to_string(i);
    if (i % 6 == 5) {
      jobs.push_back(signer_.Make(id, "host.reboot"));
    } else if (i % 2 == 1) {
      jobs.push_back(signer_.Make(id, "packages.applySecurity"));
    } else {
      const int kind = uniform(0, 7);
      const std::string unit = (kind == 5   ? "held"
                                : kind == 6 ? "sshd"
                                : kind == 7 ? "fails"
                                            : "web") +
                               std::to_string(i) + ".service";
      jobs.push_back(signer_.Make(id, "service.restart", R"({"unit":")" + unit + R"("})"));
      unit_of[id] = unit;
    }
  }

  nlohmann::json offered = nlohmann::json::array();
  for (const auto& j : jobs)
    offered.push_back(nlohmann::json::parse(json::WriteCompact(*json::Encode(j))));
  const std::string online = "ecdsa-p256 " + signer_.Online().Keys()[0].encoded + " cp";
  serve(nlohmann::json{
      {"heartbeat",
       nlohmann::json::array({nlohmann::json{
           {"body",
            {{"serverTimeOffset", 0}, {"nextHeartbeatSeconds", 15}, {"onlineKey", online}}}}})},
      {"offer_until_result", offered}}
            .dump());
  enrol();

  std::string all_logs;
  int kills = 0, aimed = 0, terms = 0, files_checked = 0;
  auto done = [&] { return Reports().size() == jobs.size(); };
  for (int round = 0; round < kRounds && !done(); ++round) {
    start("--no-startup-jitter", Setup());
    const int mode = round % 3;  // 0: at random; 1: SIGKILL, 2: SIGTERM while a helper works
    if (mode == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 2500)));
    } else {
      // Aimed only once this agent is up: a connection that the agent
      // before it made just before its kill can reach a helper after this
      // start, and a signal sent then would come before the agent's
      // handlers exist.
      EXPECT_TRUE(WaitForLog("morlend agent starting", 1, 10)) << "round " << round;
      const size_t before = HelperRequests();
      const auto until = testsupport::Clock::now() + std::chrono::seconds(5);
      while (HelperRequests() == before && testsupport::Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 300)));
    }
    const int sig = mode == 2 ? SIGTERM : SIGKILL;
    (sig == SIGTERM ? terms : kills) += 1;
    aimed += mode == 1 ? 1 : 0;
    const Stopped s = stop(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(s.status, 0) << "round " << round;
    }
    all_logs += ReadBytes(dir_.File("agent.log"));
    for (const char* d : {"state/pending-results", "state/inflight", "state"}) {
      files_checked += checkWhole(dir_.File(d));
    }
  }

  // The last start runs until every job has its result, after the reboots
  // the helper scheduled: in a boot of its own, so that the pre-recorded
  // result of a reboot whose agent was stopped or killed goes out as it
  // stands (in the same boot it would wait for the reboot for minutes).
  WriteBytes(dir_.File("boot_id"), "00000000-0000-4000-8000-000000000001\n");
  start("--no-startup-jitter",
        Setup() + "mount --bind " + dir_.File("boot_id") + " /proc/sys/kernel/random/boot_id\n");
  const auto until = testsupport::Clock::now() + std::chrono::seconds(120);
  while (!done() && testsupport::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Stopped once it is past a poll with every result taken, between
  // cycles.
  EXPECT_TRUE(
      WaitForRequests("/agent/v1/jobs?wait=25", requests("/agent/v1/jobs?wait=25").size() + 1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Stopped last = stop();
  all_logs += ReadBytes(dir_.File("agent.log"));
  EXPECT_EQ(last.status, 0) << all_logs.substr(all_logs.size() -
                                               std::min<size_t>(all_logs.size(), 4000));

  const auto reports = Reports();
  const auto recorded = Journal();
  size_t resolved = 0, rereports = 0;
  for (size_t at = 0; (at = all_logs.find("\"resolved\":true", at)) != std::string::npos; ++at) {
    ++resolved;
  }
  for (const protocol::Job& job : jobs) {
    SCOPED_TRACE(job.id);
    const auto got = reports.find(job.id);
    ASSERT_NE(got, reports.end()) << "no result";
    const nlohmann::json& result = got->second.front();
    for (const auto& again : got->second) EXPECT_EQ(again, result) << "two different results";
    rereports += got->second.size() - 1;
    const auto entry = recorded.find(job.id);
    if (entry == recorded.end()) {
      // Only the agent's own policy answers a job without its helper.
      EXPECT_EQ(result.value("status", ""), "refused_by_policy") << result;
      EXPECT_TRUE(unit_of[job.id].starts_with("sshd")) << result;
      continue;
    }
    ASSERT_TRUE(entry->second["reply"].is_object()) << "the helper did not finish it";
    const nlohmann::json& reply = entry->second["reply"];
    EXPECT_EQ(result.value("error", "").find("privsep: "), std::string::npos) << result;
    EXPECT_EQ(result.value("exitCode", 0), reply.value("exitCode", 0)) << result;
    const int code = reply.value("exitCode", 0);
    if (job.intent == "host.reboot" && result.value("output", "") != reply.value("output", "")) {
      // Its agent went away after the reboot was scheduled: the result
      // written before the helper was asked, delivered after the reboot.
      EXPECT_EQ(code, 0) << reply;
      EXPECT_EQ(result.value("status", ""), "succeeded") << result;
      EXPECT_EQ(result.value("output", ""), agent::jobs::PreRecordedOutput(job.intent)) << result;
      continue;
    }
    const std::string want = code == 0 ? "succeeded" : code == 3 ? "refused_by_policy" : "failed";
    EXPECT_EQ(result.value("status", ""), want) << result;
    EXPECT_EQ(result.value("output", ""), reply.value("output", "")) << result;
    EXPECT_EQ(result.value("error", ""), reply.value("error", "")) << result;
  }
  // What the helpers carried out, from the stand-in tools' and manager's
  // own records: each restart once (a unit of its own per job; none for
  // the refused ones), one upgrade and one reboot schedule for each such
  // job that succeeded, so none ran twice.
  const std::string calls = bus_.calls();
  const std::string ran = tools_.record();
  size_t carried_out = 0, upgrades = 0, reboots = 0;
  for (const protocol::Job& job : jobs) {
    SCOPED_TRACE(job.id);
    if (job.intent == "service.restart") {
      const std::string& unit = unit_of[job.id];
      const size_t runs = countOf(calls, "RestartUnit " + unit + " ");
      EXPECT_EQ(runs, unit.starts_with("web") || unit.starts_with("fails") ? 1u : 0u) << calls;
      carried_out += runs;
      continue;
    }
    const auto entry = recorded.find(job.id);
    if (entry == recorded.end() || !entry->second["reply"].is_object()) continue;
    const bool succeeded = entry->second["reply"].value("exitCode", 0) == 0;
    (job.intent == "host.reboot" ? reboots : upgrades) += succeeded ? 1 : 0;
  }
  EXPECT_EQ(countOf(ran, " install "), upgrades) << "an upgrade ran twice or not at all:\n" << ran;
  EXPECT_EQ(countOf(calls, "ScheduleShutdown reboot "), reboots) << calls;
  carried_out += countOf(ran, " install ") + countOf(calls, "ScheduleShutdown reboot ");
  EXPECT_TRUE(fs::is_empty(dir_.File("state/inflight")));
  EXPECT_EQ(all_logs.find("this job's nonce has already been used"), std::string::npos);

  std::cout << "kill test: " << kills << " SIGKILLs (" << aimed << " while a helper worked), "
            << terms << " SIGTERMs while a helper worked, " << jobs.size() << " jobs, "
            << carried_out << " carried out, " << reports.size() << " with a result (" << rereports
            << " identical re-reports), " << resolved
            << " results found by asking the helper again, " << files_checked
            << " state files checked whole\n";
}

}  // namespace
}  // namespace morlend::cmd
