// Units and reboots against a private dbus-daemon with stand-ins for the
// systemd manager and logind, directly and through the server.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/helper/reboot.h"
#include "internal/helper/server.h"
#include "internal/helper/units.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RequestFor;
using testsupport::ServerFixture;
using testsupport::SystemBus;

TEST(UnitsTest, JobsAreQueuedAndTheirResultAwaited) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  struct Case {
    std::string intent;
    std::string unit;
    std::string call;  // what the manager saw
    std::string output;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"service.start", "app.service", "StartUnit app.service replace",
       R"(app.service started (job result "done"))", ""},
      {"service.stop", "app@web.service", "StopUnit app@web.service replace",
       R"(app@web.service stopped (job result "done"))", ""},
      {"service.restart", "fails.service", "RestartUnit fails.service replace", "",
       R"(helper: restarting fails.service: the job finished with result "failed")"},
      {"service.start", "missing.service", "StartUnit missing.service replace", "",
       "helper: starting missing.service: org.freedesktop.systemd1.NoSuchUnit: Unit "
       "missing.service not found."},
  };
  // bus.calls() keeps growing across cases, so each check only asks that this case's call appears
  // somewhere in it, not where.
  for (const Case& c : cases) {
    auto out = ControlUnit(base::Context(), c.intent, c.unit);
    if (c.error.empty()) {
      // The text after << is built only when the assertion fails, so out.error() is read only when
      // out holds an error.
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.output);
    } else {
      ASSERT_FALSE(out.has_value()) << *out;
      EXPECT_EQ(out.error().Message(), c.error);
    }
    // The trailing newline pins the mode as the last word of the recorded line.
    EXPECT_THAT(bus.calls(), HasSubstr(c.call + "\n"));
  }
}

TEST(UnitsTest, EndedContextStopsTheWait) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  base::CancelScope scope = base::WithTimeout(base::Context(), absl::Milliseconds(1));
  // Sleeping 5 ms past a 1 ms timeout means the context has already ended before ControlUnit
  // starts, yet the error still carries the "restarting app.service" prefix.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto out = ControlUnit(scope.context(), "service.restart", "app.service");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Message(), StartsWith("helper: restarting app.service: "));
  EXPECT_THAT(out.error().Message(), HasSubstr("context deadline exceeded"));
}

// A delay of 0 comes back as kMinimumRebootDelay rather than an immediate reboot; 120 is kept as
// it is.
TEST(RebootTest, ScheduledThroughLogindWithTheWallMessage) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  const absl::Time now = absl::FromUnixSeconds(1781000000);
  struct Case {
    int64_t delay;
    absl::Duration expected;
  };
  for (const Case c : {Case{120, absl::Seconds(120)}, Case{0, kMinimumRebootDelay}}) {
    auto at = ScheduleReboot(base::Context(), c.delay, "kernel update: 6.1.115", now);
    ASSERT_TRUE(at.has_value()) << at.error().Message();
    EXPECT_EQ(*at, now + c.expected);
    // The wall message is set on the line directly before ScheduleShutdown, and the time is in
    // Unix microseconds: with a delay of 120, (1781000000 + 120) * 1000000 = 1781000120000000.
    EXPECT_THAT(bus.calls(),
                HasSubstr("SetWallMessage 'kernel update: 6.1.115' True\nScheduleShutdown reboot " +
                          std::to_string(absl::ToUnixMicros(now + c.expected)) + "\n"));
  }
}

TEST(RebootTest, NoLogindIsAFailureThatSaysSo) {
  testsupport::TempDir dir;
  // The socket file "none" is never created, so connecting to the system bus fails.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("none")).c_str(), 1);
  auto at = ScheduleReboot(base::Context(), 60, "", absl::Now());
  // Unset before any assertion, so a failing ASSERT cannot leave the broken address for later
  // tests.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(at.has_value());
  EXPECT_THAT(at.error().Message(), StartsWith("helper: connecting to logind over D-Bus: "));
}

// The whole path: peer, decoding, the policy read afresh, the operation.
TEST(ServedOperationsTest, AllowedJobsReachTheirServiceAndRefusedOnesDoNot) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  struct Case {
    Service service;
    std::string policy;
    privsep::Request req;
    int64_t exit_code;
    std::string call;  // expected among the calls, or absent when refused
  };
  // db.service does not match app-*.service, and reboot = "never" refuses; both are expected to
  // end with exit code 3. The test expects the 00:00-00:00 window to admit the reboot whenever it
  // runs.
  const std::vector<Case> cases = {
      {Service::kRestartUnit, "[services]\nrestartable = [\"app-*.service\"]\n",
       RequestFor("service.restart", R"({"unit":"app-web.service"})"), 0,
       "RestartUnit app-web.service replace"},
      {Service::kRestartUnit, "[services]\nrestartable = [\"app-*.service\"]\n",
       RequestFor("service.restart", R"({"unit":"db.service"})"), 3, "RestartUnit db.service"},
      {Service::kRebootHost, "[updates]\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n",
       RequestFor("host.reboot", R"({"delaySeconds":300,"message":"patch day"})"), 0,
       "SetWallMessage 'patch day' True"},
      {Service::kRebootHost, "[updates]\nreboot = \"never\"\n",
       RequestFor("host.reboot", R"({"delaySeconds":300,"message":"no reboot"})"), 3,
       "SetWallMessage 'no reboot'"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps policy and journal apart, while the bus log is shared, so a
    // refused case's call string must not be one an earlier case produced.
    ServerFixture f;
    f.config().service = c.service;
    f.WritePolicy(c.policy);
    auto resp = f.Invoke(c.req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, c.exit_code) << resp->error;
    if (c.exit_code == 0) {
      EXPECT_THAT(bus.calls(), HasSubstr(c.call));
      EXPECT_THAT(resp->output, Not(IsEmpty()));
    } else {
      EXPECT_THAT(bus.calls(), Not(HasSubstr(c.call)));
    }
  }
}

TEST(ServedOperationsTest, UpgradeWithRebootIfRequiredSchedulesTheFollowUpReboot) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n");
  // The file reboot_marker points at, whose presence makes the upgrade need a reboot.
  f.tools().dir().Write("reboot-required", "");
  // A signed job's issuedAt is cut to the second, so truncating now keeps the request's time and
  // the server's fixed clock equal.
  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  f.config().now = [now] { return now; };
  auto resp = f.Invoke(RequestFor("packages.applyAll", R"({"rebootIfRequired":true})", now));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->exit_code, 0) << resp->error;
  EXPECT_THAT(f.tools().record(), HasSubstr(" dist-upgrade\n"));
  // The follow-up reboot comes 60 s after the fixed now, with this fixed wall message.
  EXPECT_THAT(bus.calls(),
              HasSubstr("SetWallMessage 'rebooting to finish installing updates' True\n"
                        "ScheduleShutdown reboot " +
                        std::to_string(absl::ToUnixMicros(now + absl::Seconds(60))) + "\n"));
  EXPECT_THAT(resp->output, HasSubstr("a reboot is required (/var/run/reboot-required) and is "
                                      "scheduled for "));
}

TEST(ServedOperationsTest, PauseDuringTheUpgradeHoldsTheFollowUpReboot) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n");
  f.tools().dir().Write("reboot-required", "");
  // The owner pauses the host while the upgrade runs.
  const std::string marker = f.config().paused_path;
  std::string script = testsupport::ReadBytes(f.tools().dir().File("bin/apt-get"));
  // Inserted before the step is chosen, the case line matches only the dist-upgrade call, so the
  // pause marker appears after the request was admitted and while the upgrade runs.
  script.insert(script.find("step=configure"),
                "case \" $* \" in *' dist-upgrade '*) : > '" + marker + "';; esac\n");
  f.tools().dir().Write("bin/apt-get", script, std::filesystem::perms(0755));
  auto resp = f.Invoke(RequestFor("packages.applyAll", R"({"rebootIfRequired":true})"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->exit_code, 0) << resp->error;
  // The upgrade itself still succeeds. Only the reboot is withheld, because the pause is checked
  // again before scheduling.
  EXPECT_THAT(resp->output, HasSubstr("but is not scheduled: the host is paused"));
  EXPECT_THAT(bus.calls(), Not(HasSubstr("ScheduleShutdown")));
}

}  // namespace
}  // namespace morlend::helper
