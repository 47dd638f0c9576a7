// The agent killed again and again while it carries out privileged jobs:
// the real binary as nobody in its private mount namespace, a control
// plane that offers every job again until it holds its result, and
// helpers that keep a journal of jobs and finish their work when the agent
// goes away (the stand-in helper on real sockets, which live outside the
// agent's namespace and so outlive every agent). SIGKILLs come at random
// moments and while a helper is at work, SIGTERMs while a helper is at
// work. At the end every job has exactly one result, the one its helper
// recorded; no job was carried out twice; no state file was ever torn.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gtest/gtest.h"
#include "internal/agent/standin_test.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using JobSigner = agent::testutil::JobSigner;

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

class KillTest : public testutil::AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::permissions(sockets_.path(), fs::perms(0755));
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), testutil::OpenPolicyNow());
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
               "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n");
  }

  // The helpers' sockets, under the namespace's /run/morlend.
  std::string Setup() const {
    return "mkdir -m 0755 /run/morlend\nmount --bind " + sockets_.path() + " /run/morlend\n";
  }

  // The helper's journal entry of each job it heard of.
  std::map<std::string, nlohmann::json> Journal() const {
    std::map<std::string, nlohmann::json> out;
    for (const auto& e : fs::directory_iterator(journal_.path())) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".json")) continue;
      out[name.substr(0, name.size() - 5)] = nlohmann::json::parse(ReadBytes(e.path()));
    }
    return out;
  }
  std::vector<std::string> Acted() const {
    std::vector<std::string> out;
    const std::string log = journal_.File("acted.log");
    if (!fs::exists(log)) return out;
    for (const auto& l : agent::testutil::ParseLines(ReadBytes(log), log)) {
      out.push_back(l["jobId"]);
    }
    return out;
  }
  size_t HelperRequests() const {
    const std::string log = sockets_.File("helper-requests.log");
    return fs::exists(log) ? agent::testutil::ParseLines(ReadBytes(log), log).size() : 0;
  }
  // The bodies of the reports the control plane answered, by job.
  std::map<std::string, std::vector<nlohmann::json>> Reports() const {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const json::Value& r : requests("/agent/v1/jobs/")) {
      const auto body = nlohmann::json::parse(json::WriteCompact(*testutil::At(r, "body")));
      out[body["jobId"].get<std::string>()].push_back(body);
    }
    return out;
  }

  TempDir sockets_;
  TempDir journal_;
  JobSigner signer_;
};

TEST_F(KillTest, EveryPrivilegedJobEndsWithOneTrueResult) {
  std::mt19937 rng(std::random_device{}());
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // The jobs and what the helper does for each: mostly succeeds, now and
  // then refuses or fails, taking 0 to 2 s; a reboot it schedules never
  // happens (this host is not rebooted), so its time is already past.
  std::vector<protocol::Job> jobs;
  nlohmann::json by_job = nlohmann::json::object();
  const std::string journal = "journal=" + journal_.path();
  for (int i = 0; i < 24; ++i) {
    const std::string id = "job" + std::to_string(i);
    std::string behaviour = journal + ",work=" + std::to_string(uniform(0, 2000));
    if (i % 6 == 5) {
      jobs.push_back(signer_.Make(id, "host.reboot"));
      behaviour += ",scheduled=-700";
    } else {
      jobs.push_back(i % 2 == 0 ? signer_.Make(id, "service.restart", R"({"unit":"nginx.service"})")
                                : signer_.Make(id, "packages.applySecurity"));
      const int kind = uniform(0, 7);
      if (kind == 6) behaviour += ",exit=3,error=refused by the helper";
      if (kind == 7) behaviour += ",exit=7,error=failed in the helper";
      if (kind < 6) behaviour += ",output=" + std::to_string(uniform(1, 100));
    }
    by_job[id] = behaviour;
  }
  const std::string helper_out = testsupport::Sh(
      "/usr/bin/python3 " +
      testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py") +
      " --lifetime 900 --owner " + std::to_string(::getpid()) + " --log " +
      sockets_.File("helper-requests.log") + " --by-job '" + by_job.dump() + "' " + journal + "@" +
      sockets_.File("apply-updates.sock") + " " + journal + "@" +
      sockets_.File("restart-unit.sock") + " " + journal + "@" + sockets_.File("reboot-host.sock"));
  const int helper_pid = std::atoi(helper_out.c_str());
  ASSERT_GT(helper_pid, 0) << helper_out;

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
      const size_t before = HelperRequests();
      const auto until = testutil::Clock::now() + std::chrono::seconds(5);
      while (HelperRequests() == before && testutil::Clock::now() < until) {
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

  // The last start runs until every job has its result.
  start("--no-startup-jitter", Setup());
  const auto until = testutil::Clock::now() + std::chrono::seconds(120);
  while (!done() && testutil::Clock::now() < until) {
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
  ::kill(helper_pid, SIGTERM);

  const auto reports = Reports();
  const auto recorded = Journal();
  const std::vector<std::string> acted = Acted();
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
    ASSERT_NE(entry, recorded.end()) << "accepted but never handed to its helper: " << result;
    ASSERT_TRUE(entry->second.contains("reply")) << "the helper did not finish it";
    const nlohmann::json& reply = entry->second["reply"];
    EXPECT_EQ(result.value("error", "").find("privsep: "), std::string::npos) << result;
    EXPECT_EQ(result.value("exitCode", 0), reply.value("exitCode", 0)) << result;
    EXPECT_EQ(result.value("output", ""), reply.value("output", "")) << result;
    const int code = reply.value("exitCode", 0);
    const std::string want = code == 0 ? "succeeded" : code == 3 ? "refused_by_policy" : "failed";
    if (job.intent == "host.reboot" && result.value("status", "") == "failed") {
      // Found after a restart, past its time: the reboot did not happen.
      EXPECT_EQ(result.value("error", "").find("the reboot scheduled for "), 0u) << result;
      continue;
    }
    EXPECT_EQ(result.value("status", ""), want) << result;
    EXPECT_EQ(result.value("error", ""), reply.value("error", "")) << result;
  }
  std::set<std::string> once(acted.begin(), acted.end());
  EXPECT_EQ(once.size(), acted.size()) << "a job was carried out twice";
  EXPECT_EQ(acted.size(), jobs.size());
  EXPECT_TRUE(fs::is_empty(dir_.File("state/inflight")));
  EXPECT_EQ(all_logs.find("this job's nonce has already been used"), std::string::npos);

  std::cout << "kill test: " << kills << " SIGKILLs (" << aimed << " while a helper worked), "
            << terms << " SIGTERMs while a helper worked, " << jobs.size() << " jobs, "
            << acted.size() << " carried out, " << reports.size() << " with a result (" << rereports
            << " identical re-reports), " << resolved
            << " results found by asking the helper again, " << files_checked
            << " state files checked whole\n";
}

}  // namespace
}  // namespace morlend::cmd
