/*
 * Gathers the two reboot signals and merges them into one report. RebootMarkerAt checks the marker
 * file and reads its package list. RunNeedrestartOn runs needrestart through the host runner, and
 * FinishNeedrestart parses its output with ParseNeedrestart and decides whether the run's error
 * counts. CombineRebootSignals joins the marker state and the needrestart result into a
 * RebootReport. The argumentless forms use a default Host with the fixed locations.
 */
#include "internal/collect/needrestart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "absl/strings/ascii.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/lines.h"

namespace morlend::collect {
namespace {

// A decimal integer with an optional sign, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars does not accept a leading '+', so it is stripped first; "+-5" is refused so that a
  // value carries at most one sign.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters, as in "2x", or a value outside int64_t give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RebootMarkerState RebootMarker() { return RebootMarkerAt(Host{}); }

RebootMarkerState RebootMarkerAt(const Host& host) {
  RebootMarkerState st;
  struct stat sb;
  // Any stat failure, not only a missing file, leaves `present` false.
  if (stat(host.reboot_marker.c_str(), &sb) != 0) return st;
  st.present = true;
  // The list read is capped at 16 MiB; if the read fails, the marker still counts as present, with
  // no packages.
  auto list = base::ReadFile(host.reboot_packages, size_t{16} << 20);
  if (!list) return st;
  for (std::string_view piece : base::Split(*list, '\n')) {
    piece = base::TrimSpace(piece);
    // Blank lines are skipped; once kMaxRebootReasons names are kept, later lines are read but
    // ignored.
    if (piece.empty() || st.packages.size() == kMaxRebootReasons) continue;
    st.packages.emplace_back(piece);
  }
  return st;
}

NeedrestartOutcome RunNeedrestart(const base::Context& ctx) {
  return RunNeedrestartOn(Host{}, ctx);
}

NeedrestartOutcome RunNeedrestartOn(const Host& host, const base::Context& ctx) {
  struct stat sb;
  // Only ENOENT means not installed; any other stat failure still attempts the run.
  if (stat(host.needrestart.c_str(), &sb) != 0 && errno == ENOENT) return {};
  run::Outcome got =
      RunOn(host, ctx, absl::ZeroDuration(), std::nullopt, host.needrestart, {"-b", "-r", "l"});
  // With no result at all, needrestart counts as installed but failed.
  if (!got.result) {
    NeedrestartOutcome out;
    out.result.installed = true;
    out.result.failed = true;
    out.error = got.error;
    return out;
  }
  return FinishNeedrestart(got.result->stdout_text, got.error);
}

NeedrestartOutcome FinishNeedrestart(std::string_view output,
                                     const std::optional<base::Error>& run_error) {
  NeedrestartOutcome out;
  out.result = ParseNeedrestart(output);
  out.result.installed = true;
  // The effective uid is recorded so that CombineRebootSignals marks the service scan complete
  // only for root runs.
  out.result.ran_as_root = geteuid() == 0;
  // A runner error is ignored when the output still gave a service or a nonzero kernel status; for
  // example, a nonzero exit with "NEEDRESTART-KSTA: 3" is not a failure.
  if (run_error && out.result.services.empty() && out.result.kernel_status == 0) {
    out.result.failed = true;
    out.error = run_error;
  }
  return out;
}

NeedrestartResult ParseNeedrestart(std::string_view output) {
  NeedrestartResult r;
  ForEachLine(output, kMaxNeedrestartLine, [&](std::string_view line) {
    size_t colon = line.find(':');
    // Lines without a colon are ignored; an over-long line stops ForEachLine, and whatever was
    // parsed before it is kept.
    if (colon == std::string_view::npos) return;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (key == "NEEDRESTART-SVC") {
      if (!value.empty()) r.services.emplace_back(value);
    } else if (key == "NEEDRESTART-KCUR") {
      r.running_kernel = std::string(value);
    } else if (key == "NEEDRESTART-KEXP") {
      r.expected_kernel = std::string(value);
    } else if (key == "NEEDRESTART-KSTA") {
      // An unparsable KSTA value leaves the earlier status in place.
      if (auto v = parseDecimal(value)) r.kernel_status = *v;
    }
  });
  return r;
}

RebootReport CombineRebootSignals(bool marker_present,
                                  const std::vector<std::string>& marker_packages,
                                  const NeedrestartResult& nr) {
  RebootReport r;
  r.reasons = marker_packages;
  std::vector<std::string> sources;
  if (marker_present) {
    r.required = true;
    sources.emplace_back("/var/run/reboot-required");
  }
  // A KSTA of 2 or more requires a reboot; for example, KSTA 3 adds the source "needrestart (KSTA
  // 3)".
  if (nr.installed && nr.kernel_status >= 2) {
    r.required = true;
    sources.push_back(base::Sprintf("needrestart (KSTA %d)", nr.kernel_status));
    if (!nr.expected_kernel.empty() && nr.expected_kernel != nr.running_kernel) {
      r.reasons.push_back("kernel " + nr.expected_kernel + " installed, " + nr.running_kernel +
                          " running");
    }
  }
  // Without the marker, the report is conclusive only when needrestart ran and did not fail.
  r.conclusive = marker_present || (nr.installed && !nr.failed);
  // Sources are joined with commas, as in "/var/run/reboot-required, needrestart (KSTA 3)".
  if (!sources.empty()) {
    for (const auto& s : sources) {
      if (!r.source.empty()) r.source += ", ";
      r.source += s;
    }
  } else if (nr.failed) {
    r.source = "needrestart failed";
  } else if (nr.installed) {
    r.source = "needrestart reports no reboot needed";
  } else {
    r.source = "no reboot marker and needrestart is not installed";
  }
  // The cap comes after the kernel reason is appended, so if the marker already listed
  // kMaxRebootReasons packages, the kernel reason is the one cut.
  if (r.reasons.size() > kMaxRebootReasons) {
    r.reasons.resize(kMaxRebootReasons);
    r.reasons_truncated = true;
  }
  r.services = nr.services;
  r.service_scan_complete = nr.ran_as_root;
  return r;
}

}  // namespace morlend::collect
