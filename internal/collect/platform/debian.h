// The Debian platform: security origins are the Debian-Security archive and
// "-security" suites; needrestart is the reliable reboot signal; there is no
// subscription.
#pragma once

#include <string_view>

#include "internal/collect/host.h"
#include "internal/collect/platform/aptbase.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect::platform {

class Debian : public AptPlatform {
 public:
  using AptPlatform::AptPlatform;

  // Wraps a needrestart failure as "platform: needrestart is the reliable
  // reboot signal on Debian and it failed: %w"; without needrestart and
  // marker the source advises installing needrestart.
  [[nodiscard]] collect::RebootOutcome RebootRequired(const base::Context& ctx) const override;
  [[nodiscard]] std::vector<std::string> SecurityOrigins() const override;
  // No record and no error.
  [[nodiscard]] base::Result<std::optional<collect::Subscription>> SubscriptionStatus(
      const base::Context& ctx) const override;

  // An origin labelled Debian-Security (any case) or whose release ends with
  // "-security".
  [[nodiscard]] bool IsSecurityRelease(std::string_view origin) const override;
};

}  // namespace morlend::collect::platform
