// End-to-end tests of job handling in `run`: the real binary as nobody polls
// signed jobs from the scripted control plane, runs the read intents on this
// host (its own apt-get, units over a private D-Bus), hands privileged ones
// to stand-in root helpers on Unix sockets under the namespace's own
// /run/morlend, spools every result and reports it. Jobs are signed by keys
// that openssl made, over the canonical payload.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/wait.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testsupport::ReadBytes;
using testsupport::Reply;
using testsupport::Sh;
using testsupport::Str;
using testsupport::TempDir;
using testsupport::WriteBytes;
using JobSigner = testsupport::JobSigner;

class JobsTest : public testsupport::AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), testsupport::OpenPolicyNow());
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
               "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n");
  }

  void TearDown() override {
    AgentProcessTest::TearDown();
    StopHelpers();
  }

  // The control plane: the heartbeat hands out the online key; the polls
  // and the result statuses are the test's.
  void ServeJobs(const std::vector<std::vector<protocol::Job>>& polls,
                 const nlohmann::json& results = nlohmann::json::object()) {
    nlohmann::json lists = nlohmann::json::array();
    for (const auto& poll : polls) {
      nlohmann::json jobs = nlohmann::json::array();
      for (const auto& j : poll) {
        jobs.push_back(nlohmann::json::parse(json::WriteCompact(*json::Encode(j))));
      }
      lists.push_back(jobs);
    }
    const std::string online = "ecdsa-p256 " + signer_.Online().Keys()[0].encoded + " cp";
    const std::string heartbeat =
        Reply(nlohmann::json{{"serverTimeOffset", 0}, {"onlineKey", online}}.dump());
    serve(nlohmann::json{{"heartbeat", nlohmann::json::array({nlohmann::json::parse(heartbeat)})},
                         {"polls", lists},
                         {"results", results}}
              .dump());
  }

  // The shell lines that start stand-in helpers (BEHAVIOUR@NAME under
  // /run/morlend) inside the agent's namespace, before the agent itself.
  // They end with the shell's process, which becomes the agent.
  std::string HelpersSetup(const std::vector<std::string>& sockets,
                           const nlohmann::json& by_job = nlohmann::json::object()) {
    std::vector<std::string> args = {"--lifetime", "300",
                                     "--log",      dir_.File("helper.log"),
                                     "--spool",    dir_.File("state/pending-results"),
                                     "--by-job",   by_job.dump()};
    for (const std::string& s : sockets) {
      const size_t at = s.find('@');
      args.push_back(s.substr(0, at) + "@/run/morlend/" + s.substr(at + 1));
    }
    return StandInHelper(args, dir_.File("helper.pid"));
  }

  void StopHelpers() {
    if (!fs::exists(dir_.File("helper.pid"))) return;
    const int pid = std::atoi(ReadBytes(dir_.File("helper.pid")).c_str());
    if (pid > 0) ::kill(pid, SIGTERM);
    fs::remove(dir_.File("helper.pid"));
  }

  // The requests the helpers received, by job id, each with the status its
  // spool file held when it arrived.
  std::map<std::string, nlohmann::json> HelperRequests() const {
    std::map<std::string, nlohmann::json> out;
    for (const json::Value& line : testsupport::JsonLines(dir_.File("helper.log"))) {
      const auto entry = nlohmann::json::parse(json::WriteCompact(line));
      const auto request = nlohmann::json::parse(testsupport::Text(entry, "request"), nullptr,
                                                 /*allow_exceptions=*/false);
      out[testsupport::Text(request, "jobId")] = entry;
    }
    return out;
  }

  // The result reports the control plane received, in order, as
  // (job id, body).
  std::vector<std::pair<std::string, nlohmann::json>> reports() const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const json::Value& r : requests("/agent/v1/jobs/")) {
      const auto body = nlohmann::json::parse(json::WriteCompact(*testsupport::At(r, "body")));
      out.emplace_back(body["jobId"].get<std::string>(), body);
    }
    return out;
  }
  std::map<std::string, nlohmann::json> LastReports() const {
    std::map<std::string, nlohmann::json> out;
    for (auto& [job, body] : reports()) out[job] = body;
    return out;
  }

  std::vector<std::string> spooled() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.File("state/pending-results"), ec)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, std::string> finished() const {
    std::map<std::string, std::string> out;
    for (const json::Value& l : logged("job finished")) out[Str(l, "job")] = Str(l, "status");
    return out;
  }

  JobSigner signer_;
};

// A private bus whose stand-in systemd lists five units; ended when destroyed.
class UnitsBus {
 public:
  UnitsBus() {
    fs::permissions(dir_.path(), fs::perms(0755));
    pgid_ =
        std::atoi(Sh("/usr/bin/python3 " +
                     testsupport::SourcePath("internal/testsupport/testdata/system_bus.py") + " " +
                     dir_.path() + " --lifetime 300 --owner " + std::to_string(::getpid()))
                      .c_str());
    EXPECT_GT(pgid_, 0);
  }
  ~UnitsBus() {
    if (pgid_ > 0) ::kill(-pgid_, SIGTERM);
  }
  UnitsBus(const UnitsBus&) = delete;
  UnitsBus& operator=(const UnitsBus&) = delete;
  [[nodiscard]] std::string Address() const { return "unix:path=" + dir_.File("bus"); }

 private:
  TempDir dir_;
  int pgid_ = -1;
};

// One poll of every kind of job: the four read intents on this host, a
// routine update through its helper with each exit code that means
// something and an output past the limit, a restart whose helper socket
// does not exist, and a reboot whose result is on disk before its helper
// hears of it. The control plane refuses one report for good (409) and
// another for now (503), which the next heartbeat's pass delivers.
TEST_F(JobsTest, EveryKindOfJobRunsAndItsResultReachesTheControlPlane) {
  real_apt_get_ = true;
  UnitsBus bus;
  const std::vector<protocol::Job> jobs = {
      signer_.Make("readfacts", "facts.collect"),
      signer_.Make("readpackages", "packages.listUpgradable"),
      signer_.Make("readservices", "services.list"),
      signer_.Make("readreboot", "reboot.checkRequired"),
      signer_.Make("update0", "packages.applySecurity"),
      signer_.Make("update3", "packages.applySecurity"),
      signer_.Make("update4", "packages.applySecurity"),
      signer_.Make("update7", "packages.applySecurity"),
      signer_.Make("updatebig", "packages.applySecurity"),
      signer_.Make("restart", "service.restart", R"({"unit":"nginx.service"})"),
      signer_.Make("reboot", "host.reboot"),
  };
  ServeJobs({jobs}, {{"update3", {409}}, {"update4", {503, 200}}});
  enrol();
  start("--no-startup-jitter",
        HelpersSetup({"exit=0@apply-updates.sock", "exit=0@reboot-host.sock"},
                     {{"update0", "exit=0,output=9"},
                      {"update3", "exit=3,error=held back"},
                      {"update4", "exit=4"},
                      {"update7", "exit=7,error=dpkg was interrupted"},
                      {"updatebig", "exit=0,output=70000"}}) +
            "export DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address() + "\n");
  // Every job's report, then the second heartbeat's pass for the 503.
  ASSERT_TRUE(WaitForLog("delivered a held job result", 1, 120));
  EXPECT_EQ(stop().status, 0);

  const std::map<std::string, std::string> want_status = {{"readfacts", "succeeded"},
                                                          {"readpackages", "succeeded"},
                                                          {"readservices", "succeeded"},
                                                          {"readreboot", "succeeded"},
                                                          {"update0", "succeeded"},
                                                          {"update3", "refused_by_policy"},
                                                          {"update4", "unsupported_intent"},
                                                          {"update7", "failed"},
                                                          {"updatebig", "succeeded"},
                                                          {"restart", "failed"},
                                                          {"reboot", "succeeded"}};
  EXPECT_EQ(finished(), want_status);
  const auto last = LastReports();
  for (const auto& [job, status] : want_status) {
    ASSERT_TRUE(last.contains(job)) << job;
    EXPECT_EQ(last.at(job)["status"], status) << job;
  }

  // The read intents saw this host.
  const auto& facts = last.at("readfacts")["result"];
  EXPECT_EQ(facts["hostname"], Sh("hostname | tr -d '\\n'"));
  EXPECT_TRUE(facts["packages"].is_object());
  const auto& packages = last.at("readpackages")["result"];
  const int simulated =
      std::atoi(Sh("setpriv --reuid=nobody --regid=nogroup --clear-groups apt-get --just-print "
                   "dist-upgrade 2>/dev/null | grep -c '^Inst ' || true")
                    .c_str());
  EXPECT_EQ(packages["upgradableTotal"], simulated);
  EXPECT_EQ(packages["packages"].size(), std::min(simulated, 500));
  const auto& services = last.at("readservices")["result"];
  ASSERT_EQ(services["services"].size(), 4u) << services.dump();
  EXPECT_EQ(services["services"][0]["name"], "apt-daily.timer");
  EXPECT_TRUE(last.at("readreboot")["result"]["required"].is_boolean());

  // The helpers' answers, as reported.
  EXPECT_EQ(last.at("update0")["exitCode"], 0);
  EXPECT_EQ(last.at("update0")["output"], "012345END");
  EXPECT_EQ(last.at("update3")["error"], "held back");
  EXPECT_EQ(last.at("update7")["exitCode"], 7);
  EXPECT_EQ(last.at("update7")["error"], "dpkg was interrupted");
  const std::string big = last.at("updatebig")["output"];
  EXPECT_EQ(big.size(), 65536u);
  EXPECT_THAT(big, testing::EndsWith("END"));
  EXPECT_EQ(last.at("updatebig")["outputTruncated"], true);
  EXPECT_THAT(last.at("restart")["error"].get<std::string>(),
              StartsWith("privsep: the helper socket could not be reached: "
                         "/run/morlend/restart-unit.sock: "));

  // The reboot's result was on disk, as succeeded, when its helper was
  // called; the read intents never reached a helper.
  const auto asked = HelperRequests();
  ASSERT_TRUE(asked.contains("reboot"));
  EXPECT_EQ(asked.at("reboot")["spooled"], "succeeded");
  EXPECT_EQ(asked.at("reboot")["socket"], "/run/morlend/reboot-host.sock");
  EXPECT_EQ(asked.size(), 6u);
  for (const char* job : {"readfacts", "readpackages", "readservices", "readreboot"}) {
    EXPECT_FALSE(asked.contains(job)) << job;
  }

  // 409: discarded at once; 503: kept, then delivered by the next
  // heartbeat's pass; every other job reported exactly once.
  std::map<std::string, int> count;
  for (const auto& [job, body] : reports()) ++count[job];
  for (const auto& [job, status] : want_status) {
    EXPECT_EQ(count[job], job == "update4" ? 2 : 1) << job;
  }
  const auto discarded = logged("a job result was refused permanently and has been discarded");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(Str(discarded[0], "job"), "update3");
  const auto kept = logged("could not report a job result; it stays spooled for the next pass");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Str(kept[0], "job"), "update4");
  EXPECT_EQ(logged("delivering job results held from an earlier attempt").size(), 1u);
  EXPECT_TRUE(spooled().empty()) << ::testing::PrintToString(spooled());
}

// Three jobs in one poll and a stop while the second one's helper is still
// working: the second job has no result yet (its helper may still finish
// it), so nothing is spooled or reported for it and it stays in flight; the
// third is never started. The next start asks the helper again with the
// same request, and its answer is the second job's one result.
TEST_F(JobsTest, AStopDuringTheSecondOfThreeJobsLeavesItInFlightForTheNextStart) {
  const std::vector<protocol::Job> jobs = {
      signer_.Make("first", "reboot.checkRequired"),
      signer_.Make("second", "service.restart", R"({"unit":"nginx.service"})"),
      signer_.Make("third", "packages.applySecurity"),
  };
  ServeJobs({jobs});
  enrol();
  const std::string helpers =
      HelpersSetup({"stall@restart-unit.sock", "exit=0@apply-updates.sock"});
  start("--no-startup-jitter", helpers);
  // The stand-in creates its log before it writes the request there: wait
  // for the request itself.
  ASSERT_TRUE(testsupport::WaitFor([&] { return HelperRequests().contains("second"); },
                                   std::chrono::seconds(60), "the helper to get the second job",
                                   [&] { return "the agent's log:\n" + AgentLog(); }));
  const Stopped s = stop();
  EXPECT_EQ(s.status, 0);
  EXPECT_LT(s.seconds, 5);

  EXPECT_EQ(finished(), (std::map<std::string, std::string>{{"first", "succeeded"}}));
  EXPECT_EQ(logged("a job stays in flight; its helper is asked again later").size(), 1u);
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(fs::exists(dir_.File("state/inflight/second.json")));
  EXPECT_FALSE(HelperRequests().contains("third"));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].first, "first");

  // The next start: the helper is asked about the second job before any
  // delivery, and its answer goes out; nothing of the third job, which the
  // control plane will send again.
  StopHelpers();
  fs::remove(dir_.File("agent.log"));
  start("--no-startup-jitter",
        HelpersSetup({"exit=0,output=10@restart-unit.sock", "exit=0@apply-updates.sock"}));
  ASSERT_TRUE(WaitForLog("delivered a held job result", 1, 60));
  ASSERT_TRUE(WaitForRequests("/agent/v1/jobs?wait=25", 2, 60));
  EXPECT_EQ(stop().status, 0);
  EXPECT_EQ(logged("resolving jobs left in flight").size(), 1u);
  const auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].first, "second");
  EXPECT_EQ(testsupport::Text(all[1].second, "status"), "succeeded");
  EXPECT_EQ(testsupport::Text(all[1].second, "output"), "0123456END");
  EXPECT_TRUE(spooled().empty());
  EXPECT_FALSE(fs::exists(dir_.File("state/inflight/second.json")));
}

}  // namespace
}  // namespace morlend::cmd
