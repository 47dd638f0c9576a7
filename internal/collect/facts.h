// The facts document: the agent's description of the host it runs on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collect/records.h"
#include "internal/collect/services.h"
#include "internal/json/record.h"
#include "internal/json/value.h"

namespace morlend::collect {

struct Facts {
  std::string hostname;  // as the kernel reports it, or "unknown"
  Distribution distribution;
  std::string kernel;        // running kernel release, or "unknown"
  std::string architecture;  // the architecture this agent was built for
  RebootReport reboot;
  Subscription subscription;
  PackageReport packages;
  std::vector<Unit> services;  // at most kMaxUnits
  bool services_truncated = false;
  std::map<std::string, json::Value> extra;  // one section per contributing collector

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("hostname", &Facts::hostname),
        json::Field("distribution", &Facts::distribution), json::Field("kernel", &Facts::kernel),
        json::Field("architecture", &Facts::architecture), json::Field("reboot", &Facts::reboot),
        json::Field("subscription", &Facts::subscription),
        json::Field("packages", &Facts::packages),
        json::Field("services", &Facts::services, json::kOmitEmpty),
        json::Field("servicesTruncated", &Facts::services_truncated, json::kOmitEmpty),
        json::Field("extra", &Facts::extra, json::kOmitEmpty));
  }
};

// The short lower-case name of the build target's architecture: "amd64",
// "arm64", "386", "arm", "riscv64", "ppc64le", "s390x".
[[nodiscard]] std::string_view BuildArchitecture();

}  // namespace morlend::collect
