/*
 * Table-driven tests for the policy decisions. Each Decide case builds a policy from TOML text or
 * takes Closed(), decodes the intent's JSON parameters, derives the job's reference time from now
 * minus an age, and checks the Decision's allowed flag, code text and exact reason. The pause flag
 * is passed in directly, so the table never touches the marker file. Further tests cover the
 * update-level helpers and the reboot check when a delay moves the reboot later than the moment of
 * asking, across zones and clock changes. A last test covers which file-system entries count as
 * the pause marker.
 */
#include "internal/policy/decide.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/intent/intent.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::policy {
namespace {

// Decodes `raw` as the parameters of intent `name`. A decode failure is recorded as a non-fatal
// failure and yields empty Params, so the remaining cases still run.
intent::Params paramsFor(const std::string& name, const std::string& raw) {
  auto d = intent::Decode(name, raw);
  EXPECT_TRUE(d.has_value()) << name << " " << raw;
  return d ? d->params : intent::Params{};
}

// Parse starts from Default() and keeps any key the text leaves out, so an empty string gives the
// built-in default: security updates, reboot never, a 900-second age limit and no restartable
// units. A parse error fails the test but still returns the Closed() policy that Parse yields.
Policy policyFrom(const std::string& text) {
  Loaded l = Parse(text);
  EXPECT_FALSE(l.error.has_value()) << (l.error ? l.error->Message() : "");
  return l.policy;
}

// 2024-05-31 is a Friday.
const absl::Time kFriNoon =
    absl::FromCivil(absl::CivilSecond(2024, 5, 31, 12, 0, 0), absl::UTCTimeZone());
// Saturday 03:00 UTC falls inside "sat 02:00-04:00", while kFriNoon falls outside it.
const absl::Time kSat3 =
    absl::FromCivil(absl::CivilSecond(2024, 6, 1, 3, 0, 0), absl::UTCTimeZone());

// One Decide scenario together with the decision it must produce.
struct Case {
  std::string label;
  // The name given to Decide. It can differ from params_for, so a case can hand an intent
  // parameters decoded for another one.
  std::string intent;
  std::string params;  // JSON, decoded for the intent named in params_for
  // "start without unit params" decodes for facts.collect, so service.start receives no unit and
  // is refused for that reason.
  std::string params_for;
  absl::Duration age;  // reference = now - age; zero duration means a zero reference
  bool paused;
  std::string policy;  // TOML; "closed" for Closed()
  absl::Time now;
  bool allowed;
  // Compared against ToString of the DecisionCode, so this checks the code's text form.
  std::string code;
  // Compared in full, so wording and rounding are part of the contract.
  std::string reason;
};

// Among the cases, "paused before lookup" shows that the pause is checked before the catalogue
// lookup. Read-only intents are allowed at any age and under the closed policy.
TEST(Decide, Table) {
  // A policy that allows reboots only from Saturday 02:00 to 04:00 UTC. Cases append `allow =
  // "all"` after it; that key lands in [updates] because [updates] is the last table opened.
  const std::string window_policy =
      "[updates]\nreboot = \"window\"\nwindow = \"sat 02:00-04:00\"\ntimezone = \"UTC\"\n";
  // Age arithmetic: 901 s is refused as 15m1s against a 900 s limit, while exactly 900 s is
  // allowed, so the limit is inclusive. 900.4 s prints as 15m0s yet is still refused, so the
  // comparison uses the unrounded age and only the message rounds; 900.5 s rounds half up to
  // 15m1s. A negative age puts the reference in the future and is allowed. "reboot zone" shows
  // that the next opening is given in the policy's zone offset.
  const std::vector<Case> cases = {
      {"paused read", "facts.collect", "null", "facts.collect", absl::ZeroDuration(), true, "",
       kFriNoon, false, "paused", "the host is paused; /etc/morlend/paused exists"},
      {"paused before lookup", "nosuch.intent", "null", "facts.collect", absl::ZeroDuration(), true,
       "", kFriNoon, false, "paused", "the host is paused; /etc/morlend/paused exists"},
      {"unknown", "nosuch.intent", "null", "facts.collect", absl::ZeroDuration(), false, "",
       kFriNoon, false, "unknown_intent", R"("nosuch.intent" is not in the intent catalogue)"},
      {"case matters", "Host.Reboot", "null", "host.reboot", absl::ZeroDuration(), false, "",
       kFriNoon, false, "unknown_intent", R"("Host.Reboot" is not in the intent catalogue)"},
      {"old read", "facts.collect", "null", "facts.collect", absl::Hours(48), false, "", kFriNoon,
       true, "allowed", "read-only intent"},
      {"read under closed", "services.list", "null", "services.list", absl::ZeroDuration(), false,
       "closed", kFriNoon, true, "allowed", "read-only intent"},
      {"expired", "packages.applySecurity", "null", "packages.applySecurity", absl::Seconds(901),
       false, "", kFriNoon, false, "expired",
       "job is 15m1s old, limits.max_job_age_seconds is 900"},
      {"at the limit", "packages.applySecurity", "null", "packages.applySecurity",
       absl::Seconds(900), false, "", kFriNoon, true, "allowed", R"(updates.allow is "security")"},
      {"rounded down", "packages.applySecurity", "null", "packages.applySecurity",
       absl::Milliseconds(900400), false, "", kFriNoon, false, "expired",
       "job is 15m0s old, limits.max_job_age_seconds is 900"},
      {"rounded half up", "packages.applySecurity", "null", "packages.applySecurity",
       absl::Milliseconds(900500), false, "", kFriNoon, false, "expired",
       "job is 15m1s old, limits.max_job_age_seconds is 900"},
      {"future reference", "packages.applySecurity", "null", "packages.applySecurity",
       -absl::Hours(5), false, "", kFriNoon, true, "allowed", R"(updates.allow is "security")"},
      {"own limit", "service.restart", R"({"unit":"a.service"})", "service.restart",
       absl::Seconds(61), false,
       "[limits]\nmax_job_age_seconds = 60\n[services]\nrestartable = [\"*\"]\n", kFriNoon, false,
       "expired", "job is 1m1s old, limits.max_job_age_seconds is 60"},
      {"apply all default", "packages.applyAll", "{}", "packages.applyAll", absl::ZeroDuration(),
       false, "", kFriNoon, false, "updates_not_allowed",
       R"(packages.applyAll needs updates.allow >= "all", this host allows "security")"},
      {"security none", "packages.applySecurity", "null", "packages.applySecurity",
       absl::ZeroDuration(), false, "[updates]\nallow = \"none\"\n", kFriNoon, false,
       "updates_not_allowed",
       R"(packages.applySecurity needs updates.allow >= "security", this host allows "none")"},
      {"apply all allowed", "packages.applyAll", "{}", "packages.applyAll", absl::ZeroDuration(),
       false, "[updates]\nallow = \"all\"\n", kFriNoon, true, "allowed",
       R"(updates.allow is "all")"},
      {"security under all", "packages.applySecurity", "", "packages.applySecurity",
       absl::ZeroDuration(), false, "[updates]\nallow = \"all\"\n", kFriNoon, true, "allowed",
       R"(updates.allow is "all")"},
      {"follow-up reboot never", "packages.applyAll", R"({"rebootIfRequired":true})",
       "packages.applyAll", absl::ZeroDuration(), false, "[updates]\nallow = \"all\"\n", kFriNoon,
       false, "reboot_not_allowed",
       R"(updates are permitted but the requested follow-up reboot is not: updates.reboot is "never")"},
      {"follow-up reboot outside", "packages.applyAll", R"({"rebootIfRequired":true})",
       "packages.applyAll", absl::ZeroDuration(), false, window_policy + "allow = \"all\"\n",
       kFriNoon, false, "outside_window",
       "updates are permitted but the requested follow-up reboot is not: outside the maintenance "
       "window \"sat 02:00-04:00\" (UTC); next opens 2024-06-01T02:00:00Z"},
      {"follow-up reboot inside", "packages.applyAll", R"({"rebootIfRequired":true})",
       "packages.applyAll", absl::ZeroDuration(), false, window_policy + "allow = \"all\"\n", kSat3,
       true, "allowed", R"(updates.allow is "all")"},
      {"restart empty list", "service.restart", R"({"unit":"nginx.service"})", "service.restart",
       absl::ZeroDuration(), false, "", kFriNoon, false, "unit_not_restartable",
       R"("nginx.service" is not matched by services.restartable [])"},
      {"restart not listed", "service.restart", R"({"unit":"nginx.service"})", "service.restart",
       absl::ZeroDuration(), false,
       "[services]\nrestartable = [\"app-*.service\", \"ssh.service\"]\n", kFriNoon, false,
       "unit_not_restartable",
       R"("nginx.service" is not matched by services.restartable [app-*.service ssh.service])"},
      {"stop matched", "service.stop", R"({"unit":"app-web.service"})", "service.stop",
       absl::ZeroDuration(), false, "[services]\nrestartable = [\"app-*.service\"]\n", kFriNoon,
       true, "allowed", R"("app-web.service" is matched by services.restartable)"},
      {"start without unit params", "service.start", "null", "facts.collect", absl::ZeroDuration(),
       false, "[services]\nrestartable = [\"*\"]\n", kFriNoon, false, "unit_not_restartable",
       "service.start requires unit parameters"},
      {"reboot never", "host.reboot", "{}", "host.reboot", absl::ZeroDuration(), false, "",
       kFriNoon, false, "reboot_not_allowed", R"(updates.reboot is "never")"},
      {"reboot outside", "host.reboot", R"({"delaySeconds":60})", "host.reboot",
       absl::ZeroDuration(), false, window_policy, kFriNoon, false, "outside_window",
       "outside the maintenance window \"sat 02:00-04:00\" (UTC); next opens "
       "2024-06-01T02:00:00Z"},
      {"reboot inside", "host.reboot", "{}", "host.reboot", absl::ZeroDuration(), false,
       window_policy, kSat3, true, "allowed",
       R"(inside the maintenance window "sat 02:00-04:00" (UTC))"},
      {"reboot zone", "host.reboot", "{}", "host.reboot", absl::ZeroDuration(), false,
       "[updates]\nreboot = \"window\"\nwindow = \"sat 02:00-04:00\"\ntimezone = \"Asia/Tokyo\"\n",
       kFriNoon, false, "outside_window",
       "outside the maintenance window \"sat 02:00-04:00\" (Asia/Tokyo); next opens "
       "2024-06-01T02:00:00+09:00"},
      {"closed update", "packages.applySecurity", "null", "packages.applySecurity",
       absl::ZeroDuration(), false, "closed", kFriNoon, false, "updates_not_allowed",
       R"(packages.applySecurity needs updates.allow >= "security", this host allows "none")"},
      {"closed unit", "service.restart", R"({"unit":"nginx.service"})", "service.restart",
       absl::ZeroDuration(), false, "closed", kFriNoon, false, "unit_not_restartable",
       R"("nginx.service" is not matched by services.restartable [])"},
      {"closed reboot", "host.reboot", "{}", "host.reboot", absl::ZeroDuration(), false, "closed",
       kFriNoon, false, "reboot_not_allowed", R"(updates.reboot is "never")"},
  };
  for (const Case& c : cases) {
    // Only the exact text "closed" selects Closed(). Any other text, including an empty string,
    // goes through Parse.
    Policy p = c.policy == "closed" ? Closed() : policyFrom(c.policy);
    intent::Params params = paramsFor(c.params_for, c.params);
    // A zero age maps to base::ZeroTime() rather than to now. No zero-age case is refused as
    // expired, so Decide does not treat a zero reference as old.
    absl::Time reference = c.age == absl::ZeroDuration() ? base::ZeroTime() : c.now - c.age;
    Decision d = Decide(c.intent, params, reference, c.now, c.paused, p);
    EXPECT_EQ(d.allowed(), c.allowed) << c.label;
    // Converting to text makes a failure print a readable code rather than an enum number.
    EXPECT_EQ(ToString(d.code), c.code) << c.label;
    EXPECT_EQ(d.reason, c.reason) << c.label;
  }
}

// RequestedAllowFor gives the level an update intent needs. For a non-update intent, is_update is
// false and the level is kNone. DecideUpdate given a non-update intent refuses it with
// kUnknownIntent.
TEST(Decide, UpdateRuleHelpers) {
  EXPECT_EQ(RequestedAllowFor("packages.applyAll").level, Allow::kAll);
  EXPECT_EQ(RequestedAllowFor("packages.applySecurity").level, Allow::kSecurity);
  EXPECT_FALSE(RequestedAllowFor("host.reboot").is_update);
  EXPECT_EQ(RequestedAllowFor("host.reboot").level, Allow::kNone);
  Decision d = DecideUpdate("host.reboot", intent::Params{}, kFriNoon, Default());
  EXPECT_EQ(d.code, DecisionCode::kUnknownIntent);
  EXPECT_EQ(d.reason, R"("host.reboot" is not an update intent)");
}

// The moment of the reboot, not only the moment of asking, must be inside
// the window: its end is outside, a window past midnight keeps its night,
// the zone's wall clock decides, and a window keeps its length in elapsed
// minutes on the nights the clock changes.
TEST(Decide, RebootAfterADelay) {
  // For allowed cases the expected reason is not listed; it must equal DecideReboot's reason at
  // the moment of asking.
  struct RebootCase {
    std::string label;
    std::string window;
    std::string zone;
    absl::CivilSecond now;  // in `zone`
    absl::Duration delay;
    bool allowed;
    std::string reason;  // for a refusal
  };
  // The window's end is exclusive. Asking at 16:58 in "16:00-17:00", a 119-second delay lands at
  // 16:59:59 and is allowed, while 120 seconds lands exactly at 17:00 and is refused. 02:30 in
  // Tokyo plus 90 minutes is 04:00 local, which is 19:00 UTC on the previous UTC day. In the
  // Berlin cases the window lasts 120 elapsed minutes from 01:00, so 01:30 plus 90 minutes is its
  // end on both clock-change nights. "00:00-00:00" stays open across midnight.
  const std::vector<RebootCase> cases = {
      {"closes in two minutes", "16:00-17:00", "UTC", absl::CivilSecond(2024, 5, 31, 16, 58, 0),
       absl::Hours(1), false,
       R"(the reboot at 2024-05-31T17:58:00Z (delay 1h0m0s) would fall outside the maintenance )"
       R"(window "16:00-17:00" (UTC))"},
      {"inside", "16:00-17:00", "UTC", absl::CivilSecond(2024, 5, 31, 16, 58, 0), absl::Seconds(60),
       true, ""},
      {"last second", "16:00-17:00", "UTC", absl::CivilSecond(2024, 5, 31, 16, 58, 0),
       absl::Seconds(119), true, ""},
      {"at the end", "16:00-17:00", "UTC", absl::CivilSecond(2024, 5, 31, 16, 58, 0),
       absl::Seconds(120), false,
       R"(the reboot at 2024-05-31T17:00:00Z (delay 2m0s) would fall outside the maintenance )"
       R"(window "16:00-17:00" (UTC))"},
      {"past midnight", "fri 22:00-02:00", "UTC", absl::CivilSecond(2024, 5, 31, 23, 30, 0),
       absl::Hours(1), true, ""},
      {"after the night", "fri 22:00-02:00", "UTC", absl::CivilSecond(2024, 6, 1, 1, 30, 0),
       absl::Hours(1), false,
       R"(the reboot at 2024-06-01T02:30:00Z (delay 1h0m0s) would fall outside the maintenance )"
       R"(window "fri 22:00-02:00" (UTC))"},
      // 02:30 to 03:30 in Tokyo is 17:30 to 18:30 UTC.
      {"zone inside", "02:00-04:00", "Asia/Tokyo", absl::CivilSecond(2024, 6, 1, 2, 30, 0),
       absl::Hours(1), true, ""},
      {"zone end", "02:00-04:00", "Asia/Tokyo", absl::CivilSecond(2024, 6, 1, 2, 30, 0),
       absl::Minutes(90), false,
       R"(the reboot at 2024-05-31T19:00:00Z (delay 1h30m0s) would fall outside the maintenance )"
       R"(window "02:00-04:00" (Asia/Tokyo))"},
      // 2024-03-31: Berlin moves from 02:00 to 03:00. The window opens at
      // 01:00 and lasts 120 minutes, until 04:00 on the wall clock.
      {"spring night", "sun 01:00-03:00", "Europe/Berlin", absl::CivilSecond(2024, 3, 31, 1, 30, 0),
       absl::Minutes(90) - absl::Seconds(1), true, ""},
      {"spring night end", "sun 01:00-03:00", "Europe/Berlin",
       absl::CivilSecond(2024, 3, 31, 1, 30, 0), absl::Minutes(90), false,
       R"(the reboot at 2024-03-31T02:00:00Z (delay 1h30m0s) would fall outside the maintenance )"
       R"(window "sun 01:00-03:00" (Europe/Berlin))"},
      // 2024-10-27: Berlin moves from 03:00 back to 02:00; 120 minutes after
      // 01:00 is the second 02:00, so the second 02:15 is outside.
      {"autumn night", "sun 01:00-03:00", "Europe/Berlin",
       absl::CivilSecond(2024, 10, 27, 1, 30, 0), absl::Minutes(105), false,
       R"(the reboot at 2024-10-27T01:15:00Z (delay 1h45m0s) would fall outside the maintenance )"
       R"(window "sun 01:00-03:00" (Europe/Berlin))"},
      {"open all day, into the next", "00:00-00:00", "UTC",
       absl::CivilSecond(2024, 5, 31, 23, 30, 0), absl::Hours(1), true, ""},
  };
  for (const RebootCase& c : cases) {
    // The policy is built from each case's window and zone, so Validate parses the window in that
    // zone.
    const Policy p = policyFrom("[updates]\nreboot = \"window\"\nwindow = \"" + c.window +
                                "\"\ntimezone = \"" + c.zone + "\"\n");
    absl::TimeZone zone;
    // Loading the same zone lets the case's civil time be read as the policy reads it. ASSERT
    // stops the test if the time-zone data lacks the zone.
    ASSERT_TRUE(absl::LoadTimeZone(c.zone, &zone)) << c.zone;
    const absl::Time now = absl::FromCivil(c.now, zone);
    // Each case asks while inside the window, so only the delay can cause a refusal. Without this
    // assert, a refusal at the moment of asking could pass as a delay refusal.
    ASSERT_TRUE(DecideReboot(now, p).allowed()) << c.label;
    const Decision d = DecideRebootAfter(now, c.delay, p);
    EXPECT_EQ(d.allowed(), c.allowed) << c.label;
    if (c.allowed) {
      // An allowed delayed reboot reports the same reason as an immediate one.
      EXPECT_EQ(d.reason, DecideReboot(now, p).reason) << c.label;
    } else {
      EXPECT_EQ(d.code, DecisionCode::kOutsideWindow) << c.label;
      EXPECT_EQ(d.reason, c.reason) << c.label;
    }
  }
  // A refusal at the moment of asking is the reboot rule's own.
  const Policy window =
      policyFrom("[updates]\nreboot = \"window\"\nwindow = \"sat 02:00-04:00\"\n");
  // Friday noon is already outside the Saturday window, so the refusal carries DecideReboot's own
  // reason rather than the "would fall outside" message.
  EXPECT_EQ(DecideRebootAfter(kFriNoon, absl::Seconds(5), window).reason,
            DecideReboot(kFriNoon, window).reason);
  // Default() never allows reboots, even at a time another policy's window would allow.
  EXPECT_EQ(DecideRebootAfter(kSat3, absl::Hours(1), Default()).reason,
            R"(updates.reboot is "never")");
}

// PausedAt is true for any existing entry: an empty regular file, a directory, or a symbolic link
// to an existing file. It is false for a missing path, a dangling link and a path below a regular
// file, so links are followed.
TEST(Paused, Marker) {
  namespace fs = std::filesystem;
  // TempDir supplies a scratch directory for the marker entries.
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  EXPECT_FALSE(PausedAt(dir + "/paused"));
  // The file is left empty, which shows that existence alone counts, not content.
  std::ofstream(dir + "/file") << "";
  EXPECT_TRUE(PausedAt(dir + "/file"));
  fs::create_directory(dir + "/adir");
  EXPECT_TRUE(PausedAt(dir + "/adir"));
  // A link whose target is missing does not count as paused.
  fs::create_symlink(dir + "/missing", dir + "/dangling");
  EXPECT_FALSE(PausedAt(dir + "/dangling"));
  fs::create_symlink(dir + "/file", dir + "/link");
  EXPECT_TRUE(PausedAt(dir + "/link"));
  EXPECT_FALSE(PausedAt(dir + "/file/below"));
}

}  // namespace
}  // namespace morlend::policy
