/*
 * Builds the facts document in a fixed order. It first asks the platform for the distribution
 * identity, then reads the host name and kernel release, then the architecture, then asks the
 * platform for upgradable packages, reboot state and subscription, then lists systemd units
 * through the replaceable HostSources, and finally runs each collector. GatherFrom does the work
 * with every host source passed in, so tests can substitute the kernel file and the unit listing;
 * Gather only supplies the default HostSources. Identify is the one step whose failure is
 * propagated, through TRY. Failures of the platform's other queries, the unit listing and the
 * collectors are logged as warnings and leave a fallback value.
 */
#include "internal/collect/collect.h"

#include <sys/utsname.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/collect/apt.h"

namespace morlend::collect {
namespace {

// Falls back to "unknown" when uname fails or reports an empty node name, so the field is never
// empty.
std::string hostName() {
  utsname u{};
  if (uname(&u) != 0 || u.nodename[0] == '\0') return "unknown";
  return u.nodename;
}

// Reads the file with a 4096-byte limit and trims surrounding white space, so "
// 6.1.0-28-amd64\n\n" becomes "6.1.0-28-amd64"; a failed read yields "unknown".
std::string kernelRelease(const std::string& path) {
  auto text = base::ReadFile(path, 4096);
  if (!text) return "unknown";
  return std::string(base::TrimSpace(*text));
}

}  // namespace

namespace detail {

base::Result<Facts> GatherFrom(const base::Context& ctx, const Platform& platform,
                               const CollectorList& collectors, const policy::Policy& policy,
                               const HostSources& sources) {
  Facts facts;
  facts.distribution = TRY(platform.Identify());
  facts.hostname = hostName();
  facts.kernel = kernelRelease(sources.kernel_release_path);
  facts.architecture = std::string(BuildArchitecture());

  // incomplete is set explicitly in both branches so a reader can tell an empty package list from
  // a failed listing; on failure the report is reset to its zero value.
  if (auto packages = platform.UpgradablePackages(ctx); packages) {
    facts.packages = Summarise(*packages);
    facts.packages.incomplete = false;
  } else {
    base::log::Warn("could not list upgradable packages", {{"error", packages.error()}});
    facts.packages = PackageReport{};
    facts.packages.incomplete = true;
  }

  // RebootRequired always returns a report; an error only adds a warning, and the partial report
  // is still kept.
  RebootOutcome reboot = platform.RebootRequired(ctx);
  if (reboot.error) base::log::Warn("reboot check was incomplete", {{"error", *reboot.error}});
  facts.reboot = std::move(reboot.report);

  // Three outcomes: an error records an applicable subscription with a note, a present value is
  // copied in, and an empty optional leaves the default subscription.
  if (auto sub = platform.SubscriptionStatus(ctx); !sub) {
    base::log::Warn("could not read subscription status", {{"error", sub.error()}});
    facts.subscription = Subscription{};
    facts.subscription.applicable = true;
    facts.subscription.note = "status could not be read";
  } else if (sub->has_value()) {
    facts.subscription = **sub;
  }

  // A failed unit listing is logged and leaves services empty and services_truncated at its
  // default.
  if (auto units = sources.list_units(ctx); units) {
    facts.services = std::move(units->units);
    facts.services_truncated = units->truncated;
  } else {
    base::log::Warn("could not list systemd units", {{"error", units.error()}});
  }

  // Name() is read once and serves as both the log field and the key in extra; insert_or_assign
  // lets a later collector with the same name replace an earlier section.
  for (const auto& c : collectors) {
    const std::string name = c->Name();
    // Only collectors that also derive from PolicyGated are checked; the others always run. A
    // refused collector is never called and is logged at debug level only.
    if (const auto* gated = dynamic_cast<const PolicyGated*>(c.get());
        gated != nullptr && !gated->PermittedBy(policy)) {
      base::log::Debug("a collector's section is withheld by local policy",
                       {{"collector", name}, {"policy", policy.Source()}});
      continue;
    }
    auto section = c->Collect(ctx);
    if (!section) {
      base::log::Warn("a collector failed; its section is absent from this report",
                      {{"collector", name}, {"error", section.error()}});
      continue;
    }
    facts.extra.insert_or_assign(name, std::move(*section));
  }
  return facts;
}

}  // namespace detail

// The policy taken by value is passed on by reference; the default HostSources reads the real
// kernel file and lists the real units.
base::Result<Facts> Gather(const base::Context& ctx, const Platform& platform,
                           const CollectorList& collectors, policy::Policy policy) {
  return detail::GatherFrom(ctx, platform, collectors, policy, detail::HostSources{});
}

}  // namespace morlend::collect
