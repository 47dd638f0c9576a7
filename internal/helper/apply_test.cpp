// The update operations against stand-in apt-get and dpkg that record how
// they were called and print recorded output.
#include "internal/helper/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/reader.h"
#include "internal/testsupport/wait.h"

namespace morlend::helper {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::LockHolder;
using testsupport::PackageTools;
using testsupport::RequestFor;
using testsupport::ServerFixture;

ApplyJob jobFor(std::string intent, bool reboot = false) {
  ApplyJob job;
  job.intent = std::move(intent);
  job.reboot_if_required = reboot;
  job.may_apply = [] { return policy::Decision{policy::DecisionCode::kAllowed, "allowed"}; };
  job.may_reboot = [](absl::Time, int64_t) {
    return policy::Decision{policy::DecisionCode::kRebootNotAllowed, "updates.reboot is \"never\""};
  };
  job.now = [] { return absl::Now(); };
  return job;
}

constexpr char kAptOptions[] =
    "-q -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold -o "
    "DPkg::Lock::Timeout=1";

TEST(ApplyTest, SecurityUpgradesNameExactlyTheSecurityPackages) {
  PackageTools tools;
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applySecurity"));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_THAT(resp.error, IsEmpty());
  // dpkg first, then the lists, then the same simulation the facts use, then
  // the security upgrades of installed packages alone: not tzdata (a regular
  // update), not the new kernel (its metapackage brings it in).
  EXPECT_EQ(tools.record(),
            "dpkg --force-confdef --force-confold --configure -a\n"
            "apt-get -q --error-on=any update\n"
            "apt-get --just-print --quiet -o APT::Get::Show-User-Simulation-Note=false "
            "dist-upgrade\n"
            "apt-get " +
                std::string(kAptOptions) +
                " --no-remove install --only-upgrade libssl3 openssl linux-image-amd64\n");
  EXPECT_EQ(tools.env(),
            "DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=l LC_ALL=C.UTF-8 "
            "APT_LISTCHANGES_FRONTEND=none\n");
  EXPECT_THAT(resp.output, HasSubstr(testsupport::kUpdateOutput));
  EXPECT_THAT(resp.output, HasSubstr(testsupport::kInstallOutput));
  EXPECT_FALSE(resp.output_truncated);
}

TEST(ApplyTest, AllUpgradesRunTheFullUpgradeWithoutASimulation) {
  PackageTools tools;
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applyAll"));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_EQ(tools.record(),
            "dpkg --force-confdef --force-confold --configure -a\n"
            "apt-get -q --error-on=any update\n"
            "apt-get " +
                std::string(kAptOptions) + " dist-upgrade\n");
}

TEST(ApplyTest, NoSecurityUpgradesInstallsNothing) {
  PackageTools tools;
  tools.dir().Write("simulation",
                    "Inst tzdata [2024a-0+deb12u1] (2024b-0+deb12u1 Debian:12.8/stable-updates "
                    "[all])\n");
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applySecurity"));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_THAT(tools.record(), Not(HasSubstr(" install")));
  EXPECT_THAT(resp.output, EndsWith("no security upgrades are pending\n"));
}

TEST(ApplyTest, AFailureNamesItsStepAndStopsThere) {
  struct Case {
    std::string intent;
    std::string step;  // the stand-in step that fails
    std::string error;
    std::string last_call;
  };
  const std::vector<Case> cases = {
      {"packages.applySecurity", "configure",
       "helper: finishing an interrupted dpkg run (dpkg --configure -a): run: ", "dpkg "},
      {"packages.applySecurity", "update",
       "helper: refreshing the package lists (apt-get update): run: ",
       "apt-get -q --error-on=any update"},
      {"packages.applySecurity", "install",
       "helper: installing the security upgrades (apt-get install): run: ", "apt-get -q -y"},
      {"packages.applyAll", "dist-upgrade",
       "helper: upgrading all packages (apt-get dist-upgrade): run: ", "apt-get -q -y"},
  };
  for (const Case& c : cases) {
    PackageTools tools;
    tools.FailStep(c.step, "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
    const privsep::Response resp = ApplyUpdates(base::Context(), tools.Config(), jobFor(c.intent));
    EXPECT_EQ(resp.exit_code, 1) << c.step;
    EXPECT_THAT(resp.error, StartsWith(c.error)) << c.step;
    EXPECT_THAT(resp.error, EndsWith("exit status 100")) << c.step;
    EXPECT_THAT(resp.output, HasSubstr("E: Sub-process /usr/bin/dpkg returned an error code (1)"))
        << c.step;
    // Nothing after the failing step ran.
    const std::string record = tools.record();
    const size_t last_line = record.rfind('\n', record.size() - 2);
    EXPECT_THAT(record.substr(last_line == std::string::npos ? 0 : last_line + 1),
                StartsWith(c.last_call))
        << record;
  }
}

TEST(ApplyTest, UnknownDistributionChangesNothing) {
  PackageTools tools;
  tools.dir().Write("os-release", "ID=fedora\nPRETTY_NAME=\"Fedora Linux 40\"\n");
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applySecurity"));
  EXPECT_EQ(resp.exit_code, 1);
  EXPECT_THAT(resp.error, StartsWith("helper: identifying the distribution: "));
  EXPECT_THAT(tools.record(), IsEmpty());
}

TEST(ApplyTest, HeldLockIsWaitedForAndThenGivesUp) {
  PackageTools tools;
  LockHolder lock(tools.Config().dpkg_lock);
  ASSERT_TRUE(lock.held());
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applyAll"));
  EXPECT_EQ(resp.exit_code, 1);
  EXPECT_EQ(resp.error, "helper: waiting for the dpkg lock: " + tools.Config().dpkg_lock +
                            " is still held after 1s");
  EXPECT_THAT(tools.record(), IsEmpty());
}

TEST(ApplyTest, LockReleasedWithinTheWaitLetsTheRunGoOn) {
  PackageTools tools;
  ApplyConfig config = tools.Config();
  config.lock_wait = absl::Seconds(30);
  LockHolder lock(config.dpkg_lock);
  ASSERT_TRUE(lock.held());
  privsep::Response resp;
  std::thread run(
      [&] { resp = ApplyUpdates(base::Context(), config, jobFor("packages.applyAll")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string while_held = tools.record();
  lock.Release();
  run.join();
  EXPECT_THAT(while_held, IsEmpty());
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_THAT(tools.record(), StartsWith("dpkg --force-confdef --force-confold --configure -a\n"));
}

TEST(ApplyTest, OutputKeepsTheLast64KiB) {
  PackageTools tools;
  std::string big;
  for (int i = 0; big.size() < size_t{200} * 1024; ++i) {
    big += "Unpacking libexample" + std::to_string(i) + " (1.0-1) over (0.9-1) ...\n";
  }
  big += "Setting up the last package ...\n";
  tools.dir().Write("output.dist-upgrade", big);
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applyAll"));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_TRUE(resp.output_truncated);
  EXPECT_EQ(resp.output.size(), kMaxOutputBytes);
  EXPECT_THAT(resp.output, EndsWith("Setting up the last package ...\n"));
}

TEST(ApplyTest, FollowUpRebootThatThePolicyRefusesIsNotScheduled) {
  PackageTools tools;
  tools.dir().Write("reboot-required", "*** System restart required ***\n");
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applyAll", true));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_THAT(resp.output, HasSubstr("a reboot is required (/var/run/reboot-required) but is not "
                                     "scheduled: updates.reboot is \"never\""));
}

// What the stand-ins record for the steps before the install.
constexpr char kConfigureCall[] = "dpkg --force-confdef --force-confold --configure -a\n";
constexpr char kUpdateCall[] = "apt-get -q --error-on=any update\n";
constexpr char kSimulationCall[] =
    "apt-get --just-print --quiet -o APT::Get::Show-User-Simulation-Note=false dist-upgrade\n";

// A member of the one audit line of the fixture's server; "(absent)" when
// it has none.
std::string auditField(const ServerFixture& f, const std::string& key) {
  auto line = json::Parse(f.audit());
  EXPECT_TRUE(line.has_value()) << f.audit();
  const json::Value* member = line ? line->Find(key) : nullptr;
  return member != nullptr ? member->text() : "(absent)";
}

// A request served in a thread of its own, so the test can act while the
// server works. WaitAsked returns once the server has made the request's
// decision, having read the policy and pause marker for it.
class ServedInBackground {
 public:
  ServedInBackground(ServerFixture& f, privsep::Request req) : fixture_(f) {
    // The decision is made once the job is recorded as started: the
    // journal records only a job the policy admitted.
    record_ = f.JobRecordPath(req.job_id);
    if (testsupport::Destructive(req.intent)) req = f.owner().Sign(std::move(req));
    thread_ = std::thread([this, req = std::move(req)] {
      fixture_.ServePair([&](int fd) {
        privsep::Client client([fd](const base::Context&, const std::string&) {
          return base::Result<base::UniqueFd>(base::UniqueFd(::dup(fd)));
        });
        reply_ = client.InvokeOn(base::Context(), "pair", req);
      });
    });
  }
  ~ServedInBackground() {
    if (thread_.joinable()) thread_.join();
  }
  ServedInBackground(const ServedInBackground&) = delete;
  ServedInBackground& operator=(const ServedInBackground&) = delete;

  // Waits (at most 20 s, failing the test when it gives up) until the
  // server has made the request's decision.
  [[nodiscard]] bool WaitAsked() const {
    return testsupport::WaitFor(
        [&] { return std::filesystem::exists(record_); }, std::chrono::seconds(20),
        "the request's decision (" + record_ + ")", [&] { return fixture_.Progress(); });
  }
  base::Result<privsep::Response> Reply() {
    thread_.join();
    return reply_;
  }

 private:
  ServerFixture& fixture_;
  std::string record_;
  base::Result<privsep::Response> reply_ = base::Fail("not run");
  std::thread thread_;
};

// The owner pauses the host or narrows the policy after the request was
// allowed: while the helper waits for the dpkg lock, or while a step runs.
// The next step is refused with the reason as it stands then, nothing after
// it runs, and the reply keeps what did run.
TEST(ApplyServedTest, OwnersWordIsAskedAgainBeforeEveryStep) {
  struct Case {
    std::string label;
    std::string intent;
    std::string during;  // "lock" (the first lock wait) or the stand-in step
    std::string policy;  // the policy then; empty: the pause marker appears
    std::string error;
    std::string record;
  };
  const std::string paused = "the host is paused; /etc/morlend/paused exists";
  const std::vector<Case> cases = {
      {"pause in the lock wait", "packages.applySecurity", "lock", "",
       paused + " (before finishing an interrupted dpkg run)", ""},
      {"policy in the lock wait", "packages.applySecurity", "lock", "[updates]\nallow = \"none\"\n",
       R"(packages.applySecurity needs updates.allow >= "security", this host allows "none")"
       " (before finishing an interrupted dpkg run)",
       ""},
      {"pause while configuring", "packages.applyAll", "configure", "",
       paused + " (before refreshing the package lists)", kConfigureCall},
      {"pause while refreshing", "packages.applySecurity", "update", "",
       paused + " (before installing the security upgrades)",
       std::string(kConfigureCall) + kUpdateCall + kSimulationCall},
      {"policy while refreshing", "packages.applyAll", "update",
       "[updates]\nallow = \"security\"\n",
       R"(packages.applyAll needs updates.allow >= "all", this host allows "security")"
       " (before upgrading all packages)",
       std::string(kConfigureCall) + kUpdateCall},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    base::Result<privsep::Response> resp = base::Fail("not run");
    if (c.during == "lock") {
      f.config().apply.lock_wait = absl::Seconds(60);
      LockHolder lock(f.config().apply.dpkg_lock);
      ASSERT_TRUE(lock.held());
      ServedInBackground run(f, RequestFor(c.intent, "{}"));
      ASSERT_TRUE(run.WaitAsked()) << c.label;
      if (c.policy.empty()) {
        f.dir().Write("paused", "");
      } else {
        f.WritePolicy(c.policy);
      }
      lock.Release();
      resp = run.Reply();
    } else {
      f.dir().Write("policy.next", c.policy);
      f.tools().Hook(c.during, c.policy.empty() ? ": > '" + f.config().paused_path + "'\n"
                                                : "cp '" + f.dir().File("policy.next") + "' '" +
                                                      f.config().policy_path + "'\n");
      resp = f.Invoke(RequestFor(c.intent, "{}"));
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kRefusedByPolicy) << c.label;
    EXPECT_EQ(resp->error, c.error) << c.label;
    if (c.during == "update") {
      EXPECT_THAT(resp->output, HasSubstr(testsupport::kUpdateOutput)) << c.label;
    }
    EXPECT_EQ(f.tools().record(), c.record) << c.label;
    EXPECT_EQ(auditField(f, "outcome"), "refused_by_policy") << c.label;
    EXPECT_EQ(auditField(f, "error"), c.error) << c.label;
  }
}

// A stop of the helper lets the tool under way finish and starts nothing
// after it; a wait for the dpkg lock ends at once.
TEST(ApplyServedTest, StopLetsTheStepUnderWayFinishAndStartsNoOther) {
  struct Case {
    std::string intent;
    std::string during;  // "lock" or the stand-in step the stop comes in
    std::string error;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"packages.applyAll", "lock", "helper: stopped before finishing an interrupted dpkg run", ""},
      {"packages.applyAll", "configure", "helper: stopped before refreshing the package lists",
       kConfigureCall},
      {"packages.applySecurity", "update", "helper: stopped before listing the security upgrades",
       std::string(kConfigureCall) + kUpdateCall},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    // Long enough that a wait that does not end at the stop fails the test
    // by its time limit.
    f.config().apply.lock_wait = absl::Minutes(10);
    const PackageTools& t = f.tools();
    LockHolder lock(f.config().apply.dpkg_lock);
    ASSERT_TRUE(lock.held());
    if (c.during != "lock") {
      lock.Release();
      // The step announces its start, waits for the stop, and only then
      // finishes.
      t.HoldStep(c.during, absl::Milliseconds(300));
    }
    // In the lock wait, the stop comes once the job is admitted and recorded.
    const privsep::Request req = RequestFor(c.intent, "{}");
    const auto stopped = f.StopDuringStep(
        req, c.during == "lock" ? f.JobRecordPath(req.job_id) : t.Marker("started"),
        t.Marker("release"));
    ASSERT_TRUE(stopped.started) << c.during;
    auto resp = privsep::DecodeResponse(stopped.reply);
    ASSERT_TRUE(resp.has_value()) << stopped.reply;
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kFailed) << c.during;
    EXPECT_EQ(resp->error, c.error) << c.during;
    EXPECT_EQ(f.tools().record(), c.record) << c.during;
    EXPECT_EQ(std::filesystem::exists(t.Marker("finished")), c.during != "lock") << c.during;
    EXPECT_EQ(auditField(f, "outcome"), "failed") << c.during;
    EXPECT_EQ(auditField(f, "error"), c.error) << c.during;
  }
}

// A refresh that could not fetch every index fails, and nothing is
// installed from the lists it left behind.
TEST(ApplyServedTest, ListRefreshThatMissesAnIndexFailsAndInstallsNothing) {
  for (const std::string intent : {"packages.applySecurity", "packages.applyAll"}) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    f.tools().FailIndex();
    auto resp = f.Invoke(RequestFor(intent, "{}"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kFailed) << intent;
    EXPECT_EQ(resp->error, "helper: refreshing the package lists (apt-get update): run: " +
                               f.config().apply.host.apt_get + ": exit status 100")
        << intent;
    EXPECT_THAT(resp->output, HasSubstr("E: Some index files failed to download.")) << intent;
    EXPECT_THAT(resp->output, HasSubstr("Temporary failure resolving 'deb.debian.org'")) << intent;
    EXPECT_EQ(f.tools().record(), std::string(kConfigureCall) + kUpdateCall) << intent;
  }
}

}  // namespace
}  // namespace morlend::helper
