// The Debian platform: security origins are the Debian-Security archive and
// "-security" suites; needrestart is the reliable reboot signal; there is no
// subscription.
#pragma once

#include <string_view>

#include "internal/collect/host.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect::platform {

class Debian : public collect::Platform {
 public:
  explicit Debian(collect::Distribution dist, collect::Host host = {})
      : dist_(std::move(dist)), host_(std::move(host)) {}

  [[nodiscard]] base::Result<collect::Distribution> Identify() const override;
  // Wraps a needrestart failure as "platform: needrestart is the reliable
  // reboot signal on Debian and it failed: %w"; without needrestart and
  // marker the source advises installing needrestart.
  [[nodiscard]] collect::RebootOutcome RebootRequired(const base::Context& ctx) const override;
  [[nodiscard]] std::vector<std::string> SecurityOrigins() const override;
  // No record and no error.
  [[nodiscard]] base::Result<std::optional<collect::Subscription>> SubscriptionStatus(
      const base::Context& ctx) const override;
  [[nodiscard]] base::Result<std::vector<collect::Package>> UpgradablePackages(
      const base::Context& ctx) const override;

  // An origin labelled Debian-Security (any case) or whose release ends with
  // "-security".
  [[nodiscard]] bool isSecurityRelease(std::string_view origin) const;

 private:
  collect::Distribution dist_;
  collect::Host host_;
};

}  // namespace morlend::collect::platform
