// The Ubuntu platform: security origins are the "-security" pockets, and
// the host may be attached to a subscription that the pro tool reports.
#pragma once

#include <string_view>

#include "internal/collect/host.h"
#include "internal/collect/platform/aptbase.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect::platform {

class Ubuntu : public AptPlatform {
 public:
  using AptPlatform::AptPlatform;

  // Wraps a needrestart failure as "platform: needrestart: %w".
  [[nodiscard]] collect::RebootOutcome RebootRequired(const base::Context& ctx) const override;
  [[nodiscard]] std::vector<std::string> SecurityOrigins() const override;
  // Always a record, never an error: every failure becomes its note.
  [[nodiscard]] base::Result<std::optional<collect::Subscription>> SubscriptionStatus(
      const base::Context& ctx) const override;

  // An origin whose release ends with "-security".
  [[nodiscard]] bool IsSecurityRelease(std::string_view origin) const override;
  // The subscription record, given whether the pro tool is installed.
  [[nodiscard]] base::Result<collect::Subscription> subscription(const base::Context& ctx,
                                                                 bool installed) const;
};

// Decodes `pro status --format json` output into `sub`'s Attached and
// Services; false (and `sub` unchanged) when the output is not one JSON
// value of the expected shape.
[[nodiscard]] bool DecodeProStatus(std::string_view output, collect::Subscription& sub);

}  // namespace morlend::collect::platform
