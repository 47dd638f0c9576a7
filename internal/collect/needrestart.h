// Reboot signals: the distribution's reboot marker and needrestart's batch
// report, and how the two combine into a RebootReport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/host.h"
#include "internal/collect/records.h"

namespace morlend::collect {

// The longest needrestart line parsed; a longer one ends the parse.
inline constexpr size_t kMaxNeedrestartLine = size_t{64} * 1024;

// The reboot marker's presence and the packages its list names.
struct RebootMarkerState {
  bool present = false;
  std::vector<std::string> packages;  // at most kMaxRebootReasons, in file order
};

// Looks at /var/run/reboot-required and its ".pkgs" list. Any failure to
// examine the marker means no marker; an unreadable list means no packages.
[[nodiscard]] RebootMarkerState RebootMarker();
[[nodiscard]] RebootMarkerState RebootMarkerAt(const Host& host);

// A result and the run's error. Not a Result: a failed run still reports
// what it found (Installed, Failed).
struct NeedrestartOutcome {
  NeedrestartResult result;
  std::optional<base::Error> error;
};

// Runs `needrestart -b -r l` when it is installed. Not installed is no
// error (Installed false). A run that failed without a usable line sets
// Failed and returns the runner's error.
[[nodiscard]] NeedrestartOutcome RunNeedrestart(const base::Context& ctx);
[[nodiscard]] NeedrestartOutcome RunNeedrestartOn(const Host& host, const base::Context& ctx);

// The result of a finished run from its output and the runner's error: a
// runner error counts only when the output had no service and no kernel
// status.
[[nodiscard]] NeedrestartOutcome FinishNeedrestart(std::string_view output,
                                                   const std::optional<base::Error>& run_error);

// The NEEDRESTART-* lines of a batch report: kernel_status, running_kernel,
// expected_kernel and services; nothing else is set.
[[nodiscard]] NeedrestartResult ParseNeedrestart(std::string_view output);

// The report from both signals.
[[nodiscard]] RebootReport CombineRebootSignals(bool marker_present,
                                                const std::vector<std::string>& marker_packages,
                                                const NeedrestartResult& needrestart);

}  // namespace morlend::collect
