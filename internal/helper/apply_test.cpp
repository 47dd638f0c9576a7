// The update operations against stand-in apt-get and dpkg that record how
// they were called and print recorded output.
#include "internal/helper/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"

namespace morlend::helper {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LockHolder;
using ::testing::Not;
using testing::PackageTools;
using ::testing::StartsWith;

ApplyJob jobFor(std::string intent, bool reboot = false) {
  ApplyJob job;
  job.intent = std::move(intent);
  job.reboot_if_required = reboot;
  job.may_reboot = [] {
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
            "apt-get -q update\n"
            "apt-get --just-print --quiet -o APT::Get::Show-User-Simulation-Note=false "
            "dist-upgrade\n"
            "apt-get " +
                std::string(kAptOptions) +
                " --no-remove install --only-upgrade libssl3 openssl linux-image-amd64\n");
  EXPECT_EQ(tools.env(),
            "DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=l LC_ALL=C.UTF-8 "
            "APT_LISTCHANGES_FRONTEND=none\n");
  EXPECT_THAT(resp.output, HasSubstr(testing::kUpdateOutput));
  EXPECT_THAT(resp.output, HasSubstr(testing::kInstallOutput));
  EXPECT_FALSE(resp.output_truncated);
}

TEST(ApplyTest, AllUpgradesRunTheFullUpgradeWithoutASimulation) {
  PackageTools tools;
  const privsep::Response resp =
      ApplyUpdates(base::Context(), tools.Config(), jobFor("packages.applyAll"));
  EXPECT_EQ(resp.exit_code, 0) << resp.error;
  EXPECT_EQ(tools.record(),
            "dpkg --force-confdef --force-confold --configure -a\n"
            "apt-get -q update\n"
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
       "helper: refreshing the package lists (apt-get update): run: ", "apt-get -q update"},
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
  for (int i = 0; big.size() < 200 * 1024; ++i) {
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

}  // namespace
}  // namespace morlend::helper
