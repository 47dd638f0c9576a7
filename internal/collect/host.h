// Where the host's own programs and files are.
//
// The public entry points use the fixed locations; tests build a Host that
// points at fixtures and at scripts on an allow-list of their own, so the
// same code path runs against real processes.
#pragma once

#include <string>
#include <vector>

#include "internal/run/run.h"

namespace morlend::collect {

struct Host {
  std::vector<run::Program> allowlist = run::Allowlist();
  run::Program apt_get = "/usr/bin/apt-get";
  run::Program needrestart = "/usr/sbin/needrestart";
  run::Program pro = "/usr/bin/pro";
  std::string reboot_marker = "/var/run/reboot-required";
  std::string reboot_packages = "/var/run/reboot-required.pkgs";
};

// Runs `program` through the restricted runner against `host`'s allow-list.
[[nodiscard]] run::Outcome RunOn(const Host& host, const base::Context& ctx, absl::Duration timeout,
                                 const std::optional<std::vector<std::string>>& env,
                                 const run::Program& program, const std::vector<std::string>& args);

}  // namespace morlend::collect
