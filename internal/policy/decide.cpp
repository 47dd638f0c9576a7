#include "internal/policy/decide.h"

#include <sys/stat.h>

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/intent/intent.h"

namespace morlend::policy {
namespace {

Decision Allowed(std::string reason) { return {true, "allowed", std::move(reason)}; }
Decision Refused(std::string code, std::string reason) {
  return {false, std::move(code), std::move(reason)};
}

Decision DecideUnit(std::string_view name, const intent::Params& params, const Policy& policy) {
  const auto* unit = std::get_if<intent::UnitParams>(&params);
  if (unit == nullptr) {
    return Refused("unit_not_restartable", base::Sprintf("%s requires unit parameters", name));
  }
  if (policy.RestartableAllows(unit->unit)) {
    return Allowed(base::Sprintf("%q is matched by services.restartable", unit->unit));
  }
  return Refused("unit_not_restartable",
                 base::Sprintf("%q is not matched by services.restartable %v", unit->unit,
                               policy.services.restartable));
}

// The age to the nearest whole second, halves away from zero.
absl::Duration RoundedAge(absl::Duration age) {
  double seconds = absl::ToDoubleSeconds(age);
  return absl::Seconds(std::round(seconds));
}

}  // namespace

RequestedAllow RequestedAllowFor(std::string_view name) {
  if (name == "packages.applyAll") return {{"all"}, true};
  if (name == "packages.applySecurity") return {{"security"}, true};
  return {{"none"}, false};
}

Decision DecideReboot(absl::Time now, const Policy& policy) {
  if (policy.updates.reboot.value == "window") {
    const Window& w = policy.window();
    if (w.Contains(now)) {
      return Allowed(base::Sprintf("inside the maintenance window %q (%s)", w.String(),
                                   policy.updates.timezone));
    }
    std::string reason = base::Sprintf("outside the maintenance window %q (%s)", w.String(),
                                       policy.updates.timezone);
    base::Timestamp next = w.NextOpen(base::Timestamp::UTC(now));
    if (!next.IsZero()) reason += "; next opens " + next.RFC3339Seconds();
    return Refused("outside_window", std::move(reason));
  }
  return Refused("reboot_not_allowed",
                 base::Sprintf("updates.reboot is %q", policy.updates.reboot.value));
}

Decision DecideUpdate(std::string_view name, const intent::Params& params, absl::Time now,
                      const Policy& policy) {
  RequestedAllow required = RequestedAllowFor(name);
  if (!required.is_update) {
    return Refused("unknown_intent", base::Sprintf("%q is not an update intent", name));
  }
  Allow allowed = policy.updates.allow.Valid() ? policy.updates.allow : Allow{"none"};
  if (Min(allowed, required.level) != required.level) {
    return Refused("updates_not_allowed",
                   base::Sprintf("%s needs updates.allow >= %q, this host allows %q", name,
                                 required.level.value, policy.updates.allow.value));
  }
  const auto* apply = std::get_if<intent::ApplyParams>(&params);
  if (apply != nullptr && apply->reboot_if_required) {
    Decision reboot = DecideReboot(now, policy);
    if (!reboot.allowed) {
      return Refused(
          std::move(reboot.code),
          "updates are permitted but the requested follow-up reboot is not: " + reboot.reason);
    }
  }
  return Allowed(base::Sprintf("updates.allow is %q", policy.updates.allow.value));
}

Decision Decide(std::string_view name, const intent::Params& params, absl::Time reference,
                absl::Time now, bool paused, const Policy& policy) {
  if (paused) {
    return Refused("paused", base::Sprintf("the host is paused; %s exists", kPausedPath));
  }
  auto spec = intent::Lookup(name);
  if (!spec) {
    return Refused("unknown_intent", base::Sprintf("%q is not in the intent catalogue", name));
  }
  if (!spec->cls.Privileged()) return Allowed("read-only intent");
  if (reference != base::ZeroTime()) {
    absl::Duration age = now - reference;
    if (age > absl::Seconds(policy.limits.max_job_age_seconds)) {
      return Refused("expired", base::Sprintf("job is %s old, limits.max_job_age_seconds is %d",
                                              RoundedAge(age), policy.limits.max_job_age_seconds));
    }
  }
  if (name == "host.reboot") return DecideReboot(now, policy);
  if (name == "service.start" || name == "service.stop" || name == "service.restart") {
    return DecideUnit(name, params, policy);
  }
  if (name == "packages.applyAll" || name == "packages.applySecurity") {
    return DecideUpdate(name, params, now, policy);
  }
  return Refused(
      "unknown_intent",
      base::Sprintf("%q is privileged but this policy build has no rule for it; refusing", name));
}

bool PausedAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Paused() { return PausedAt(kPausedPath); }

}  // namespace morlend::policy
