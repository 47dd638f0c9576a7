/*
 * Runs the package tool's upgrade simulation through the host runner and turns its output into
 * package records. SimulateUpgrade is SimulateUpgradeOn with a default Host; it returns the
 * captured standard output, or an error that wraps the run failure and adds stderr trimmed by
 * TruncateForError. ParseSimulation walks the output line by line with ForEachLine and picks out
 * "Inst" lines with one shared regular expression. It then splits the parenthesised part into
 * candidate version, origins and an optional architecture. Summarise counts the whole list and
 * keeps only its first kMaxReportedPackages.
 */
#include "internal/collect/apt.h"

#include <re2/re2.h>

#include "absl/strings/ascii.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/lines.h"

namespace morlend::collect {
namespace {

// Byte semantics: tool output may hold any bytes, and a package name or
// version is whatever lies between the delimiters.
const RE2& instLine() {
  // Built once, on first use, and never freed, so the returned reference stays valid for the whole
  // process. Latin-1 mode treats each byte as one character, so invalid UTF-8 still matches.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    // The groups are the name, the optional bracketed installed version, and the parenthesised
    // text up to the first ')'. The ^ anchor requires "Inst" at the start of the line.
    return new RE2(R"(^Inst\s+(\S+)(?:\s+\[([^\]]*)\])?\s+\(([^)]*)\))", opts);
  }();
  return *re;
}

constexpr size_t kMaxErrorText = 400;

}  // namespace

base::Result<std::string> SimulateUpgrade(const base::Context& ctx) {
  return SimulateUpgradeOn(Host{}, ctx);
}

base::Result<std::string> SimulateUpgradeOn(const Host& host, const base::Context& ctx) {
  run::Outcome got =
      RunOn(host, ctx, kSimulationTimeout,
            std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                                     "DEBIAN_FRONTEND=noninteractive"},
            host.apt_get,
            {"--just-print", "--quiet", "-o", "APT::Get::Show-User-Simulation-Note=false",
             "dist-upgrade"});
  // A run that reports no error but has no result is also treated as a failure, under the fallback
  // cause "run: no result".
  if (got.error || !got.result) {
    // The runner gives a result whenever it reports no error.
    const base::Error err = got.error.value_or(base::Error("run: no result"));
    return base::Failf("collect: simulating an upgrade: %w (stderr: %s)", err,
                       TruncateForError(got.result));
  }
  return std::move(got.result->stdout_text);
}

std::vector<Package> ParseSimulation(std::string_view output, const OriginClassifier& classifier) {
  std::vector<Package> out;
  const RE2& re = instLine();
  ForEachLine(output, kMaxSimulationLine, [&](std::string_view line) {
    re2::StringPiece name_sp, current_sp, paren_sp;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &name_sp, &current_sp,
                           &paren_sp)) {
      return;
    }
    std::string_view paren(paren_sp.data(), paren_sp.size());
    Package p;
    p.name = std::string(name_sp.data(), name_sp.size());
    p.current_version = std::string(current_sp.data(), current_sp.size());
    // A trailing architecture counts only if the last '[' is matched by a final ']'. For "2
    // [arm64]" the size arithmetic strips both brackets to give "arm64" and leaves "2".
    size_t open = paren.rfind('[');
    if (open != std::string_view::npos && !paren.empty() && paren.back() == ']') {
      p.architecture =
          std::string(base::TrimSpace(paren.substr(open + 1, paren.size() - open - 2)));
      paren = base::TrimSpace(paren.substr(0, open));
    }
    // The candidate version runs up to the first space. Without a space the whole text is the
    // version and there are no origins.
    size_t space = paren.find(' ');
    p.candidate_version = std::string(paren.substr(0, space));
    if (space != std::string_view::npos) {
      for (std::string_view piece : base::Split(paren.substr(space + 1), ',')) {
        piece = base::TrimSpace(piece);
        // Blank pieces from stray commas are dropped, so "a ,, b" yields two origins.
        if (piece.empty()) continue;
        p.origins.emplace_back(piece);
        // One matching origin is enough to mark the package as security.
        if (classifier && classifier(piece)) p.security = true;
      }
    }
    out.push_back(std::move(p));
  });
  return out;
}

PackageReport Summarise(const std::vector<Package>& packages) {
  PackageReport r;
  for (const auto& p : packages) {
    if (p.security) ++r.upgradable_security;
  }
  r.upgradable_total = static_cast<int64_t>(packages.size());
  size_t keep = std::min(packages.size(), kMaxReportedPackages);
  r.packages.assign(packages.begin(), packages.begin() + static_cast<ptrdiff_t>(keep));
  // The list is marked truncated only when it has more packages than the limit; exactly the limit
  // keeps everything.
  r.truncated = packages.size() > kMaxReportedPackages;
  return r;
}

std::string TruncateForError(const std::optional<run::Execution>& result) {
  if (!result) return "";
  std::string_view s = base::TrimSpace(result->stderr_text);
  if (s.size() <= kMaxErrorText) return std::string(s);
  // The cut counts bytes, so it can split a multi-byte character just before the ellipsis.
  return std::string(s.substr(0, kMaxErrorText)) + "\u2026";
}

}  // namespace morlend::collect
