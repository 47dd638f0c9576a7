// Crash safety of job handling: a child runs a round of jobs and is killed
// with SIGKILL at a random moment; a fresh delivery pass must then hand the
// control plane every result that was held, and nothing stale.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/agent/deliver.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/poll.h"
#include "internal/agent/transport/client.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"
#include "internal/testsupport/wait.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
using testsupport::EnrolledControlPlane;
using testsupport::JobSigner;
using testsupport::kOpenPolicy;
using testsupport::ReadBytes;
using testsupport::ScriptedPlatform;
using testsupport::StandInHelpers;
using testsupport::TempDir;
using testsupport::WaitFor;

// The reports the control plane received for each job, in order.
std::map<std::string, std::vector<nlohmann::json>> reportsByJob(const EnrolledControlPlane& cp) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (const auto& r : cp.Reports()) out[r["jobId"].get<std::string>()].push_back(r);
  return out;
}

// What the spool holds, by job id.
std::map<std::string, nlohmann::json> heldResults(const std::string& dir) {
  std::map<std::string, nlohmann::json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".json")) continue;
    out[name.substr(0, name.size() - 5)] = nlohmann::json::parse(ReadBytes(e.path()));
  }
  return out;
}

// The job a helper request names; empty for a request cut short because the
// agent was killed while sending it (the helper cannot act on those).
std::string requestedJob(const nlohmann::json& logged) {
  const auto request = nlohmann::json::parse(logged["request"].get<std::string>(), nullptr, false);
  if (!request.is_object() || !request.contains("jobId") || !request["jobId"].is_string())
    return "";
  return request["jobId"].get<std::string>();
}

TEST(JobCrashSafety, SigkillAtRandomMomentsLosesNoHeldResult) {
  EnrolledControlPlane cp;
  JobSigner signer;
  TempDir sockets;
  const std::string state = cp.StateDir();
  const std::string spool = state + "/pending-results";
  StandInHelpers helpers(sockets.path(),
                         {{"exit=0,output=9", "restart-unit.sock"}, {"stall", "reboot-host.sock"}},
                         spool);
  policy::Loaded loaded = policy::Parse(kOpenPolicy);
  ASSERT_FALSE(loaded.error.has_value());
  ScriptedPlatform platform;

  // One round in a child: poll, then a read job, a restart and a reboot
  // whose helper never answers (as when the host goes down).
  auto run_round = [&](int round) {
    std::vector<protocol::Job> jobs = {
        signer.Make("r" + std::to_string(round) + "a", "reboot.checkRequired"),
        signer.Make("r" + std::to_string(round) + "b", "service.restart",
                    R"({"unit":"nginx.service"})"),
        signer.Make("r" + std::to_string(round) + "c", "host.reboot")};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& j : jobs) {
      list.push_back(nlohmann::json::parse(json::WriteCompact(*json::Encode(j))));
    }
    cp.SetScript(nlohmann::json{{"poll_always", list}}.dump());
    const pid_t pid = fork();
    if (pid == 0) {
      auto client = transport::NewClient({cp.URL(), state, cp.CAFile()});
      auto nonces = jobs::LoadNonceStore(state);
      if (!client || !nonces) _exit(3);
      privsep::Client route = helpers.Client();
      PollAndRun(base::Context(), PollInputs{.client = **client,
                                             .state_dir = state,
                                             .host_id = JobSigner::kHostID,
                                             .nonces = *nonces,
                                             .platform = platform,
                                             .elevate = &route,
                                             .clock_offset = absl::ZeroDuration(),
                                             .signers = signer.Trusted(),
                                             .online_key = signer.Online(),
                                             .policy = loaded.policy});
      _exit(0);
    }
    return std::make_pair(pid, jobs);
  };
  auto reboot_called = [&](const std::string& job) {
    for (const auto& r : helpers.Requests()) {
      if (requestedJob(r) == job) return true;
    }
    return false;
  };

  // How long a round takes to reach the reboot call here, to spread the
  // kills over the whole of it.
  absl::Duration reach = absl::ZeroDuration();
  {
    const absl::Time start = absl::Now();
    auto [pid, jobs] = run_round(0);
    const bool reached = WaitFor([&] { return reboot_called(jobs[2].id); },
                                 std::chrono::seconds(60), "the first round's reboot call");
    reach = absl::Now() - start;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!reached) return;
  }

  constexpr int kRounds = 200;
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int64_t> delay_us(0, absl::ToInt64Microseconds(reach * 1.2));
  int held_rounds = 0, reboot_rounds = 0, redelivered = 0;
  for (int round = 1; round <= kRounds; ++round) {
    auto [pid, jobs] = run_round(round);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    const auto before = reportsByJob(cp);
    const auto held = heldResults(spool);
    {
      testsupport::LogCapture logs;
      auto client = transport::NewClient({cp.URL(), state, cp.CAFile()});
      ASSERT_TRUE(client.has_value());
      DeliverPending(base::Context(), **client, state, DeliveryPass::kStartup);
      for (const auto& line : logs.Lines()) {
        ASSERT_NE(line["level"], "WARN") << "round " << round << ": " << line.dump();
        ASSERT_NE(line["level"], "ERROR") << "round " << round << ": " << line.dump();
      }
    }
    const auto after = reportsByJob(cp);
    EXPECT_TRUE(heldResults(spool).empty()) << "round " << round;

    // Every held result reached the control plane as it was held.
    for (const auto& [job, record] : held) {
      ASSERT_TRUE(after.contains(job)) << "round " << round << ": " << job;
      EXPECT_EQ(after.at(job).back(), record) << "round " << round << ": " << job;
      // Held again after the control plane took it: only the moment
      // between its answer and the removal can cause that, and what is
      // sent again is exactly what it took, never an older record.
      if (before.contains(job)) {
        ++redelivered;
        EXPECT_EQ(before.at(job).back(), record) << "round " << round << ": " << job;
      }
    }
    held_rounds += !held.empty();

    // A reboot's helper is never called before its record is on disk, and
    // that record reaches the control plane.
    const std::string reboot = jobs[2].id;
    if (reboot_called(reboot)) {
      ++reboot_rounds;
      for (const auto& r : helpers.Requests()) {
        if (requestedJob(r) == reboot) {
          EXPECT_EQ(r["spooled"], "succeeded") << "round " << round;
        }
      }
      ASSERT_TRUE(after.contains(reboot)) << "round " << round;
      EXPECT_EQ(after.at(reboot).back()["output"], jobs::PreRecordedOutput("host.reboot"));
    }
    // Nothing the control plane has is ever followed by something older:
    // all reports of one job are the same record.
    for (const auto& [job, reports] : after) {
      for (const auto& r : reports) EXPECT_EQ(r, reports.front()) << job;
    }
  }
  std::cout << kRounds << " kills (spread over " << reach * 1.2 << "): " << held_rounds
            << " left results held, " << reboot_rounds << " during the reboot call, " << redelivered
            << " results sent again after the control plane had them\n";
  EXPECT_GT(held_rounds, 0);
  EXPECT_GT(reboot_rounds, 0);
}

}  // namespace
}  // namespace morlend::agent
