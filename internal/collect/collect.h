// Gathering the facts document.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/collector.h"
#include "internal/collect/facts.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"
#include "internal/policy/policy.h"

namespace morlend::collect {

// Fills the document from its sources, one after another: identity,
// host name, kernel, architecture, packages, reboot, subscription, units,
// then each collector in the given order. Only a failing Identify fails the
// whole document (its error is returned unchanged); every other source that
// fails is logged at warn level and recorded in its own section. A
// collector that is PolicyGated and refused by `policy` is skipped.
[[nodiscard]] base::Result<Facts> Gather(const base::Context& ctx, const Platform& platform,
                                         const CollectorList& collectors, policy::Policy policy);

namespace detail {
// The sources Gather reads from the host itself, replaceable in tests.
struct HostSources {
  std::string kernel_release_path = "/proc/sys/kernel/osrelease";
  std::function<base::Result<UnitList>(const base::Context&)> list_units = ListUnits;
};
[[nodiscard]] base::Result<Facts> GatherFrom(const base::Context& ctx, const Platform& platform,
                                             const CollectorList& collectors,
                                             const policy::Policy& policy,
                                             const HostSources& sources);
}  // namespace detail

}  // namespace morlend::collect
