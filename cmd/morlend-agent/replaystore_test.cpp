// End to end: the real binary started on a state directory whose replay
// store is larger than the agent reads (as an agent that bounded nothing
// could leave it) stays enrolled, keeps serving the control plane, runs
// read jobs and refuses every privileged job, which it cannot check for
// replays.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/morlend-agent/agent_fixture_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/testsupport/standin.h"
#include "nlohmann/json.hpp"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testsupport::Reply;
using testsupport::Str;
using testsupport::WriteBytes;

class ReplayStoreTest : public testsupport::AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), "[updates]\nallow = \"all\"\n");
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"),
               "ed25519 " + signer_.Trusted().Keys()[0].encoded + " ops-1\n");
  }

  // One heartbeat that hands out the online key, then one poll of `jobs`.
  void ServeJobs(const std::vector<protocol::Job>& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& j : jobs) list.push_back(nlohmann::json::parse(*json::EncodeCompact(j)));
    const std::string online = "ecdsa-p256 " + signer_.Online().Keys()[0].encoded + " cp";
    const std::string heartbeat =
        Reply(nlohmann::json{{"serverTimeOffset", 0}, {"onlineKey", online}}.dump());
    serve(nlohmann::json{{"heartbeat", nlohmann::json::array({nlohmann::json::parse(heartbeat)})},
                         {"polls", nlohmann::json::array({list})},
                         {"results", nlohmann::json::object()}}
              .dump());
  }

  testsupport::JobSigner signer_;
};

TEST_F(ReplayStoreTest, AStoreTooLargeToReadRefusesPrivilegedJobsAndTheAgentStaysEnrolled) {
  // Sparse: larger than the read limit, yet next to nothing on disk.
  const std::string nonces = dir_.File("state/nonces.json");
  WriteBytes(nonces, "{");
  ASSERT_EQ(::truncate(nonces.c_str(), static_cast<off_t>(agent::jobs::kMaxNonceFileBytes) + 1), 0);
  ServeJobs({signer_.Make("update", "packages.applySecurity"),
             signer_.Make("restart", "service.restart", R"({"unit":"nginx.service"})"),
             signer_.Make("readreboot", "reboot.checkRequired")});
  enrol();
  start("--no-startup-jitter");
  ASSERT_TRUE(WaitForLog("job finished", 3, 120));
  ASSERT_TRUE(WaitForRequests("/agent/v1/jobs/", 3));
  EXPECT_EQ(stop().status, 0);

  EXPECT_TRUE(logged("not enrolled; reporting local state only").empty());
  const auto unreadable =
      logged("the replay store cannot be read; every privileged job will be refused");
  ASSERT_EQ(unreadable.size(), 1u);
  std::map<std::string, nlohmann::json> last;
  for (const json::Value& r : requests("/agent/v1/jobs/")) {
    const auto body = nlohmann::json::parse(json::WriteCompact(*testsupport::At(r, "body")));
    last[body["jobId"].get<std::string>()] = body;
  }
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last["readreboot"]["status"], "succeeded");
  for (const char* job : {"update", "restart"}) {
    EXPECT_EQ(last[job]["status"], "failed") << job;
    EXPECT_THAT(last[job]["error"].get<std::string>(),
                StartsWith("the replay store is unusable: agent: " + nonces + " is larger than"))
        << job;
  }
  EXPECT_THAT(Str(unreadable[0], "error"), StartsWith("agent: " + nonces + " is larger than"));
  // Left for the operator, as it was.
  EXPECT_EQ(fs::file_size(nonces), agent::jobs::kMaxNonceFileBytes + 1);
}

}  // namespace
}  // namespace morlend::cmd
