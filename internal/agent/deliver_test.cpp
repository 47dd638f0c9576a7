#include "internal/agent/deliver.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/encoding.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/transport/client.h"
#include "internal/base/faults_test.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::EnrolledControlPlane;
using testsupport::HeldResult;
using testsupport::LogCapture;
using testsupport::Names;
using testsupport::WriteBytes;

class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = transport::NewClient({cp_.URL(), cp_.StateDir(), cp_.CAFile()});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }
  void Spool(const protocol::ResultRequest& r) {
    ASSERT_TRUE(jobs::SpoolResult(cp_.StateDir(), r).has_value());
  }
  std::string Dir() const { return cp_.StateDir() + "/pending-results"; }

  EnrolledControlPlane cp_;
  std::unique_ptr<transport::Client> client_;
};

TEST(PermanentlyRefused, OnlyTheStatusesThatCanNeverSucceed) {
  for (int status : {400, 404, 409}) {
    const base::Error err = transport::NewHTTPError(transport::HTTPError{.status = status});
    EXPECT_TRUE(PermanentlyRefused(err)) << status;
    EXPECT_TRUE(PermanentlyRefused(base::Errorf("agent: reporting: %w", err))) << "wrapped";
  }
  for (int status : {300, 401, 403, 408, 410, 429, 500, 502, 503}) {
    EXPECT_FALSE(
        PermanentlyRefused(transport::NewHTTPError(transport::HTTPError{.status = status})))
        << status;
  }
  EXPECT_FALSE(PermanentlyRefused(base::Error("agent: POST /agent/v1/jobs/J1/result: timeout")));
}

// Each record's outcome, in name order, until the first failure that is
// not a refusal for good: that ends the pass and the rest wait. Later
// passes go on from there; a pass over an empty spool says nothing.
TEST_F(DeliverTest, EachRecordHasItsOwnOutcomeUntilTheFirstFailure) {
  for (const char* id : {"A", "B", "C", "D", "E", "F", "G"}) Spool(HeldResult(id));
  Spool(HeldResult("B", "refused_by_policy"));  // replaces the first B
  cp_.SetScript(R"({"results": {"B": [404], "C": [409], "D": [500, 200], "E": [503, 200],
                    "F": ["drop"], "G": [400]}})");
  {
    LogCapture logs;
    EXPECT_EQ(DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup),
              (DeliveryReport{.delivered = 1, .discarded = 2, .kept = 4, .stopped = true}));
    // The lines an operator reads are the contract of this pass.
    EXPECT_THAT(logs.Messages(),
                ElementsAre("INFO delivering job results held from an earlier run",
                            "INFO delivered a held job result",
                            "ERROR a pending job result was refused permanently and "
                            "has been discarded",
                            "INFO delivered a held job result",
                            "ERROR a pending job result was refused permanently and "
                            "has been discarded",
                            "INFO delivered a held job result",
                            "WARN a pending job result could not be delivered; it "
                            "stays on disk"));
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["count"], 7);
    EXPECT_EQ(lines[1]["job"], "A");
    EXPECT_EQ(lines[1]["status"], "succeeded");
    EXPECT_EQ(lines[2]["job"], "B");
    EXPECT_EQ(lines[2]["status"], "refused_by_policy");
    EXPECT_EQ(lines[2]["error"], "control plane returned 404 (scripted): scripted reply");
    EXPECT_EQ(lines[3]["job"], "B");
    EXPECT_EQ(lines[6]["job"], "D");
    EXPECT_EQ(lines[6]["error"], "control plane returned 500 (scripted): scripted reply");
    EXPECT_EQ(lines[6]["waiting"], 4);
  }
  EXPECT_THAT(Names(Dir()), ElementsAre("D.json", "E.json", "F.json", "G.json"));
  auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 4u) << "nothing after D was sent";
  EXPECT_EQ(reports[1]["jobId"], "B");
  EXPECT_EQ(reports[1]["status"], "refused_by_policy");

  // D is taken now; E fails, and ends this pass too.
  {
    LogCapture logs;
    EXPECT_EQ(
        DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kAfterHeartbeat),
        (DeliveryReport{.delivered = 1, .kept = 3, .stopped = true}));
    EXPECT_EQ(logs.Lines()[0]["msg"], "delivering job results held from an earlier attempt");
    EXPECT_EQ(logs.Lines()[0]["count"], 4);
  }
  EXPECT_THAT(Names(Dir()), ElementsAre("E.json", "F.json", "G.json"));

  // E is taken; F's connection is cut (a transport failure ends the pass
  // as a 5xx does).
  EXPECT_EQ(
      DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kAfterHeartbeat),
      (DeliveryReport{.delivered = 1, .kept = 2, .stopped = true}));
  EXPECT_THAT(Names(Dir()), ElementsAre("F.json", "G.json"));

  cp_.SetScript(R"({"results": {"G": [400]}})");
  EXPECT_EQ(
      DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kAfterHeartbeat),
      (DeliveryReport{.delivered = 1, .discarded = 1}));
  EXPECT_THAT(Names(Dir()), IsEmpty());
  {
    LogCapture logs;
    EXPECT_EQ(DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup),
              DeliveryReport{});
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
}

// A control plane that fails every report hears one request per pass, not
// one per held result: the first failure ends the pass.
// A job still in flight has no result yet: what the spool holds for it
// (a reboot's pre-recorded "succeeded") waits for the job's resolution and
// is never sent; the others go out around it.
TEST_F(DeliverTest, AResultWhoseJobIsInFlightStaysHeld) {
  Spool(HeldResult("A1"));
  Spool(HeldResult("B1"));
  const jobs::InFlightStore in_flight(cp_.StateDir(), "boot-1");
  jobs::InFlightRecord record;
  record.job_id = "A1";
  record.taken_at = *base::ParseRFC3339("2026-12-15T12:00:00Z");
  record.boot_id = "boot-1";
  record.accepted = true;
  ASSERT_TRUE(in_flight.Write(record).has_value());

  const DeliveryReport report =
      DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup);
  EXPECT_EQ(report, (DeliveryReport{.delivered = 1, .kept = 1}));
  std::vector<std::string> reported;
  for (const auto& r : cp_.Reports()) reported.push_back(r.value("jobId", ""));
  EXPECT_THAT(reported, ElementsAre("B1"));
  EXPECT_THAT(Names(Dir()), ElementsAre("A1.json"));
}

TEST_F(DeliverTest, AFailingControlPlaneGetsOneRequestAPass) {
  constexpr int kHeld = 20;
  for (const nlohmann::json& failure :
       {nlohmann::json(503), nlohmann::json(500), nlohmann::json("drop")}) {
    nlohmann::json results = nlohmann::json::object();
    for (int i = 0; i < kHeld; ++i) {
      const std::string id = "R" + std::to_string(100 + i);
      Spool(HeldResult(id));
      results[id] = {failure};
    }
    cp_.SetScript(nlohmann::json{{"results", results}}.dump());
    const size_t before = cp_.Reports().size();
    LogCapture logs;
    EXPECT_EQ(DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup),
              (DeliveryReport{.kept = kHeld, .stopped = true}))
        << failure;
    const auto reports = cp_.Reports();
    // A dropped connection may be retried once on a fresh one.
    ASSERT_GE(reports.size() - before, 1u) << failure;
    ASSERT_LE(reports.size() - before, failure.is_string() ? 2u : 1u) << failure;
    for (size_t i = before; i < reports.size(); ++i) EXPECT_EQ(reports[i]["jobId"], "R100");
    EXPECT_EQ(Names(Dir()).size(), size_t{kHeld}) << failure;
    ASSERT_EQ(logs.Lines().size(), 2u);
    EXPECT_EQ(logs.Lines()[1]["waiting"], kHeld);
    fs::remove_all(Dir());
  }
}

// Records are read one at a time, each when its turn comes: a file the
// control plane's answer to the first report rewrites is sent as it is
// then, not as it was when the pass began.
TEST_F(DeliverTest, ReadsEachRecordOnlyWhenItsTurnComes) {
  Spool(HeldResult("A"));
  Spool(HeldResult("B"));
  cp_.SetScript(nlohmann::json{
      {"on_report", {{"A", {{Dir() + "/B.json", *jobs::JsonRecord(HeldResult("B", "failed"))}}}}}}
                    .dump());
  DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup);
  const auto reports = cp_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["jobId"], "A");
  EXPECT_EQ(reports[1]["jobId"], "B");
  EXPECT_EQ(reports[1]["status"], "failed") << "B was read before A was delivered";
  EXPECT_THAT(Names(Dir()), IsEmpty());
}

// Stopping during delivery leaves what was not yet taken on disk.
TEST_F(DeliverTest, StopLeavesTheRestSpooled) {
  for (const char* id : {"A", "B", "C"}) Spool(HeldResult(id));
  cp_.SetScript(R"({"results": {"B": ["stall"]}})");
  {
    const base::CancelScope ctx = base::WithTimeout(base::Context(), absl::Seconds(2));
    EXPECT_EQ(DeliverPending(ctx.context(), *client_, cp_.StateDir(), DeliveryPass::kStartup),
              (DeliveryReport{.delivered = 1, .kept = 2, .stopped = true}));
  }
  EXPECT_THAT(Names(Dir()), ElementsAre("B.json", "C.json"));
  EXPECT_EQ(cp_.Reports().size(), 2u) << "C was sent after the stop";
}

// A thousand results (a full spool) among files that are not results:
// every result is delivered, and only delivered results and undecodable
// files go.
TEST_F(DeliverTest, AThousandResultsAmongJunk) {
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) Spool(HeldResult("J" + std::to_string(i)));
  fs::create_directory(Dir() + "/sub.json");
  WriteBytes(Dir() + "/sub.json/J1.json", *jobs::JsonRecord(HeldResult("J1")));
  WriteBytes(Dir() + "/README", "operator notes");
  WriteBytes(Dir() + "/torn.json", R"({"jobId":"torn","sta)");
  WriteBytes(Dir() + "/a.b.json", *jobs::JsonRecord(HeldResult("a.b")));
  fs::create_symlink(Dir() + "/missing", Dir() + "/dangling.json");

  LogCapture logs;
  const absl::Time start = absl::Now();
  const DeliveryReport report =
      DeliverPending(base::Context(), *client_, cp_.StateDir(), DeliveryPass::kStartup);
  std::cout << "delivered " << kCount << " spooled results in " << (absl::Now() - start) << "\n";

  const std::vector<std::string> want = {"README", "a.b.json", "dangling.json", "sub.json"};
  EXPECT_EQ(Names(Dir()), want);
  EXPECT_THAT(Names(Dir() + "/sub.json"), ElementsAre("J1.json"));
  // The torn file is discarded undelivered; the dangling link cannot be
  // read and stays.
  EXPECT_EQ(report, (DeliveryReport{.delivered = kCount, .discarded = 1, .kept = 1}));
  EXPECT_EQ(cp_.Reports().size(), size_t{kCount}) << "a.b is not a job id, so not a result";
}

// Removal and directory-sync failures, forced in a child: the result was
// taken, so each is logged, and the rest of the pass goes on.
TEST_F(DeliverTest, RemovalAndSyncFaultsAreLogged) {
  struct Case {
    std::vector<int> calls;
    std::vector<std::string> messages;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{__NR_unlink, __NR_unlinkat},
       {"INFO delivering job results held from an earlier run",
        "WARN delivered a result but could not remove its spool file",
        "WARN delivered a result but could not remove its spool file"},
       {"A.json", "B.json"}},
      {{__NR_fsync},
       {"INFO delivering job results held from an earlier run",
        "WARN could not sync the spool directory after a delivery",
        "INFO delivered a held job result",
        "WARN could not sync the spool directory after a delivery",
        "INFO delivered a held job result"},
       {}},
  };
  for (const Case& c : cases) {
    for (const char* id : {"A", "B"}) Spool(HeldResult(id));
    LogCapture logs;
    const std::string out = testsupport::WithFailingSyscalls(c.calls, EIO, [&] {
      auto client = transport::NewClient({cp_.URL(), cp_.StateDir(), cp_.CAFile()});
      if (!client) return client.error().Message();
      DeliverPending(base::Context(), **client, cp_.StateDir(), DeliveryPass::kStartup);
      return std::string("done");
    });
    EXPECT_EQ(out, "done");
    EXPECT_EQ(logs.Messages(), c.messages);
    const auto lines = logs.Lines();
    if (lines.size() > 1 && lines[1].contains("path")) {
      EXPECT_EQ(lines[1]["path"], Dir() + "/A.json");
      EXPECT_EQ(lines[1]["error"], "remove " + Dir() + "/A.json: input/output error");
    }
    EXPECT_EQ(Names(Dir()), c.left);
    for (const std::string& name : c.left) fs::remove(Dir() + "/" + name);
  }
}

}  // namespace
}  // namespace morlend::agent
