// Picking the Platform for the host's distribution.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collect/host.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect::platform {

// What detection found: the platform (absent on error), the distribution
// (partly filled when the os-release file named another system) and the
// error. Not a Result: the facts report the distribution even when no
// platform serves it.
struct Detection {
  std::unique_ptr<collect::Platform> platform;
  collect::Distribution dist;
  std::optional<base::Error> error;
};

// Reads the os-release file at `path` and builds the platform for it.
[[nodiscard]] Detection DetectFrom(const std::string& path);

// The platform of `dist`'s family; "platform: no implementation for family
// %q" for any other.
[[nodiscard]] base::Result<std::unique_ptr<collect::Platform>> NewFor(
    const collect::Distribution& dist, const collect::Host& host = {});

// An origin ("Ubuntu:24.04/noble-security") split into its label
// ("Ubuntu") and release ("noble-security").
struct Origin {
  std::string_view label;
  std::string_view release;
};
[[nodiscard]] Origin SplitRelease(std::string_view origin);

}  // namespace morlend::collect::platform
