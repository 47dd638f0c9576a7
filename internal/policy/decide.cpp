/*
 * Decides whether a job's intent may run on this host and returns a Decision holding a code and a
 * one-sentence reason. Decide applies its checks in a fixed order: pause marker, catalogue lookup,
 * read-only pass, then the age limit. After that it dispatches a privileged intent by its exact
 * name to the reboot, unit or update rule. DecideUpdate reuses DecideReboot when an apply asks for
 * a follow-up reboot. DecideRebootAfter adds a second window check on top of DecideReboot for a
 * delayed reboot.
 */
#include "internal/policy/decide.h"

#include <sys/stat.h>

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/intent/intent.h"

namespace morlend::policy {
namespace {

Decision allowed(std::string reason) { return {DecisionCode::kAllowed, std::move(reason)}; }
Decision refused(DecisionCode code, std::string reason) { return {code, std::move(reason)}; }

Decision decideUnit(std::string_view name, const intent::Params& params, const Policy& policy) {
  // Start, stop and restart all need UnitParams; any other params alternative is refused under the
  // same code as an unmatched unit.
  const auto* unit = std::get_if<intent::UnitParams>(&params);
  if (unit == nullptr) {
    return refused(DecisionCode::kUnitNotRestartable,
                   base::Sprintf("%s requires unit parameters", name));
  }
  if (policy.RestartableAllows(unit->unit)) {
    return allowed(base::Sprintf("%q is matched by services.restartable", unit->unit));
  }
  return refused(DecisionCode::kUnitNotRestartable,
                 base::Sprintf("%q is not matched by services.restartable %v", unit->unit,
                               policy.services.restartable));
}

// The age to the nearest whole second, halves away from zero.
absl::Duration roundedAge(absl::Duration age) {
  // std::round sends halves away from zero, so 90.5 s is reported as 91 s; this value feeds only
  // the reason text, while the limit test in Decide uses the exact age.
  double seconds = absl::ToDoubleSeconds(age);
  return absl::Seconds(std::round(seconds));
}

}  // namespace

std::string_view ToString(DecisionCode code) {
  switch (code) {
    case DecisionCode::kAllowed:
      return "allowed";
    case DecisionCode::kPaused:
      return "paused";
    case DecisionCode::kUnknownIntent:
      return "unknown_intent";
    case DecisionCode::kExpired:
      return "expired";
    case DecisionCode::kUnitNotRestartable:
      return "unit_not_restartable";
    case DecisionCode::kUpdatesNotAllowed:
      return "updates_not_allowed";
    case DecisionCode::kRebootNotAllowed:
      return "reboot_not_allowed";
    case DecisionCode::kOutsideWindow:
      return "outside_window";
  }
  // Reached only for a value that is none of the named enumerators.
  return "invalid";
}

RequestedAllow RequestedAllowFor(std::string_view name) {
  // Only these two exact spellings are update intents; any other name yields kNone with is_update
  // false.
  if (name == "packages.applyAll") return {Allow::kAll, true};
  if (name == "packages.applySecurity") return {Allow::kSecurity, true};
  return {Allow::kNone, false};
}

Decision DecideReboot(absl::Time now, const Policy& policy) {
  // Only the window mode can allow a reboot; every other mode falls through to the refusal at the
  // end, which names the mode.
  if (policy.updates.reboot == RebootMode::kWindow) {
    const Window& w = policy.window();
    if (w.Contains(now)) {
      return allowed(base::Sprintf("inside the maintenance window %q (%s)", w.String(),
                                   policy.updates.timezone));
    }
    std::string reason = base::Sprintf("outside the maintenance window %q (%s)", w.String(),
                                       policy.updates.timezone);
    // A zero timestamp from NextOpen means no next opening is known, and the hint is then left off
    // the reason.
    base::Timestamp next = w.NextOpen(base::Timestamp::UTC(now));
    if (!next.IsZero()) reason += "; next opens " + next.RFC3339Seconds();
    return refused(DecisionCode::kOutsideWindow, std::move(reason));
  }
  return refused(DecisionCode::kRebootNotAllowed,
                 base::Sprintf("updates.reboot is %q", ToString(policy.updates.reboot)));
}

Decision DecideRebootAfter(absl::Time now, absl::Duration delay, const Policy& policy) {
  Decision now_rule = DecideReboot(now, policy);
  // A refusal at now is returned as is, and since only window mode can allow, the delayed instant
  // is checked only in that mode.
  if (!now_rule.allowed() || policy.updates.reboot != RebootMode::kWindow) return now_rule;
  const absl::Time at = now + delay;
  // Both instants must lie in the window: if it contains now but not now plus the delay, the job
  // is refused here although DecideReboot alone would allow it.
  if (policy.window().Contains(at)) return now_rule;
  return refused(DecisionCode::kOutsideWindow,
                 base::Sprintf("the reboot at %s (delay %s) would fall outside the maintenance "
                               "window %q (%s)",
                               base::Timestamp::UTC(at).RFC3339Seconds(), delay,
                               policy.window().String(), policy.updates.timezone));
}

Decision DecideUpdate(std::string_view name, const intent::Params& params, absl::Time now,
                      const Policy& policy) {
  RequestedAllow required = RequestedAllowFor(name);
  if (!required.is_update) {
    return refused(DecisionCode::kUnknownIntent, base::Sprintf("%q is not an update intent", name));
  }
  // Passes only when the smaller of the host's level and the required level is the required one,
  // that is when the host allows at least that much.
  if (Min(policy.updates.allow, required.level) != required.level) {
    return refused(DecisionCode::kUpdatesNotAllowed,
                   base::Sprintf("%s needs updates.allow >= %q, this host allows %q", name,
                                 ToString(required.level), ToString(policy.updates.allow)));
  }
  const auto* apply = std::get_if<intent::ApplyParams>(&params);
  // Only ApplyParams with reboot_if_required brings in the reboot rule; without it an update is
  // allowed whatever the window says.
  if (apply != nullptr && apply->reboot_if_required) {
    Decision reboot = DecideReboot(now, policy);
    if (!reboot.allowed()) {
      // The reboot's own code is kept, so the refusal reports kOutsideWindow or kRebootNotAllowed,
      // not an update code.
      return refused(
          reboot.code,
          "updates are permitted but the requested follow-up reboot is not: " + reboot.reason);
    }
  }
  return allowed(base::Sprintf("updates.allow is %q", ToString(policy.updates.allow)));
}

Decision Decide(std::string_view name, const intent::Params& params, absl::Time reference,
                absl::Time now, bool paused, const Policy& policy) {
  // The pause check runs first, so even an unknown intent is reported as paused.
  if (paused) {
    return refused(DecisionCode::kPaused,
                   base::Sprintf("the host is paused; %s exists", kPausedPath));
  }
  auto spec = intent::Lookup(name);
  if (!spec) {
    return refused(DecisionCode::kUnknownIntent,
                   base::Sprintf("%q is not in the intent catalogue", name));
  }
  // Read-only intents skip the age limit and every rule below.
  if (!intent::Privileged(spec->cls)) return allowed("read-only intent");
  // The limit itself passes: with max_job_age_seconds 300, an age of exactly 300 s is allowed and
  // 300.4 s is refused. A reference later than now gives a negative age, which passes.
  if (reference != base::ZeroTime()) {
    absl::Duration age = now - reference;
    if (age > absl::Seconds(policy.limits.max_job_age_seconds)) {
      return refused(DecisionCode::kExpired,
                     base::Sprintf("job is %s old, limits.max_job_age_seconds is %d",
                                   roundedAge(age), policy.limits.max_job_age_seconds));
    }
  }
  // Dispatch is by exact name; a privileged intent not listed here reaches the final refusal.
  if (name == "host.reboot") return DecideReboot(now, policy);
  if (name == "service.start" || name == "service.stop" || name == "service.restart") {
    return decideUnit(name, params, policy);
  }
  if (name == "packages.applyAll" || name == "packages.applySecurity") {
    return DecideUpdate(name, params, now, policy);
  }
  return refused(
      DecisionCode::kUnknownIntent,
      base::Sprintf("%q is privileged but this policy build has no rule for it; refusing", name));
}

bool PausedAt(const std::string& path) {
  struct stat st;
  // Only whether stat succeeds matters; the marker's type and content are never examined.
  return ::stat(path.c_str(), &st) == 0;
}

bool Paused() { return PausedAt(kPausedPath); }

}  // namespace morlend::policy
