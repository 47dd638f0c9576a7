/*
 * Tests Runner::Run end to end against helper sockets under a temporary directory, plus the free
 * functions StatusForExit, Execute and ClipEcho. Privileged intents go through a privsep::Client
 * built from the helpers. Each test then checks the result status, exit code, error, output and
 * the request the helper received. Read intents run against the fixture's scripted platform with
 * no helper route at all. Pre-recording is observed through the fixture's spooled_ list, and spool
 * failures are forced through spool_error_ or an empty spool. The table tests loop over cases,
 * with a fresh directory, helpers and client per case, so no socket or request log leaks between
 * them.
 */
#include "internal/agent/jobs/execute.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/runner_test.h"
#include "internal/json/writer.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::StandInHelpers;
using testsupport::TempDir;

// The result of a run that must end with one.
protocol::ResultRequest ranTo(const Runner& runner, const protocol::Job& job,
                              const base::Context& ctx = base::Context()) {
  // Run returns nullopt only when the job stays in flight; every test here expects a finished
  // result.
  std::optional<protocol::ResultRequest> res = runner.Run(ctx, job);
  if (!res) {
    // The failure is recorded and an empty result returned, so the caller's checks still run and
    // report which fields differ.
    ADD_FAILURE() << "job " << job.id << " was left in flight";
    return {};
  }
  return *res;
}

// Gives the fixture-based tests their own suite name; signer_, spooled_, spool_error_, platform_
// and MakeRunner come from RunnerFixture.
class RunnerTest : public RunnerFixture {};

TEST(StatusForExit, MapsOnlyZeroThreeAndFour) {
  // 256 and 259 would be 0 and 3 if codes were reduced to their low byte, and -3 would be 3 if the
  // sign were dropped; all three must map to failed, so only the exact values 0, 3 and 4 are
  // special.
  const std::vector<std::pair<int64_t, std::string_view>> cases = {{0, "succeeded"},
                                                                   {3, "refused_by_policy"},
                                                                   {4, "unsupported_intent"},
                                                                   {1, "failed"},
                                                                   {2, "failed"},
                                                                   {5, "failed"},
                                                                   {7, "failed"},
                                                                   {-1, "failed"},
                                                                   {-3, "failed"},
                                                                   {256, "failed"},
                                                                   {259, "failed"}};
  for (const auto& [code, status] : cases) EXPECT_EQ(ToString(StatusForExit(code)), status) << code;
}

// The reply's exit code decides the status; its error text is copied
// whatever the code; its output is cut to the last 65,536 bytes.
TEST_F(RunnerTest, HelperReplyBecomesTheResult) {
  struct Case {
    // The comma-separated behaviour the helper on restart-unit.sock follows: its exit code, error
    // text, output length and whether it flags the output as truncated itself.
    std::string behaviour;
    std::string status;
    int64_t exit_code;
    std::string error;
    // The output length expected in the result after TruncateOutput, not the length the helper
    // wrote.
    size_t output_bytes;
    // The three output cases are 65,536 bytes exactly (kept whole, not truncated), the same length
    // with the helper's own flag (flag kept), and 70,000 bytes (cut to 65,536 and flagged by the
    // agent).
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"exit=0", "succeeded", 0, "", 0, false},
      {"exit=0,error=warnings only", "succeeded", 0, "warnings only", 0, false},
      {"exit=3,error=the helper policy says no", "refused_by_policy", 3,
       "the helper policy says no", 0, false},
      {"exit=4,error=not served here", "unsupported_intent", 4, "not served here", 0, false},
      {"exit=7", "failed", 7, "", 0, false},
      {"exit=7,error=dpkg was interrupted", "failed", 7, "dpkg was interrupted", 0, false},
      {"exit=-1", "failed", -1, "", 0, false},
      {"exit=0,output=65536", "succeeded", 0, "", 65536, false},
      {"exit=0,output=65536,truncated", "succeeded", 0, "", 65536, true},
      {"exit=0,output=70000", "succeeded", 0, "", 65536, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.behaviour);
    // Each case gets its own directory, so the socket, the helper process and its request log
    // start empty.
    TempDir dir;
    StandInHelpers helpers(dir.path(), {{c.behaviour, "restart-unit.sock"}});
    privsep::Client client = helpers.Client();
    const Runner runner = MakeRunner(&client);
    const protocol::Job job =
        signer_.Make("R" + std::to_string(i), "service.restart", R"({"unit":"nginx.service"})");
    const protocol::ResultRequest res = ranTo(runner, job);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.error, c.error);
    EXPECT_EQ(res.output.size(), c.output_bytes);
    EXPECT_EQ(res.output_truncated, c.truncated);
    if (c.output_bytes > 0) {
      // The helper writes "0123456789" over and over, then "END": the
      // kept part is the tail, starting 70,000 - 65,536 bytes in.
      EXPECT_TRUE(res.output.ends_with("END"));
      // The cut drops the first 70,000 - 65,536 = 4,464 bytes, and 4,464 mod 10 is 4, so the kept
      // tail starts with '4'. Output that was not cut starts at the pattern's first digit, '0'.
      EXPECT_EQ(res.output.front(), c.behaviour.find("70000") != std::string::npos ? '4' : '0');
    }
    // A helper's reply completes status, exit code, error and output only; the structured result
    // stays null for privileged jobs.
    EXPECT_TRUE(res.result.is_null());
    EXPECT_LE(res.started_at.instant, res.finished_at.instant);
    EXPECT_TRUE(spooled_.empty()) << "a restart returns; nothing is recorded before it";

    // What the helper was asked: the job id, the catalogue's name, the
    // re-encoded parameters, and the signed start as the job time.
    const auto requests = helpers.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request log holds each request as a JSON string, so it is parsed a second time to
    // compare fields.
    const auto req = nlohmann::json::parse(requests[0]["request"].get<std::string>());
    EXPECT_EQ(req["jobId"], job.id);
    EXPECT_EQ(req["intent"], "service.restart");
    EXPECT_EQ(req["params"], nlohmann::json::parse(R"({"unit":"nginx.service"})"));
    // The job time sent is the job's signed not_before, in RFC 3339 form.
    EXPECT_EQ(req["issuedAt"], job.not_before.RFC3339());
    // The job as it was signed travels with it, for the helper to verify.
    EXPECT_EQ(req["job"], nlohmann::json::parse(*json::EncodeCompact(job)));
    EXPECT_EQ(req["job"]["signature"], job.signature);
    EXPECT_EQ(req["job"]["nonce"], job.nonce);
  }
}

TEST_F(RunnerTest, HelperExchangeFailuresAreFailedJobs) {
  // No socket at all.
  {
    TempDir dir;
    StandInHelpers helpers(dir.path(), {});
    privsep::Client client = helpers.Client();
    const protocol::ResultRequest res =
        ranTo(MakeRunner(&client), signer_.Make("N1", "packages.applySecurity"));
    EXPECT_EQ(res.status, "failed");
    EXPECT_THAT(res.error, StartsWith("privsep: the helper socket could not be reached: "));
    // No reply ever arrived, so the exit code stays at its zero default and does not come from a
    // helper.
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_TRUE(res.output.empty());
  }
  // A helper that reads the request and never answers: the job's context
  // ending closes the connection.
  {
    TempDir dir;
    StandInHelpers helpers(dir.path(), {{"stall", "restart-unit.sock"}});
    privsep::Client client = helpers.Client();
    // The helper reads the request and stalls, so only this one-second deadline ends the call.
    // With the runner MakeRunner builds, the ended call comes back as a failed result rather than
    // nullopt.
    const base::CancelScope cycle = base::WithTimeout(base::Context(), absl::Seconds(1));
    const protocol::ResultRequest res =
        ranTo(MakeRunner(&client),
              signer_.Make("S1", "service.stop", R"({"unit":"nginx.service"})"), cycle.context());
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.error, "privsep: reading the reply: context deadline exceeded");
    // The request did reach the helper before the deadline, so the failure is in reading the
    // reply, not in sending the request.
    EXPECT_EQ(helpers.Requests().size(), 1u);
  }
  // A helper that closes without replying.
  {
    TempDir dir;
    StandInHelpers helpers(dir.path(), {{"close", "restart-unit.sock"}});
    privsep::Client client = helpers.Client();
    const protocol::ResultRequest res =
        ranTo(MakeRunner(&client),
              signer_.Make("C1", "service.start", R"({"unit":"nginx.service"})"), base::Context());
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.error, "privsep: the helper closed the connection without replying");
  }
  // No route to the helpers at all.
  {
    const protocol::ResultRequest res =
        ranTo(MakeRunner(nullptr), signer_.Make("X1", "packages.applySecurity"));
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.error, "this agent has no route to the root helpers");
  }
}

// What may not return is recorded first; what returns is not.
TEST_F(RunnerTest, PreRecordsOnlyWhatMayNotReturn) {
  struct Case {
    std::string intent;
    std::string params;
    std::string socket;
    bool prerecorded;
  };
  // packages.applyAll is pre-recorded only when rebootIfRequired is true. An empty object counts
  // as false, like an explicit false, and host.reboot is pre-recorded whatever its parameters.
  const std::vector<Case> cases = {
      {"host.reboot", "{}", "reboot-host.sock", true},
      {"host.reboot", R"({"delaySeconds":60,"message":"kernel update"})", "reboot-host.sock", true},
      {"packages.applyAll", R"({"rebootIfRequired":true})", "apply-updates.sock", true},
      {"packages.applyAll", R"({"rebootIfRequired":false})", "apply-updates.sock", false},
      {"packages.applyAll", "{}", "apply-updates.sock", false},
      {"packages.applySecurity", "{}", "apply-updates.sock", false},
      {"service.restart", R"({"unit":"nginx.service"})", "restart-unit.sock", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.intent + " " + c.params);
    // spooled_ is shared by the whole fixture, so it is cleared for each case.
    spooled_.clear();
    TempDir dir;
    StandInHelpers helpers(dir.path(), {{"exit=0", c.socket}});
    privsep::Client client = helpers.Client();
    const protocol::Job job = signer_.Make("P" + std::to_string(i), c.intent, c.params);
    const protocol::ResultRequest res = ranTo(MakeRunner(&client), job);
    EXPECT_EQ(res.status, "succeeded") << res.error;
    EXPECT_EQ(helpers.Requests().size(), 1u);
    if (!c.prerecorded) {
      EXPECT_TRUE(spooled_.empty());
      continue;
    }
    ASSERT_EQ(spooled_.size(), 1u);
    const protocol::ResultRequest& pre = spooled_[0];
    EXPECT_EQ(pre.job_id, job.id);
    EXPECT_EQ(pre.status, "succeeded");
    EXPECT_EQ(pre.started_at, res.started_at);
    // The pre-recorded result has a zero duration: it is finished at the moment the operation
    // starts, and it shares that start time with the operation's own result.
    EXPECT_EQ(pre.finished_at, pre.started_at);
    EXPECT_EQ(pre.exit_code, 0);
    // The pre-recorded output is PreRecordedOutput for the intent, with the intent name inserted
    // into fixed text.
    EXPECT_EQ(pre.output,
              "This result was written and fsynced before the operation began, because " +
                  c.intent +
                  " can complete by the host disappearing. If the host came back and the "
                  "operation had failed, a later result replaced this one.");
    EXPECT_FALSE(pre.output_truncated);
    EXPECT_TRUE(pre.error.empty());
    EXPECT_TRUE(pre.result.is_null());
    // The operation's own result is a different record that replaces it.
    EXPECT_TRUE(res.output.empty());
  }
}

TEST_F(RunnerTest, NeverStartsWhatMayNotReturnWithoutItsRecord) {
  TempDir dir;
  StandInHelpers helpers(dir.path(), {{"exit=0", "reboot-host.sock"}});
  privsep::Client client = helpers.Client();

  // Makes the spool return this error. The reboot must then fail with the spool's error wrapped in
  // the refusal text, and the helper must never be asked.
  spool_error_ = "agent: creating /var/lib/morlend/pending-results: no space left on device";
  protocol::ResultRequest res = ranTo(MakeRunner(&client), signer_.Make("B1", "host.reboot"));
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.error,
            "refusing to start an operation that may not return, because its result could not be "
            "recorded first: agent: creating /var/lib/morlend/pending-results: no space left on "
            "device");
  // Exactly one pre-recording was attempted before the refusal; there are no retries.
  EXPECT_EQ(spooled_.size(), 1u);

  Runner no_spool = MakeRunner(&client);
  // With no spool function there is nothing to attempt, and the refusal has its own message.
  no_spool.spool = nullptr;
  res = ranTo(no_spool, signer_.Make("B2", "packages.applyAll", R"({"rebootIfRequired":true})"));
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.error,
            "refusing to start an operation that may not return: this agent has no way to record "
            "a result before it begins");

  // Checked across both refusals: neither operation reached a helper socket.
  EXPECT_TRUE(helpers.Requests().empty()) << "the helper was called without a record";
}

TEST_F(RunnerTest, RefusalIsTheResultAndNothingRuns) {
  TempDir dir;
  StandInHelpers helpers(dir.path(), {{"exit=0", "restart-unit.sock"}});
  privsep::Client client = helpers.Client();
  // The runner's policy refuses ssh.service as a restart target, and the refusal names the unit in
  // its error.
  protocol::Job job = signer_.Make("F1", "service.restart", R"({"unit":"ssh.service"})");
  const protocol::ResultRequest res = ranTo(MakeRunner(&client), job);
  EXPECT_EQ(res.job_id, "F1");
  EXPECT_EQ(res.status, "refused_by_policy");
  EXPECT_THAT(res.error, HasSubstr("ssh.service"));
  // The policy refused before any helper call, so the result carries no exit code, output or
  // structured result.
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_TRUE(res.output.empty());
  EXPECT_TRUE(res.result.is_null());
  EXPECT_LE(res.started_at.instant, res.finished_at.instant);
  EXPECT_TRUE(helpers.Requests().empty());
}

// Builds n upgradable packages where every even index is a security update: for 501 packages that
// is indices 0, 2, …, 500, which is 251 of them.
std::vector<collect::Package> packages(size_t n) {
  std::vector<collect::Package> out;
  for (size_t i = 0; i < n; ++i) {
    collect::Package p;
    p.name = "pkg" + std::to_string(1000 + i);
    p.security = i % 2 == 0;
    out.push_back(p);
  }
  return out;
}

TEST_F(RunnerTest, ReadIntentsRunInTheAgent) {
  // Read intents need no helper route, so a null invoker proves they run in the agent.
  const Runner runner = MakeRunner(nullptr);

  platform_.packages = packages(501);
  protocol::ResultRequest res = ranTo(runner, signer_.Make("L1", "packages.listUpgradable"));
  ASSERT_EQ(res.status, "succeeded") << res.error;
  auto report = nlohmann::json::parse(json::WriteCompact(res.result));
  // The 501 packages are listed only up to 500, while the totals still count all 501 and the
  // report says it was truncated.
  EXPECT_EQ(report["packages"].size(), 500u);
  EXPECT_EQ(report["upgradableTotal"], 501);
  EXPECT_EQ(report["upgradableSecurity"], 251);
  EXPECT_EQ(report["truncated"], true);

  platform_.reboot.report.required = true;
  platform_.reboot.report.reasons = {"linux-image-6.1.0-28-amd64"};
  res = ranTo(runner, signer_.Make("K1", "reboot.checkRequired"));
  ASSERT_EQ(res.status, "succeeded") << res.error;
  report = nlohmann::json::parse(json::WriteCompact(res.result));
  EXPECT_EQ(report["required"], true);
  EXPECT_EQ(report["reasons"], nlohmann::json::parse(R"(["linux-image-6.1.0-28-amd64"])"));

  // A report that came with an error is dropped.
  platform_.reboot.error = base::Error("collect: needrestart: exit status 2");
  res = ranTo(runner, signer_.Make("K2", "reboot.checkRequired"));
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.error, "collect: needrestart: exit status 2");
  EXPECT_TRUE(res.result.is_null());

  platform_.packages = base::Fail("platform: apt-get: exit status 100");
  res = ranTo(runner, signer_.Make("L2", "packages.listUpgradable"));
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.error, "platform: apt-get: exit status 100");
  // Neither read intent, succeeded or failed, wrote anything to the spool.
  EXPECT_TRUE(spooled_.empty());
}

TEST_F(RunnerTest, CancelledReadIntentIsInterrupted) {
  // The platform's call blocks until its context ends. The 200 ms deadline then surfaces as an
  // interrupted job, with the context error appended.
  platform_.wait_for_cancel = true;
  const base::CancelScope cycle = base::WithTimeout(base::Context(), absl::Milliseconds(200));
  const protocol::ResultRequest res =
      ranTo(MakeRunner(nullptr), signer_.Make("I1", "packages.listUpgradable"), cycle.context());
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.error, "the job was interrupted: context deadline exceeded");
}

TEST(Execute, ServicesListIsAnObjectOfServicesAndTruncated) {
  TempDir bus;
  // Starts a private system bus from a Python script and reads the process id it prints. The owner
  // argument ties the bus's lifetime to this test process.
  const int pid = std::atoi(
      testsupport::Sh("/usr/bin/python3 " +
                      testsupport::SourcePath("internal/testsupport/testdata/system_bus.py") + " " +
                      bus.path() + " --lifetime 60 --owner " + std::to_string(::getpid()))
          .c_str());
  ASSERT_GT(pid, 0);
  const std::string address = "unix:path=" + bus.File("bus");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  const intent::Spec spec = *intent::Lookup("services.list");
  testsupport::ScriptedPlatform platform;
  auto value = Execute(base::Context(), spec, intent::Params{}, platform, policy::Default());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::kill(-pid, SIGTERM);
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  const auto got = nlohmann::json::parse(json::WriteCompact(*value));
  // The report has exactly two keys, truncated and services.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["truncated"], false);
  ASSERT_EQ(got["services"].size(), 4u);  // the .mount unit is not asked for
  EXPECT_EQ(got["services"][0]["name"], "apt-daily.timer");
  EXPECT_EQ(got["services"][3]["name"], "ssh.service");
}

TEST(Execute, IntentWithoutExecutor) {
  testsupport::ScriptedPlatform platform;
  // host.reboot is privileged, so Execute has no in-agent executor for it and fails whatever the
  // platform holds.
  const intent::Spec spec = *intent::Lookup("host.reboot");
  auto value = Execute(base::Context(), spec, intent::Params{}, platform, policy::Default());
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().Message(), "agent: host.reboot has no executor");
}

// Server strings quoted back are cut at the bound, never inside a UTF-8
// character, and say how long they were.
TEST(ClipEcho, CutsLongStringsAtACharacterBoundary) {
  const std::string at_bound(kMaxEchoBytes, 'a');
  // "é" is two bytes; one starting at the last kept byte is left out whole.
  const std::string split = std::string(kMaxEchoBytes - 1, 'a') + "\xc3\xa9" + "zz";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"service.restart", "service.restart"},
      {at_bound, at_bound},
      {at_bound + "b", at_bound + "... (257 bytes)"},
      {split, std::string(kMaxEchoBytes - 1, 'a') + "... (259 bytes)"},
      {std::string(size_t{4} << 20, 'x'), std::string(kMaxEchoBytes, 'x') + "... (4194304 bytes)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClipEcho(in), want) << in.size();
}

// An intent name longer than the bound is refused as unknown under its
// clipped form, before anything else is looked at.
TEST_F(RunnerTest, AHugeIntentNameIsRefusedUnderItsClippedForm) {
  // "facts.collect" followed by 1 MiB of spaces, so the name matches no catalogue entry and is far
  // over the echo bound.
  const std::string name = "facts.collect" + std::string(size_t{1} << 20, ' ');
  const protocol::ResultRequest res = ranTo(MakeRunner(nullptr), signer_.Make("J1", name));
  EXPECT_EQ(res.status, "unsupported_intent");
  EXPECT_THAT(res.error, StartsWith(ClipEcho(name) + ": "));
  // The error quotes only the clipped name, so it stays short. Nothing is spooled, because the job
  // is refused before acceptance goes further.
  EXPECT_LT(res.error.size(), 1024u);
  EXPECT_TRUE(spooled_.empty());
}

}  // namespace
}  // namespace morlend::agent::jobs
