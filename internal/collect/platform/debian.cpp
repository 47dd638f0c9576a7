/*
 * Applies Debian's rules. An origin is security when its label is Debian-Security in any case or
 * its release ends in "-security". There is no subscription. The reboot answer adds Debian
 * handling to the shared marker and needrestart report.
 */
#include "internal/collect/platform/debian.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/apt.h"
#include "internal/collect/needrestart.h"
#include "internal/collect/platform/platform.h"

namespace morlend::collect::platform {

bool Debian::IsSecurityRelease(std::string_view origin) const {
  Origin o = SplitRelease(origin);
  return base::EqualFold(o.label, "Debian-Security") || o.release.ends_with("-security");
}

std::vector<std::string> Debian::SecurityOrigins() const {
  return {"Debian-Security", "*-security"};
}

base::Result<std::optional<collect::Subscription>> Debian::SubscriptionStatus(
    const base::Context&) const {
  return std::optional<collect::Subscription>();
}

collect::RebootOutcome Debian::RebootRequired(const base::Context& ctx) const {
  RebootSignals signals = ReadRebootSignals(ctx);
  const NeedrestartOutcome& nr = signals.needrestart;
  collect::RebootOutcome out = std::move(signals.outcome);
  // A needrestart error becomes the outcome's wrapped error, and the combined report is still
  // returned with it.
  if (nr.error) {
    out.error = base::Errorf(
        "platform: needrestart is the reliable reboot signal on Debian and it failed: %w",
        *nr.error);
    return out;
  }
  // With neither needrestart nor a marker, only the source text is replaced with advice; required
  // and conclusive stay as combined.
  if (!nr.result.installed && !signals.marker_present) {
    out.report.source =
        "needrestart is not installed and there is no reboot marker; install needrestart for a "
        "reliable answer on Debian";
  }
  return out;
}

}  // namespace morlend::collect::platform
