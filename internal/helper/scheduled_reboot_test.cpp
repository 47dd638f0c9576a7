// When the helper schedules a reboot with the stand-in logind: only for a
// moment the owner's maintenance window contains, and not once it has been
// told to stop.
#include <filesystem>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/helper/server.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::RequestFor;
using testsupport::ServerFixture;
using testsupport::SystemBus;

// 2026-12-17 is a Thursday.
absl::Time utc(int hour, int minute, int second = 0) {
  // Builds an instant on one fixed day in UTC, so every case below can be stated as hours and
  // minutes against its window.
  return absl::FromCivil(absl::CivilSecond(2026, 12, 17, hour, minute, second),
                         absl::UTCTimeZone());
}

// Builds a policy text with an [updates] table that allows all updates and limits reboots to
// `window` in `zone`.
std::string windowPolicy(const std::string& window, const std::string& zone) {
  return "[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = \"" + window +
         "\"\ntimezone = \"" + zone + "\"\n";
}

// The calls the stand-ins received since `before` was read.
std::string newCalls(const SystemBus& bus, const std::string& before) {
  // This works because the bus's call log only grows: the calls since the snapshot are its suffix
  // past the length of `before`.
  return bus.calls().substr(before.size());
}

// The exact line the bus's logind logs for a reboot at `at`, given in Unix microseconds.
std::string scheduleCall(absl::Time at) {
  return "ScheduleShutdown reboot " + std::to_string(absl::ToUnixMicros(at)) + "\n";
}

// host.reboot is held against the moment the reboot would happen, its delay
// (at least 5 s) after now.
TEST(ScheduledRebootTest, HostRebootLandsInsideTheWindowOrIsRefused) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  struct Case {
    std::string label;
    std::string window;
    std::string zone;
    absl::Time now;
    int64_t delay_seconds;
    std::string refusal;  // empty: scheduled for now + the delay
    absl::Duration scheduled_after;
  };
  // Worked cases for the 16:00-17:00 window. At 16:58 a one-hour delay lands at 17:58 and is
  // refused, while a 60 s delay lands at 16:59 and passes. At 16:59:50 a zero delay becomes 5 s
  // and lands inside at 16:59:55; at 16:59:56 it lands at 17:00:01, outside. A landing exactly at
  // 17:00:00 is refused, so the window's end is excluded.
  const std::vector<Case> cases = {
      {"closes in two minutes",
       "16:00-17:00",
       "UTC",
       utc(16, 58),
       3600,
       R"(the reboot at 2026-12-17T17:58:00Z (delay 1h0m0s) would fall outside the maintenance )"
       R"(window "16:00-17:00" (UTC))",
       {}},
      {"inside", "16:00-17:00", "UTC", utc(16, 58), 60, "", absl::Seconds(60)},
      {"no delay is the shortest delay", "16:00-17:00", "UTC", utc(16, 59, 50), 0, "",
       absl::Seconds(5)},
      {"shortest delay past the end",
       "16:00-17:00",
       "UTC",
       utc(16, 59, 56),
       0,
       R"(the reboot at 2026-12-17T17:00:01Z (delay 5s) would fall outside the maintenance )"
       R"(window "16:00-17:00" (UTC))",
       {}},
      {"at the end",
       "16:00-17:00",
       "UTC",
       utc(16, 58),
       120,
       R"(the reboot at 2026-12-17T17:00:00Z (delay 2m0s) would fall outside the maintenance )"
       R"(window "16:00-17:00" (UTC))",
       {}},
      {"zone",
       "thu 17:00-18:00",
       "Europe/Berlin",
       utc(16, 30),
       1800,
       R"(the reboot at 2026-12-17T17:00:00Z (delay 30m0s) would fall outside the maintenance )"
       R"(window "thu 17:00-18:00" (Europe/Berlin))",
       {}},
      {"past midnight", "thu 22:00-02:00", "UTC", utc(23, 30), 3600, "", absl::Hours(1)},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, but the bus is shared, which is why calls are compared from
    // a snapshot.
    ServerFixture f;
    f.config().service = Service::kRebootHost;
    // The server's clock is pinned to the case's instant so that the window check is
    // deterministic.
    f.config().now = [now = c.now] { return now; };
    f.WritePolicy(windowPolicy(c.window, c.zone));
    const std::string before = bus.calls();
    auto resp = f.Invoke(RequestFor(
        "host.reboot", R"({"delaySeconds":)" + std::to_string(c.delay_seconds) + "}", c.now));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    if (c.refusal.empty()) {
      EXPECT_EQ(resp->exit_code, privsep::ExitCode::kSucceeded) << c.label << ": " << resp->error;
      EXPECT_THAT(newCalls(bus, before), HasSubstr(scheduleCall(c.now + c.scheduled_after)))
          << c.label;
    } else {
      EXPECT_EQ(resp->exit_code, privsep::ExitCode::kRefusedByPolicy) << c.label;
      EXPECT_EQ(resp->error, c.refusal) << c.label;
      // A refusal must put no call at all on the bus and must appear in the audit as
      // refused_by_policy.
      EXPECT_THAT(newCalls(bus, before), IsEmpty()) << c.label;
      EXPECT_THAT(f.audit(), HasSubstr(R"("outcome":"refused_by_policy")")) << c.label;
    }
  }
}

// The reboot 60 s after an upgrade is held the same way; the upgrade itself
// is not.
TEST(ScheduledRebootTest, FollowUpRebootOutsideTheWindowIsNotScheduled) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  struct Case {
    absl::Time now;
    std::string line;  // in the output
    bool scheduled;
  };
  // At 16:59:30 the 60 s follow-up reboot would land at 17:00:30, past the window. At 16:58:59 it
  // lands at 16:59:59, inside.
  const std::vector<Case> cases = {
      {utc(16, 59, 30),
       "a reboot is required (/var/run/reboot-required) but is not scheduled: the reboot at "
       "2026-12-17T17:00:30Z (delay 1m0s) would fall outside the maintenance window "
       "\"16:00-17:00\" (UTC)\n",
       false},
      {utc(16, 58, 59),
       "a reboot is required (/var/run/reboot-required) and is scheduled for "
       "2026-12-17T16:59:59Z\n",
       true},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.config().now = [now = c.now] { return now; };
    f.WritePolicy(windowPolicy("16:00-17:00", "UTC"));
    // An empty reboot-required file is what makes the run report that a reboot is required.
    f.tools().dir().Write("reboot-required", "");
    const std::string before = bus.calls();
    auto resp = f.Invoke(RequestFor("packages.applyAll", R"({"rebootIfRequired":true})", c.now));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kSucceeded) << resp->error;
    // dist-upgrade runs in both cases; only the reboot depends on the window.
    EXPECT_THAT(f.tools().record(), HasSubstr(" dist-upgrade\n"));
    EXPECT_THAT(resp->output, HasSubstr(c.line));
    if (c.scheduled) {
      EXPECT_THAT(newCalls(bus, before), HasSubstr(scheduleCall(c.now + absl::Seconds(60))));
    } else {
      EXPECT_THAT(newCalls(bus, before), IsEmpty());
    }
  }
}

// A stop during the upgrade lets it finish but schedules no reboot after it.
TEST(ScheduledRebootTest, StopDuringTheUpgradeSchedulesNoReboot) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n");
  f.tools().dir().Write("reboot-required", "");
  const testsupport::TempDir& d = f.tools().dir();
  // The hooked dist-upgrade first creates the "started" file, then blocks until "stopped" exists,
  // so the stop arrives while the upgrade is under way.
  f.tools().Hook("dist-upgrade", "touch '" + d.File("started") + "'\nwhile [ ! -f '" +
                                     d.File("stopped") + "' ]; do sleep 0.05; done\n");
  const auto stopped =
      f.StopDuringStep(RequestFor("packages.applyAll", R"({"rebootIfRequired":true})"),
                       d.File("started"), d.File("stopped"));
  const std::string& reply = stopped.reply;
  auto resp = privsep::DecodeResponse(reply);
  ASSERT_TRUE(resp.has_value()) << reply;
  EXPECT_EQ(resp->exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(resp->error,
            "helper: stopped before scheduling the reboot (the updates are installed)");
  // The upgrade still ran to its end, yet no ScheduleShutdown reached the bus.
  EXPECT_THAT(f.tools().record(), HasSubstr(" dist-upgrade\n"));
  EXPECT_THAT(bus.calls(), Not(HasSubstr("ScheduleShutdown")));
}

}  // namespace
}  // namespace morlend::helper
