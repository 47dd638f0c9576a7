#include "internal/helper/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/apt.h"
#include "internal/collect/osrelease.h"
#include "internal/collect/platform/platform.h"
#include "internal/helper/reboot.h"
#include "re2/re2.h"

namespace morlend::helper {
namespace {

constexpr absl::Duration kConfigureTimeout = absl::Minutes(15);
constexpr absl::Duration kUpdateTimeout = absl::Minutes(10);
constexpr absl::Duration kUpgradeTimeout = absl::Minutes(40);

// A Debian package name, optionally with its architecture; anything else
// is not handed to apt-get.
const RE2& packageName() {
  static const RE2 re(R"([a-z0-9][a-z0-9+.\-]*(:[a-z0-9\-]+)?)");
  return re;
}

// The end of everything the tools printed, never more than kMaxOutputBytes.
class Transcript {
 public:
  void Add(std::string_view text) {
    text_.append(text);
    if (text_.size() > kMaxOutputBytes) {
      size_t cut = text_.size() - kMaxOutputBytes;
      // Start on a character, not inside one.
      while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
      text_.erase(0, cut);
      truncated_ = true;
    }
  }
  void Line(std::string_view line) {
    Add(line);
    Add("\n");
  }
  void Run(const std::string& command, const run::Outcome& outcome) {
    Line("$ " + command);
    if (!outcome.result) return;
    Add(outcome.result->stdout_text);
    Add(outcome.result->stderr_text);
    if (!text_.empty() && text_.back() != '\n') Add("\n");
  }
  [[nodiscard]] privsep::Response Reply(privsep::ExitCode exit_code, std::string error) const {
    privsep::Response r;
    r.exit_code = privsep::Code(exit_code);
    r.output = base::ToValidUTF8(text_);
    r.output_truncated = truncated_;
    r.error = std::move(error);
    return r;
  }

 private:
  std::string text_;
  bool truncated_ = false;
};

std::string commandLine(const run::Program& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const std::string& a : args) out += " " + a;
  return out;
}

// Waits until nobody holds the lock at `path` (a file that does not exist
// is held by nobody). Only looks: the tools take the lock themselves.
base::Result<void> waitForLock(const base::Context& ctx, const ApplyConfig& config) {
  const absl::Time until = absl::Now() + config.lock_wait;
  while (true) {
    auto fd = base::Open(config.dpkg_lock, O_RDONLY | O_CLOEXEC);
    if (!fd) {
      if (base::Is(fd.error(), base::ErrNotExist)) return {};
      return base::Fail(fd.error());
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd->get(), F_OFD_GETLK, &probe) != 0) {
      return base::Fail(base::PathError("lock", config.dpkg_lock, errno));
    }
    if (probe.l_type == F_UNLCK) return {};
    if (absl::Now() >= until) {
      if (probe.l_pid > 0) {
        return base::Failf("%s is still held (by process %d) after %s", config.dpkg_lock,
                           static_cast<int64_t>(probe.l_pid), config.lock_wait);
      }
      return base::Failf("%s is still held after %s", config.dpkg_lock, config.lock_wait);
    }
    TRY(base::Sleep(ctx, std::min(config.lock_poll, until - absl::Now())));
  }
}

constexpr privsep::ExitCode kFailed = privsep::ExitCode::kFailed;
constexpr privsep::ExitCode kRefusedByPolicy = privsep::ExitCode::kRefusedByPolicy;

struct ToolStep {
  std::string what;     // names the step in the errors: "refreshing the package lists"
  std::string command;  // and its tool: "apt-get update"
  run::Program program;
  std::vector<std::string> args;
  absl::Duration timeout;
};

// One run of a job: what it acts for and what the tools printed so far.
struct Progress {
  const base::Context& stop;
  const ApplyConfig& config;
  const ApplyJob& job;
  Transcript out;
};

// The reply that ends the run before `what` when the helper is stopping.
std::optional<privsep::Response> stoppedBefore(const Progress& p, std::string_view what) {
  if (!p.stop.Done()) return std::nullopt;
  return p.out.Reply(kFailed, base::Sprintf("helper: stopped before %s", what));
}

// Waits for the lock, asks the policy again and runs the step; the reply
// that ends the run there, or nullopt when it goes on.
std::optional<privsep::Response> runStep(Progress& p, const ToolStep& s) {
  if (auto end = stoppedBefore(p, s.what)) return end;
  if (auto locked = waitForLock(p.stop, p.config); !locked) {
    if (auto end = stoppedBefore(p, s.what)) return end;
    p.out.Line("waiting for the dpkg lock: " + locked.error().Message());
    return p.out.Reply(kFailed, "helper: waiting for the dpkg lock: " + locked.error().Message());
  }
  // The lock wait, and every step before, may have taken minutes: the
  // owner may have paused the host or changed the policy meanwhile.
  const policy::Decision decision = p.job.may_apply();
  if (!decision.allowed()) {
    return p.out.Reply(kRefusedByPolicy, base::Sprintf("%s (before %s)", decision.reason, s.what));
  }
  const run::Outcome outcome = collect::RunOn(p.config.host, base::Context(), s.timeout,
                                              PackageToolEnv(), s.program, s.args);
  p.out.Run(commandLine(s.program, s.args), outcome);
  if (outcome.error) {
    return p.out.Reply(
        kFailed, base::Sprintf("helper: %s (%s): %s", s.what, s.command, outcome.error->Message()));
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<collect::Platform>> platformFor(const ApplyConfig& config) {
  const auto release = TRY(collect::ParseOSRelease(config.os_release));
  collect::DistributionOutcome found = collect::DistributionFromOSRelease(release);
  if (found.error) return base::Fail(*found.error);
  return collect::platform::NewFor(found.dist, config.host);
}

std::vector<std::string> aptOptions(const ApplyConfig& config) {
  const int64_t lock_seconds = std::max<int64_t>(1, absl::ToInt64Seconds(config.lock_wait));
  return {"-q", "-y",
          "-o", "Dpkg::Options::=--force-confdef",
          "-o", "Dpkg::Options::=--force-confold",
          "-o", base::Sprintf("DPkg::Lock::Timeout=%d", lock_seconds)};
}

// The installed packages the simulation marks as security upgrades.
base::Result<std::vector<std::string>> securityUpgrades(const base::Context& ctx,
                                                        const collect::Platform& platform) {
  const std::vector<collect::Package> packages = TRY(platform.UpgradablePackages(ctx));
  std::vector<std::string> names;
  for (const collect::Package& p : packages) {
    if (!p.security || p.current_version.empty()) continue;
    if (!RE2::FullMatch(p.name, packageName())) {
      return base::Failf("the simulation names a package %q that is not a package name", p.name);
    }
    if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
  }
  return names;
}

}  // namespace

std::vector<std::string> PackageToolEnv() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "DEBIAN_FRONTEND=noninteractive",
          "APT_LISTCHANGES_FRONTEND=none",
          // needrestart lists what needs a restart and restarts nothing: units
          // are restarted only through service intents the policy allows.
          "NEEDRESTART_MODE=l"};
}

std::vector<run::Program> ApplyAllowlist() {
  return {"/usr/bin/apt-get", "/usr/bin/dpkg", "/usr/sbin/needrestart"};
}

ApplyConfig ApplyForHost() {
  ApplyConfig c;
  c.host.allowlist = ApplyAllowlist();
  return c;
}

privsep::Response ApplyUpdates(const base::Context& stop, const ApplyConfig& config,
                               const ApplyJob& job) {
  Progress p{stop, config, job, {}};
  const bool security_only = job.intent == "packages.applySecurity";
  if (!security_only && job.intent != "packages.applyAll") {
    return p.out.Reply(kFailed, base::Sprintf("helper: %s is not an update intent", job.intent));
  }
  // The platform is found before anything changes, so a host it cannot
  // classify is left as it was.
  std::unique_ptr<collect::Platform> platform;
  if (security_only || job.reboot_if_required) {
    auto found = platformFor(config);
    if (!found) {
      return p.out.Reply(kFailed, base::Sprintf("helper: identifying the distribution: %s",
                                                found.error().Message()));
    }
    platform = std::move(*found);
  }

  const ToolStep configure{"finishing an interrupted dpkg run",
                           "dpkg --configure -a",
                           config.dpkg,
                           {"--force-confdef", "--force-confold", "--configure", "-a"},
                           kConfigureTimeout};
  if (auto end = runStep(p, configure)) return *end;

  // Without --error-on=any, an index that could not be fetched is only a
  // warning and apt-get exits 0, leaving the old lists in place.
  const ToolStep update{"refreshing the package lists",
                        "apt-get update",
                        config.host.apt_get,
                        {"-q", "--error-on=any", "update"},
                        kUpdateTimeout};
  if (auto end = runStep(p, update)) return *end;

  std::vector<std::string> args = aptOptions(config);
  if (security_only) {
    constexpr char kListing[] = "listing the security upgrades";
    if (auto end = stoppedBefore(p, kListing)) return *end;
    auto names = securityUpgrades(base::Context(), *platform);
    if (!names) {
      return p.out.Reply(kFailed,
                         base::Sprintf("helper: %s: %s", kListing, names.error().Message()));
    }
    if (names->empty()) {
      p.out.Line("no security upgrades are pending");
      return p.out.Reply(privsep::ExitCode::kSucceeded, "");
    }
    p.out.Line(base::Sprintf("security upgrades: %s", absl::StrJoin(*names, " ")));
    args.push_back("--no-remove");
    args.push_back("install");
    args.push_back("--only-upgrade");
    args.insert(args.end(), names->begin(), names->end());
    const ToolStep install{"installing the security upgrades", "apt-get install",
                           config.host.apt_get, std::move(args), kUpgradeTimeout};
    if (auto end = runStep(p, install)) return *end;
    return p.out.Reply(privsep::ExitCode::kSucceeded, "");
  }

  args.push_back("dist-upgrade");
  const ToolStep upgrade{"upgrading all packages", "apt-get dist-upgrade", config.host.apt_get,
                         std::move(args), kUpgradeTimeout};
  if (auto end = runStep(p, upgrade)) return *end;
  if (!job.reboot_if_required) return p.out.Reply(privsep::ExitCode::kSucceeded, "");

  if (auto end = stoppedBefore(p, "scheduling the reboot (the updates are installed)")) {
    return *end;
  }
  const collect::RebootOutcome signals = platform->RebootRequired(base::Context());
  if (!signals.report.required) {
    p.out.Line(base::Sprintf("no reboot is required (%s)", signals.report.source));
    return p.out.Reply(privsep::ExitCode::kSucceeded, "");
  }
  const absl::Time now = job.now();
  const policy::Decision decision = job.may_reboot(now, kFollowUpRebootDelaySeconds);
  if (!decision.allowed()) {
    p.out.Line(base::Sprintf("a reboot is required (%s) but is not scheduled: %s",
                             signals.report.source, decision.reason));
    return p.out.Reply(privsep::ExitCode::kSucceeded, "");
  }
  RebootRequest reboot;
  reboot.delay_seconds = kFollowUpRebootDelaySeconds;
  reboot.message = kFollowUpRebootMessage;
  reboot.now = now;
  reboot.job_id = job.job_id;
  if (!job.paused_path.empty()) reboot.paused_path = job.paused_path;
  auto at = ScheduleReboot(stop, reboot);
  if (!at) {
    return p.out.Reply(kFailed, base::Sprintf("helper: the updates are installed, but scheduling "
                                              "the reboot failed: %s",
                                              at.error().Message()));
  }
  p.out.Line(base::Sprintf("a reboot is required (%s) and is scheduled for %s",
                           signals.report.source, base::Timestamp::UTC(*at).RFC3339Seconds()));
  return p.out.Reply(privsep::ExitCode::kSucceeded, "");
}

DpkgAudit AuditDpkg(const base::Context& ctx, const ApplyConfig& config) {
  // It only reads the database.
  constexpr absl::Duration kAuditTimeout = absl::Minutes(1);
  const std::vector<std::string> args = {"--audit"};
  const run::Outcome outcome =
      collect::RunOn(config.host, ctx, kAuditTimeout, PackageToolEnv(), config.dpkg, args);
  Transcript out;
  out.Run(commandLine(config.dpkg, args), outcome);
  DpkgAudit audit;
  audit.output = out.Reply(privsep::ExitCode::kSucceeded, "").output;
  // dpkg lists what needs attention on standard output; newer versions
  // also exit 1 when they list anything.
  const bool listed = outcome.result && !base::TrimSpace(outcome.result->stdout_text).empty();
  if (listed) {
    audit.summary =
        "dpkg --audit lists packages left unfinished (see the output); the next update job "
        "finishes them first (dpkg --configure -a)";
  } else if (outcome.error) {
    audit.summary =
        base::Sprintf("dpkg's state could not be checked (dpkg --audit): %v", *outcome.error);
  } else {
    audit.summary = "dpkg --audit lists no package left half-installed or half-configured";
  }
  return audit;
}

}  // namespace morlend::helper
