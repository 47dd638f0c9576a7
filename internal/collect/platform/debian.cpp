#include "internal/collect/platform/debian.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/apt.h"
#include "internal/collect/needrestart.h"
#include "internal/collect/platform/platform.h"

namespace morlend::collect::platform {

base::Result<collect::Distribution> Debian::Identify() const { return dist_; }

bool Debian::isSecurityRelease(std::string_view origin) const {
  Origin o = splitRelease(origin);
  return base::EqualFold(o.label, "Debian-Security") || o.release.ends_with("-security");
}

std::vector<std::string> Debian::SecurityOrigins() const {
  return {"Debian-Security", "*-security"};
}

base::Result<std::optional<collect::Subscription>> Debian::SubscriptionStatus(
    const base::Context&) const {
  return std::optional<collect::Subscription>();
}

base::Result<std::vector<collect::Package>> Debian::UpgradablePackages(
    const base::Context& ctx) const {
  std::string out = TRY(SimulateUpgradeOn(host_, ctx));
  return ParseSimulation(out, [this](std::string_view o) { return isSecurityRelease(o); });
}

collect::RebootOutcome Debian::RebootRequired(const base::Context& ctx) const {
  RebootMarkerState marker = RebootMarkerAt(host_);
  NeedrestartOutcome nr = RunNeedrestartOn(host_, ctx);
  collect::RebootOutcome out;
  out.report = CombineRebootSignals(marker.present, marker.packages, nr.result);
  if (nr.error) {
    out.error = base::Errorf(
        "platform: needrestart is the reliable reboot signal on Debian and it failed: %w",
        *nr.error);
    return out;
  }
  if (!nr.result.installed && !marker.present) {
    out.report.source =
        "needrestart is not installed and there is no reboot marker; install needrestart for a "
        "reliable answer on Debian";
  }
  return out;
}

}  // namespace morlend::collect::platform
