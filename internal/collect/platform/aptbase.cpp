/*
 * Carries out the steps shared by apt-based platforms. The upgrade simulation output is parsed
 * with the subclass's security test, and the reboot marker and needrestart are read and combined
 * into one report.
 */
#include "internal/collect/platform/aptbase.h"

#include <string>

#include "internal/collect/apt.h"

namespace morlend::collect::platform {

base::Result<std::vector<collect::Package>> AptPlatform::UpgradablePackages(
    const base::Context& ctx) const {
  const std::string out = TRY(SimulateUpgradeOn(host_, ctx));
  return ParseSimulation(out, [this](std::string_view o) { return IsSecurityRelease(o); });
}

AptPlatform::RebootSignals AptPlatform::ReadRebootSignals(const base::Context& ctx) const {
  RebootSignals s;
  const RebootMarkerState marker = RebootMarkerAt(host_);
  s.needrestart = RunNeedrestartOn(host_, ctx);
  s.marker_present = marker.present;
  // The full needrestart outcome is kept next to the report so a subclass can act on its error.
  s.outcome.report = CombineRebootSignals(marker.present, marker.packages, s.needrestart.result);
  return s;
}

}  // namespace morlend::collect::platform
