// The Platform: what fact collection asks of a distribution. Each supported
// distribution implements it (internal/collect/platform); the agent and its
// tests may wrap or stand in for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/records.h"

namespace morlend::collect {

// The distribution-specific part of fact collection.
class Platform {
 public:
  virtual ~Platform() = default;
  // The distribution found at detection; never fails.
  [[nodiscard]] virtual base::Result<Distribution> Identify() const = 0;
  // The reboot marker and needrestart, combined.
  [[nodiscard]] virtual RebootOutcome RebootRequired(const base::Context& ctx) const = 0;
  // What this platform counts as a security origin, for display.
  [[nodiscard]] virtual std::vector<std::string> SecurityOrigins() const = 0;
  // The subscription record, or none where a subscription does not apply.
  [[nodiscard]] virtual base::Result<std::optional<Subscription>> SubscriptionStatus(
      const base::Context& ctx) const = 0;
  // The pending upgrades, classified with this platform's security rule.
  [[nodiscard]] virtual base::Result<std::vector<Package>> UpgradablePackages(
      const base::Context& ctx) const = 0;
};

}  // namespace morlend::collect
