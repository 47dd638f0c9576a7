// Pending upgrades, learnt without privileges from the package tool's
// simulation of a full upgrade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/host.h"
#include "internal/collect/records.h"
#include "internal/run/run.h"

namespace morlend::collect {

// The longest simulation line parsed; a longer one ends the parse.
inline constexpr size_t kMaxSimulationLine = size_t{1} << 20;
// The simulation's time limit.
inline constexpr absl::Duration kSimulationTimeout = absl::Seconds(180);

// Tells whether one origin ("Debian-Security:12/stable-security") is a
// security origin.
using OriginClassifier = std::function<bool(std::string_view origin)>;

// Runs `apt-get --just-print --quiet -o
// APT::Get::Show-User-Simulation-Note=false dist-upgrade` with a fixed
// environment and a 180 s limit, and returns its standard output (at most
// 8 MiB). Error: "collect: simulating an upgrade: CAUSE (stderr: TEXT)".
[[nodiscard]] base::Result<std::string> SimulateUpgrade(const base::Context& ctx);
[[nodiscard]] base::Result<std::string> SimulateUpgradeOn(const Host& host,
                                                          const base::Context& ctx);

// The upgrades ("Inst" lines) of a simulation's output, in the tool's
// order. Other lines are skipped; a line over kMaxSimulationLine bytes ends
// the parse and what was found before it is returned. Without a classifier
// no package is marked as security.
[[nodiscard]] std::vector<Package> ParseSimulation(std::string_view output,
                                                   const OriginClassifier& classifier = {});

// The report of a whole list: counts over all of it, the first
// kMaxReportedPackages packages.
[[nodiscard]] PackageReport Summarise(const std::vector<Package>& packages);

// The captured standard error for an error message: trimmed, cut to 400
// bytes followed by "…" when longer; empty without a result.
[[nodiscard]] std::string TruncateForError(const std::optional<run::Execution>& result);

}  // namespace morlend::collect
