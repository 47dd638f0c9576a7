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
  std::string Hostname;  // as the kernel reports it, or "unknown"
  collect::Distribution Distribution;
  std::string Kernel;        // running kernel release, or "unknown"
  std::string Architecture;  // the architecture this agent was built for
  RebootReport Reboot;
  collect::Subscription Subscription;
  PackageReport Packages;
  std::vector<Unit> Services;  // at most kMaxUnits
  bool ServicesTruncated = false;
  std::map<std::string, json::Value> Extra;  // one section per contributing collector

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("hostname", &Facts::Hostname),
        json::Field("distribution", &Facts::Distribution), json::Field("kernel", &Facts::Kernel),
        json::Field("architecture", &Facts::Architecture), json::Field("reboot", &Facts::Reboot),
        json::Field("subscription", &Facts::Subscription),
        json::Field("packages", &Facts::Packages),
        json::Field("services", &Facts::Services, json::kOmitEmpty),
        json::Field("servicesTruncated", &Facts::ServicesTruncated, json::kOmitEmpty),
        json::Field("extra", &Facts::Extra, json::kOmitEmpty));
  }
};

// The short lower-case name of the build target's architecture: "amd64",
// "arm64", "386", "arm", "riscv64", "ppc64le", "s390x".
[[nodiscard]] std::string_view BuildArchitecture();

}  // namespace morlend::collect
