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

intent::Params paramsFor(const std::string& name, const std::string& raw) {
  auto d = intent::Decode(name, raw);
  EXPECT_TRUE(d.has_value()) << name << " " << raw;
  return d ? d->params : intent::Params{};
}

Policy policyFrom(const std::string& text) {
  Loaded l = Parse(text);
  EXPECT_FALSE(l.error.has_value()) << (l.error ? l.error->Message() : "");
  return l.policy;
}

// 2024-05-31 is a Friday.
const absl::Time kFriNoon =
    absl::FromCivil(absl::CivilSecond(2024, 5, 31, 12, 0, 0), absl::UTCTimeZone());
const absl::Time kSat3 =
    absl::FromCivil(absl::CivilSecond(2024, 6, 1, 3, 0, 0), absl::UTCTimeZone());

struct Case {
  std::string label;
  std::string intent;
  std::string params;  // JSON, decoded for the intent named in params_for
  std::string params_for;
  absl::Duration age;  // reference = now - age; zero duration means a zero reference
  bool paused;
  std::string policy;  // TOML; "closed" for Closed()
  absl::Time now;
  bool allowed;
  std::string code;
  std::string reason;
};

TEST(Decide, Table) {
  const std::string window_policy =
      "[updates]\nreboot = \"window\"\nwindow = \"sat 02:00-04:00\"\ntimezone = \"UTC\"\n";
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
    Policy p = c.policy == "closed" ? Closed() : policyFrom(c.policy);
    intent::Params params = paramsFor(c.params_for, c.params);
    absl::Time reference = c.age == absl::ZeroDuration() ? base::ZeroTime() : c.now - c.age;
    Decision d = Decide(c.intent, params, reference, c.now, c.paused, p);
    EXPECT_EQ(d.allowed(), c.allowed) << c.label;
    EXPECT_EQ(ToString(d.code), c.code) << c.label;
    EXPECT_EQ(d.reason, c.reason) << c.label;
  }
}

TEST(Decide, UpdateRuleHelpers) {
  EXPECT_EQ(RequestedAllowFor("packages.applyAll").level, Allow::kAll);
  EXPECT_EQ(RequestedAllowFor("packages.applySecurity").level, Allow::kSecurity);
  EXPECT_FALSE(RequestedAllowFor("host.reboot").is_update);
  EXPECT_EQ(RequestedAllowFor("host.reboot").level, Allow::kNone);
  Decision d = DecideUpdate("host.reboot", intent::Params{}, kFriNoon, Default());
  EXPECT_EQ(d.code, DecisionCode::kUnknownIntent);
  EXPECT_EQ(d.reason, R"("host.reboot" is not an update intent)");
}

TEST(Paused, Marker) {
  namespace fs = std::filesystem;
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  EXPECT_FALSE(PausedAt(dir + "/paused"));
  std::ofstream(dir + "/file") << "";
  EXPECT_TRUE(PausedAt(dir + "/file"));
  fs::create_directory(dir + "/adir");
  EXPECT_TRUE(PausedAt(dir + "/adir"));
  fs::create_symlink(dir + "/missing", dir + "/dangling");
  EXPECT_FALSE(PausedAt(dir + "/dangling"));
  fs::create_symlink(dir + "/file", dir + "/link");
  EXPECT_TRUE(PausedAt(dir + "/link"));
  EXPECT_FALSE(PausedAt(dir + "/file/below"));
}

}  // namespace
}  // namespace morlend::policy
