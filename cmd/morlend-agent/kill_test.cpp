// The agent and its root helpers killed again and again while they carry
// out privileged jobs: the real binary as nobody in its private mount
// namespace, a control plane that offers every job again until it holds
// its result, and the real root helper behind the three sockets, one
// process per connection as its socket units start it
// (systemd-socket-activate --accept), each in a mount namespace of its own
// with the stand-in package tools, a shared journal of jobs in a directory
// of the test, and the stand-in systemd manager and logind on a private
// bus. The helpers live outside the agent's namespace, so they outlive
// every agent and finish their work when it goes away, unless the test
// kills them too.
//
// Each round ends with one of: a SIGKILL of the agent at a random moment,
// or while a helper works, or the moment its replay store took a nonce
// (before the job's acceptance ends, a refusal by the host's policy
// included); a SIGTERM while a helper works; a SIGKILL of a helper process
// mid-job. Between rounds the host may reboot: the agent's boot id (a file
// of the test bound over /proc/sys/kernel/random/boot_id) changes and every
// helper still at work dies with the machine. A reboot the helpers
// scheduled with logind happens once its time has come.
//
// At the end every job has exactly one result, and it is true: the reply
// the helper journal recorded (or, for a refusal root does not journal,
// the reply its audit line shows), "outcome unknown" for a job whose
// helper died without a reply, a failure for a job root never took, or
// the agent's own refusal, of which root then heard nothing but lookups;
// no job was carried out twice; no state file was ever torn. MORLEND_KILL_ROUNDS and
// MORLEND_KILL_JOBS make the run longer.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "cmd/morlend-agent/kill_fixture_test.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/wait.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using JobSigner = testsupport::JobSigner;

// A count from the environment variable `name`, else `fallback`.
int fromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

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
    const std::string signers = "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n";
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"), signers);
    // Root checks the owner's signature of destructive jobs itself, against
    // its own copy of the signers.
    helper_.Write("trusted-signers", signers);
    WriteBytes(dir_.File("boot_id"), BootID(0));
    const std::string policy = restartable(R"(["web*.service", "fails*.service"])");
    helper_.Write("policy.toml", policy);
    fs::create_directories(helper_.File("state"));
    fs::create_directories(helper_.File("dpkg"));
    helper_.Write("dpkg/lock-frontend", "");
    // The upgrade takes 0 to 2 s, as the jobs of the earlier helper did.
    tools_.Hook("install", "sleep $(shuf -i 0-2000 -n 1 | sed 's/...$/.&/')\n");
    // One helper process per connection, in its own mount namespace: /etc
    // an overlay of its own holding the policy, the trusted signers and the
    // agent's account (named as on a host, with nobody's ids, which the
    // agent runs as), /var/lib a tmpfs with the journal's and dpkg's
    // directories shared with every other helper process and the agent's
    // state read-only. The overlay's upper layer is on a tmpfs each
    // namespace mounts for itself, so no two helpers at work share one.
    fs::create_directories(helper_.File("etc-layer"));
    testsupport::MountNamespace ns;
    // Each process makes a directory of its own as it starts: the
    // connections taken so far.
    ns.Shell("mktemp -d " + testsupport::ShellQuote(helper_.path() + "/conn.XXXXXX") +
             " > /dev/null")
        .Tmpfs(helper_.File("etc-layer"))
        .EtcMorlend(helper_.File("etc-layer/up"))
        .Copy(helper_.File("policy.toml"), "/etc/morlend/policy.toml")
        .Copy(helper_.File("trusted-signers"), "/etc/morlend/trusted-signers")
        .Shell("echo 'morlend:x:65534:65534::/nonexistent:/usr/sbin/nologin' >> /etc/passwd")
        .Tmpfs("/var/lib", 0755)
        .MakeDir("/var/lib/morlend-helper")
        .MakeDir("/var/lib/dpkg")
        .MakeDir("/var/lib/morlend")
        // The agent's enrolment, which names the host id root pins.
        .BindReadOnly(dir_.File("state"), "/var/lib/morlend")
        .Bind(helper_.File("state"), "/var/lib/morlend-helper")
        .Bind(helper_.File("dpkg"), "/var/lib/dpkg")
        .Bind(tools_.dir().File("bin/apt-get"), "/usr/bin/apt-get")
        .Bind(tools_.dir().File("bin/dpkg"), "/usr/bin/dpkg");
    // The activator passes the socket's name as the one argument.
    helper_.Write(
        "serve-one",
        "#!/bin/sh\nexec " + testsupport::ShellWords(ns.Argv({MORLEND_HELPER_BIN})) + " \"$1\"\n",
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
      ASSERT_TRUE(testsupport::WaitFor(
          [&] { return fs::exists(sock); }, std::chrono::seconds(10), "the socket " + sock,
          [&] {
            return "its activator's output:\n" +
                   ReadBytes(helper_.File(std::string(name) + ".audit"));
          }));
      fs::permissions(sock, fs::perms(0666));
    }
  }
  void TearDown() override {
    AgentProcessTest::TearDown();
    for (pid_t& pid : activators_) testsupport::KillAndReap(pid);
  }

  static std::string BootID(int boot) {
    char id[40];
    (void)std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d\n", boot + 1);
    return id;
  }

  // The helpers' sockets, under the namespace's /run/morlend; the boot id
  // of the test's own.
  std::string Setup() const {
    testsupport::MountNamespace ns;
    ns.MakeDir("/run/morlend", 0755)
        .Bind(sockets_.path(), "/run/morlend")
        .BootId(dir_.File("boot_id"));
    return ns.Steps();
  }

  // The helper processes alive now, each with its descendants (the package
  // tools it started).
  std::vector<std::vector<pid_t>> Helpers() const {
    std::vector<std::vector<pid_t>> out;
    for (const pid_t a : activators_) {
      for (auto& tree : testsupport::ChildTrees(a)) out.push_back(std::move(tree));
    }
    return out;
  }

  // The host goes down and comes back: every helper still at work dies,
  // and the boot id changes. Returns how many helpers it cut off.
  int Reboot() {
    const auto helpers = Helpers();
    for (const auto& tree : helpers) testsupport::KillTree(tree);
    // Reaped by their activator; gone before the next boot starts. A
    // helper the activator started after the look above (a connection the
    // agent made just before it was stopped) may outlast the bound, which
    // is no fault: the boot goes on without waiting for it.
    (void)testsupport::PollUntil([&] { return Helpers().empty(); }, std::chrono::seconds(2),
                                 std::chrono::milliseconds(10));
    WriteBytes(dir_.File("boot_id"), BootID(++boot_));
    // logind forgets what was scheduled; calls before here are done with.
    schedule_seen_ = bus_.calls().size();
    return static_cast<int>(helpers.size());
  }

  // Whether logind holds a reboot whose time has come (scheduled since the
  // last boot began and not cancelled).
  bool RebootDue() const {
    const std::string calls = bus_.calls();
    std::istringstream lines(calls.substr(std::min(schedule_seen_, calls.size())));
    int64_t due = -1;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ScheduleShutdown reboot ")) {
        due = std::atoll(line.c_str() + 24);
      } else if (line.starts_with("CancelScheduledShutdown")) {
        due = -1;
      }
    }
    return due >= 0 && absl::ToUnixMicros(absl::Now()) >= due;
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
  int boot_ = 0;
  size_t schedule_seen_ = 0;
};

// What the agent's own policy does with a job.
enum class Kind {
  kUpgrade,     // succeeds (0 to 2 s)
  kRestart,     // web*: succeeds; fails*: fails in the manager; held*: the helper refuses
  kReboot,      // logind schedules it some seconds ahead; the host reboots then
  kNotAllowed,  // a restart of a unit the agent's policy does not list
  kTooOld,      // older than the agent's policy lets a job be (limits.max_job_age_seconds)
};

struct Planned {
  protocol::Job job;
  Kind kind;
  std::string unit;  // the unit of a restart, one of its own per job
};

std::string statusForExit(int64_t code) {
  return code == 0   ? "succeeded"
         : code == 3 ? "refused_by_policy"
         : code == 4 ? "unsupported_intent"
                     : "failed";
}

TEST_F(KillTest, EveryPrivilegedJobEndsWithOneTrueResult) {
  const int rounds = fromEnv("MORLEND_KILL_ROUNDS", 45);
  const int job_count = fromEnv("MORLEND_KILL_JOBS", 80);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  RecordProperty("seed", static_cast<int>(seed));
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Four in ten jobs are refused by the agent's own policy, after their
  // nonce is spent; the others reach a helper.
  std::vector<Planned> plan;
  for (int i = 0; i < job_count; ++i) {
    const std::string id = "job" + std::to_string(i);
    switch (i % 10) {
      case 0:
      case 5:
        plan.push_back({signer_.Make(id, "packages.applySecurity"), Kind::kUpgrade, ""});
        break;
      case 3:
      case 9:
        plan.push_back({signer_.Make(id, "host.reboot",
                                     R"({"delaySeconds":)" + std::to_string(uniform(5, 9)) + "}"),
                        Kind::kReboot, ""});
        break;
      case 2:
      case 7: {
        const std::string unit = "sshd" + std::to_string(i) + ".service";
        plan.push_back({signer_.Make(id, "service.restart", R"({"unit":")" + unit + R"("})"),
                        Kind::kNotAllowed, unit});
        break;
      }
      case 4:
      case 8:
        plan.push_back(
            {signer_.Make(id, i % 10 == 4 ? "packages.applySecurity" : "host.reboot",
                          i % 10 == 4 ? "{}" : R"({"delaySeconds":5})", absl::Minutes(30)),
             Kind::kTooOld, ""});
        break;
      default: {
        const int k = uniform(0, 5);
        const std::string unit = (k == 4   ? "held"
                                  : k == 5 ? "fails"
                                           : "web") +
                                 std::to_string(i) + ".service";
        plan.push_back({signer_.Make(id, "service.restart", R"({"unit":")" + unit + R"("})"),
                        Kind::kRestart, unit});
      }
    }
  }
  auto refused_by_agent = [](const Planned& p) {
    return p.kind == Kind::kNotAllowed || p.kind == Kind::kTooOld;
  };

  nlohmann::json offered = nlohmann::json::array();
  for (const auto& p : plan) {
    offered.push_back(nlohmann::json::parse(json::WriteCompact(*json::Encode(p.job))));
  }
  const std::string online = "ecdsa-p256 " + signer_.Online().Keys()[0].encoded + " cp";
  serve(nlohmann::json{
      {"heartbeat",
       nlohmann::json::array({nlohmann::json{
           {"body",
            {{"serverTimeOffset", 0}, {"nextHeartbeatSeconds", 15}, {"onlineKey", online}}}}})},
      {"offer_until_result", offered}}
            .dump());
  enrol();

  struct Counts {
    int kills = 0, aimed = 0, at_nonce = 0, at_pre_record = 0, terms = 0, helper_kills = 0;
    int scheduled_reboots = 0, power_losses = 0, cut_by_reboot = 0;
    int between_nonce_and_refusal = 0, between_nonce_and_acceptance = 0;
    int files_checked = 0, rounds = 0;
  } n;
  std::string all_logs;
  auto done = [&] { return Reports().size() == plan.size(); };
  testsupport::RenameWatch nonces(dir_.File("state"));
  fs::create_directories(dir_.File("state/pending-results"));
  testsupport::RenameWatch spooled(dir_.File("state/pending-results"));
  ASSERT_TRUE(nonces.ok() && spooled.ok());

  // Where each kill left the jobs: a record in flight that never reached
  // acceptance's end, with its nonce spent and no result, is a kill between
  // the nonce and the refusal (or the acceptance) of its job. Noted in the
  // job's history, as is a reboot while it was in flight.
  std::map<std::string, std::vector<std::string>> events;
  auto count_cut = [&](int round) {
    for (const Planned& p : plan) {
      const std::string rec = dir_.File("state/inflight/" + p.job.id + ".json");
      if (!fs::exists(rec) || fs::exists(dir_.File("state/pending-results/" + p.job.id + ".json")))
        continue;
      const auto r = nlohmann::json::parse(ReadBytes(rec), nullptr, false);
      if (r.is_discarded() || r.value("accepted", false)) continue;
      if (ReadBytes(dir_.File("state/nonces.json")).find(p.job.nonce) == std::string::npos)
        continue;
      (refused_by_agent(p) ? n.between_nonce_and_refusal : n.between_nonce_and_acceptance) += 1;
      events[p.job.id].push_back(
          "round " + std::to_string(round) + ": stopped after its nonce was spent, before its " +
          (refused_by_agent(p) ? "refusal" : "acceptance") + " was recorded");
    }
  };
  auto note_in_flight = [&](int round, const std::string& what) {
    for (const Planned& p : plan) {
      if (fs::exists(dir_.File("state/inflight/" + p.job.id + ".json"))) {
        events[p.job.id].push_back("round " + std::to_string(round) + ": " + what +
                                   " while it was in flight");
      }
    }
  };

  for (int round = 0; round < rounds && !done(); ++round) {
    ++n.rounds;
    nonces.Drain();
    spooled.Drain();
    // 0: SIGKILL at random; 1: SIGKILL, 2: SIGTERM while a helper works;
    // 3: SIGKILL the moment a nonce is spent, or a reboot is pre-recorded
    // (and the power goes); 4 and 6: SIGKILL a helper mid-job; 5: the
    // power goes at random.
    const int mode = round % 7;
    bool power_loss = mode == 5;
    start("--no-startup-jitter", Setup());
    std::string what;
    auto await_helper = [&] {
      // Aimed only once this agent is up: a connection that the agent
      // before it made just before its kill can reach a helper after this
      // start, and a signal sent then would come before the agent's
      // handlers exist.
      EXPECT_TRUE(WaitForLog("morlend agent starting", 1, 10)) << "round " << round;
      // A start that has no job for root asks no helper; the round then
      // goes on after the bound.
      const size_t before = HelperRequests();
      (void)testsupport::PollUntil([&] { return HelperRequests() != before; },
                                   std::chrono::seconds(5), std::chrono::milliseconds(5));
    };
    int sig = SIGKILL;
    if (mode == 0 || mode == 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 2500)));
      what = mode == 0 ? "SIGKILL at random" : "power loss at random";
    } else if (mode == 1 || mode == 2) {
      await_helper();
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 300)));
      sig = mode == 2 ? SIGTERM : SIGKILL;
      what = mode == 2 ? "SIGTERM while a helper works" : "SIGKILL while a helper works";
      n.aimed += mode == 1 ? 1 : 0;
    } else if (mode == 3 && (round / 7) % 2 == 0) {
      const int nth = uniform(1, 3);
      const bool hit = nonces.Await({agent::jobs::kNonceFile}, nth, std::chrono::seconds(5));
      n.at_nonce += hit ? 1 : 0;
      what = hit ? "SIGKILL as nonce " + std::to_string(nth) + " was spent" : "SIGKILL (no nonce)";
    } else if (mode == 3) {
      // A reboot's result is written before its helper is asked; the power
      // goes right after that.
      std::set<std::string> pre_records;
      for (const Planned& p : plan) {
        if (p.kind == Kind::kReboot) pre_records.insert(p.job.id + ".json");
      }
      const bool hit = spooled.Await(pre_records, 1, std::chrono::seconds(5));
      n.at_pre_record += hit ? 1 : 0;
      power_loss = true;
      what = hit ? "SIGKILL as a reboot's result was pre-recorded" : "SIGKILL (no pre-record)";
    } else {
      // A helper at work holds its job's lock in the journal; one is
      // killed a moment after it took it, else (none took a lock within
      // the bound) any helper.
      await_helper();
      std::vector<std::vector<pid_t>> helpers, working;
      (void)testsupport::PollUntil(
          [&] {
            helpers = Helpers();
            for (const auto& tree : helpers) {
              if (!testsupport::OpenFiles(tree[0], ".lock").empty()) working.push_back(tree);
            }
            return !working.empty();
          },
          std::chrono::milliseconds(2500), std::chrono::milliseconds(10));
      if (!working.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 100)));
        helpers = std::move(working);
      }
      if (!helpers.empty()) {
        testsupport::KillTree(helpers[uniform(0, static_cast<int>(helpers.size()) - 1)]);
        ++n.helper_kills;
      }
      what = helpers.empty() ? "no helper at work" : "SIGKILL of a helper mid-job";
      // The agent learns of the cut reply and goes on; then it stops.
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(300, 1500)));
      sig = uniform(0, 1) == 0 ? SIGTERM : SIGKILL;
      what += sig == SIGTERM ? ", then SIGTERM" : ", then SIGKILL";
    }
    (sig == SIGTERM ? n.terms : n.kills) += 1;
    const Stopped s = stop(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(s.status, 0) << "round " << round;
    }
    count_cut(round);
    std::string after;
    if (power_loss || uniform(0, 7) == 0) {
      note_in_flight(round, "the host lost power");
      n.cut_by_reboot += Reboot();
      ++n.power_losses;
      after = "; the host lost power";
    } else if (RebootDue()) {
      note_in_flight(round, "the scheduled reboot happened");
      n.cut_by_reboot += Reboot();
      ++n.scheduled_reboots;
      after = "; the scheduled reboot happened";
    }
    all_logs += "=== round " + std::to_string(round) + ": " + what + after;
    all_logs += " (now boot " + std::to_string(boot_) + ")\n" + ReadBytes(dir_.File("agent.log"));
    for (const char* d : {"state/pending-results", "state/inflight", "state"}) {
      n.files_checked += checkWhole(dir_.File(d));
    }
  }

  // The last start runs until every job has its result, in a boot of its
  // own: every reboot scheduled so far has happened (in the same boot, a
  // job whose reboot is due would wait for it for minutes).
  n.cut_by_reboot += Reboot();
  ++n.scheduled_reboots;
  start("--no-startup-jitter", Setup());
  // Reading every request takes some 100 ms in a sanitized build: read
  // again only once the control plane has recorded more.
  std::uintmax_t requests_size = 0;
  bool all_reported = false;
  auto reported_all = [&] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir_.File("cp/requests.jsonl"), ec);
    if (!ec && size != requests_size) {
      requests_size = size;
      all_reported = done();
    }
    return all_reported;
  };
  testsupport::WaitFor(reported_all, std::chrono::seconds(120), "a result for every job", [&] {
    const auto reports = Reports();
    std::string out = "no result yet:";
    for (const Planned& p : plan) {
      if (!reports.contains(p.job.id)) out += " " + p.job.id;
    }
    return out + "\nthe agent's log:\n" + AgentLog();
  });
  // Stopped once it is past a poll with every result taken, between
  // cycles.
  EXPECT_TRUE(
      WaitForRequests("/agent/v1/jobs?wait=25", requests("/agent/v1/jobs?wait=25").size() + 1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Stopped last = stop();
  all_logs += "=== the last start (boot " + std::to_string(boot_) + ")\n" +
              ReadBytes(dir_.File("agent.log"));
  EXPECT_EQ(last.status, 0) << all_logs.substr(all_logs.size() -
                                               std::min<size_t>(all_logs.size(), 4000));

  const auto reports = Reports();
  const auto recorded = Journal();
  std::string audit;
  for (const char* name : {"apply-updates", "restart-unit", "reboot-host"}) {
    audit += ReadBytes(helper_.File(std::string(name) + ".audit"));
  }
  std::map<std::string, std::vector<nlohmann::json>> audit_of;
  {
    std::istringstream lines(audit);
    for (std::string line; std::getline(lines, line);) {
      const auto a = nlohmann::json::parse(line, nullptr, false);
      if (a.is_object() && a.contains("job_id")) audit_of[a.value("job_id", "")].push_back(a);
    }
  }
  // What happened to one job, for the failure message: the rounds it was
  // seen in with the agent's lines about it, the helpers' audit lines, the
  // journal's record and what the control plane got.
  auto history = [&](const std::string& id) {
    std::string out, marker;
    for (const std::string& e : events[id]) out += e + "\n";
    bool marked = false;
    const std::string key = "\"" + id + "\"";
    std::istringstream lines(all_logs);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("===")) {
        marker = line;
        marked = false;
      } else if (line.find(key) != std::string::npos) {
        if (!marked) out += marker + "\n";
        marked = true;
        out += "  " + line + "\n";
      }
    }
    std::istringstream audit_lines(audit);
    for (std::string line; std::getline(audit_lines, line);) {
      if (line.find(key) != std::string::npos) out += "audit: " + line + "\n";
    }
    if (const auto e = recorded.find(id); e != recorded.end()) {
      out += "journal: " + e->second.dump() + "\n";
    } else {
      out += "journal: no record\n";
    }
    if (const auto r = reports.find(id); r != reports.end()) {
      for (const auto& body : r->second) out += "reported: " + body.dump() + "\n";
    }
    return out;
  };

  // Whether the result of `p` says what really happened: "" when it does,
  // else why not.
  int pre_records_stood = 0, unknown = 0, rereports = 0;
  auto untrue = [&](const Planned& p) -> std::string {
    const auto got = reports.find(p.job.id);
    if (got == reports.end()) return "no result";
    const nlohmann::json& result = got->second.front();
    for (const auto& again : got->second) {
      if (again != result) return "two different results";
    }
    rereports += static_cast<int>(got->second.size()) - 1;
    const std::string status = result.value("status", "");
    const std::string error = result.value("error", "");
    const auto entry = recorded.find(p.job.id);
    // Root's audit lines of requests to carry the job out (lookups ask for
    // nothing to be done).
    std::vector<nlohmann::json> asked;
    for (const nlohmann::json& line : audit_of[p.job.id]) {
      if (!line.value("lookup", false)) asked.push_back(line);
    }
    if (refused_by_agent(p)) {
      // The agent's own refusal, and root never heard of the job.
      if (entry != recorded.end() || !asked.empty()) {
        return "the agent's policy refuses it, yet root was asked";
      }
      const std::string want = p.kind == Kind::kTooOld ? "expired" : "refused_by_policy";
      if (status != want) return "the agent's refusal should be " + want;
      return "";
    }
    if (entry == recorded.end()) {
      // Accepted, and root's journal never took it: it did not run, and
      // the result must not say otherwise. It failed, or it is a reply of
      // root's that the journal does not keep (a refusal by root's own
      // checks, its policy's included), as root's audit line has it.
      if (status == "failed") return "";
      for (const nlohmann::json& line : asked) {
        if (line.value("exit_code", int64_t{0}) == result.value("exitCode", int64_t{0}) &&
            line.value("error", "") == error && statusForExit(line.value("exit_code", 0)) == status)
          return "";
      }
      return "root has no record of it, yet the result says " + status;
    }
    const nlohmann::json& rec = entry->second;
    if (!rec["reply"].is_object()) {
      // Its helper died at work: nobody knows the outcome.
      ++unknown;
      if (status == "failed" && error.find("unknown") != std::string::npos) return "";
      return "its helper died without a reply, yet the result says " + status;
    }
    const nlohmann::json& reply = rec["reply"];
    const int64_t code = reply.value("exitCode", int64_t{0});
    if (p.kind == Kind::kReboot &&
        result.value("output", "") == agent::jobs::PreRecordedOutput(p.job.intent)) {
      // The result written before the helper was asked, delivered after
      // the reboot: true only when the reboot was scheduled.
      ++pre_records_stood;
      if (code == 0 && status == "succeeded" && result.value("exitCode", int64_t{0}) == 0)
        return "";
      return "the pre-record stood, but root's reply was another";
    }
    if (status != statusForExit(code) || result.value("exitCode", int64_t{0}) != code ||
        result.value("output", "") != reply.value("output", "") ||
        error != reply.value("error", "")) {
      return "the result is not root's recorded reply";
    }
    if (error.find("unknown") != std::string::npos) ++unknown;
    return "";
  };
  std::vector<std::string> untrue_jobs;
  for (const Planned& p : plan) {
    if (const std::string why = untrue(p); !why.empty()) {
      untrue_jobs.push_back(p.job.id);
      ADD_FAILURE() << p.job.id << " (" << p.job.intent << " " << p.unit << "): " << why << "\n"
                    << history(p.job.id);
    }
  }

  // What the helpers carried out, from the stand-in tools' and manager's
  // own records: a restart at most once (a unit of its own per job; none
  // for the refused ones), once for each one that ended; no more upgrades
  // and reboot schedules than jobs that reached root, and at least one for
  // each that succeeded.
  const std::string calls = bus_.calls();
  const std::string ran = tools_.record();
  size_t carried_out = 0;
  size_t reached[2] = {0, 0}, succeeded[2] = {0, 0};  // upgrades, reboots
  for (const Planned& p : plan) {
    SCOPED_TRACE(p.job.id);
    const auto entry = recorded.find(p.job.id);
    const bool replied = entry != recorded.end() && entry->second["reply"].is_object();
    const int64_t code = replied ? entry->second["reply"].value("exitCode", int64_t{0}) : -1;
    if (p.job.intent == "service.restart") {
      const size_t runs = countOf(calls, "RestartUnit " + p.unit + " ");
      EXPECT_LE(runs, 1u) << "restarted twice\n" << history(p.job.id);
      if (!p.unit.starts_with("web") && !p.unit.starts_with("fails")) {
        EXPECT_EQ(runs, 0u) << "restarted though refused\n" << history(p.job.id);
      }
      if (p.unit.starts_with("web") && code == 0) {
        EXPECT_EQ(runs, 1u) << history(p.job.id);
      }
      carried_out += runs;
      continue;
    }
    if (refused_by_agent(p)) continue;
    const int k = p.kind == Kind::kReboot ? 1 : 0;
    reached[k] += entry != recorded.end() ? 1 : 0;
    succeeded[k] += code == 0 ? 1 : 0;
  }
  const size_t installs = countOf(ran, " install ");
  const size_t schedules = countOf(calls, "ScheduleShutdown reboot ");
  EXPECT_LE(installs, reached[0]) << "an upgrade ran twice:\n" << ran;
  EXPECT_GE(installs, succeeded[0]) << "an upgrade reported as done never ran:\n" << ran;
  EXPECT_LE(schedules, reached[1]) << "a reboot was scheduled twice:\n" << calls;
  EXPECT_GE(schedules, succeeded[1]) << calls;
  carried_out += installs + schedules;
  EXPECT_TRUE(fs::is_empty(dir_.File("state/inflight")));
  EXPECT_EQ(all_logs.find("this job's nonce has already been used"), std::string::npos);

  std::ostringstream summary;
  summary << "kill test: " << plan.size() << " jobs in " << n.rounds << " rounds, " << n.kills
          << " SIGKILLs of the agent (" << n.aimed << " while a helper worked, " << n.at_nonce
          << " as a nonce was spent, " << n.at_pre_record << " as a reboot was pre-recorded), "
          << n.terms << " SIGTERMs, " << n.helper_kills << " helpers SIGKILLed mid-job, "
          << n.scheduled_reboots + n.power_losses << " reboots (" << n.scheduled_reboots
          << " scheduled, " << n.power_losses << " power losses; " << n.cut_by_reboot
          << " helpers cut off), " << n.between_nonce_and_refusal
          << " kills between a nonce and its policy refusal, " << n.between_nonce_and_acceptance
          << " between a nonce and its acceptance, " << pre_records_stood << " pre-records stood, "
          << unknown << " outcomes unknown, " << carried_out << " carried out, " << reports.size()
          << " with a result (" << rereports << " identical re-reports), " << untrue_jobs.size()
          << " untrue results, " << n.files_checked << " state files checked whole (seed " << seed
          << ")\n";
  std::cout << summary.str();
  RecordProperty("jobs", static_cast<int>(plan.size()));
  RecordProperty("agent_kills", n.kills);
  RecordProperty("helper_kills", n.helper_kills);
  RecordProperty("reboots", n.scheduled_reboots + n.power_losses);
  RecordProperty("kills_between_nonce_and_refusal", n.between_nonce_and_refusal);
  RecordProperty("pre_records_stood", pre_records_stood);
  RecordProperty("untrue_results", static_cast<int>(untrue_jobs.size()));
}

}  // namespace
}  // namespace morlend::cmd
