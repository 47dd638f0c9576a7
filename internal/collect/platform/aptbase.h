// What the apt-based distributions do alike: they keep the distribution
// found at detection and the host's paths, simulate the upgrade with
// apt-get and classify each package by their own security rule, and read
// the reboot marker and needrestart together.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/host.h"
#include "internal/collect/needrestart.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect::platform {

class AptPlatform : public collect::Platform {
 public:
  explicit AptPlatform(collect::Distribution dist, collect::Host host = {})
      : dist_(std::move(dist)), host_(std::move(host)) {}

  [[nodiscard]] base::Result<collect::Distribution> Identify() const final { return dist_; }
  // The simulated upgrade, each package classified by IsSecurityRelease.
  [[nodiscard]] base::Result<std::vector<collect::Package>> UpgradablePackages(
      const base::Context& ctx) const final;

  // Whether a package from `origin` ("Label:release") is a security update.
  [[nodiscard]] virtual bool IsSecurityRelease(std::string_view origin) const = 0;

 protected:
  // The reboot marker and needrestart, combined into one report, and what
  // needrestart itself said (for its error and whether it is installed).
  struct RebootSignals {
    collect::RebootOutcome outcome;
    NeedrestartOutcome needrestart;
    bool marker_present = false;
  };
  [[nodiscard]] RebootSignals ReadRebootSignals(const base::Context& ctx) const;

  [[nodiscard]] const collect::Host& host() const { return host_; }

 private:
  collect::Distribution dist_;
  collect::Host host_;
};

}  // namespace morlend::collect::platform
