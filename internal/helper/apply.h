// packages.applySecurity and packages.applyAll with apt-get and dpkg.
//
// Both first wait (a bounded time) until no other package tool holds the
// dpkg lock, finish an interrupted dpkg run (dpkg --configure -a) and
// refresh the package lists; every tool runs non-interactively and keeps
// configuration files the host owner changed. applySecurity then names to
// apt-get exactly the installed packages that the same simulation and the
// same security classifier as the facts mark as security upgrades, with
// --only-upgrade (what they need comes in as their dependencies) and
// --no-remove; applyAll runs the full upgrade and, when asked, schedules a
// reboot afterwards if the host's reboot signals call for one and the reboot
// rule allows it at that moment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/collect/host.h"
#include "internal/policy/decide.h"
#include "internal/privsep/privsep.h"

namespace morlend::helper {

// The most output a reply carries: the end of the tools' transcript.
inline constexpr size_t kMaxOutputBytes = size_t{64} * 1024;
// How long to wait for another package tool to let go of the dpkg lock.
inline constexpr absl::Duration kLockWait = absl::Minutes(5);
// The delay of the reboot that follows an upgrade, so the reply is out first.
inline constexpr int64_t kFollowUpRebootDelaySeconds = 60;
inline constexpr char kFollowUpRebootMessage[] = "rebooting to finish installing updates";

// The environment every package tool runs with.
[[nodiscard]] std::vector<std::string> PackageToolEnv();

struct ApplyConfig {
  // The programs (apt-get, needrestart) and reboot marker the platform
  // uses; its allow-list is the helper's own (ApplyAllowlist).
  collect::Host host;
  run::Program dpkg = "/usr/bin/dpkg";
  std::string os_release = "/etc/os-release";
  // The lock every dpkg front end takes first.
  std::string dpkg_lock = "/var/lib/dpkg/lock-frontend";
  absl::Duration lock_wait = kLockWait;
  absl::Duration lock_poll = absl::Seconds(1);
};

// The programs the apply-updates helper may start: apt-get, dpkg and
// needrestart (for the reboot signals), at the standard paths.
[[nodiscard]] std::vector<run::Program> ApplyAllowlist();
// The real locations.
[[nodiscard]] ApplyConfig ApplyForHost();

struct ApplyJob {
  std::string intent;  // packages.applySecurity or packages.applyAll
  // The job's id and the pause marker, for the follow-up reboot's record:
  // its cancel line names the job.
  std::string job_id;
  std::string paused_path;
  bool reboot_if_required = false;
  // The host owner's word on this job as it stands when asked (policy and
  // pause marker read afresh, the job's own intent, parameters and issue
  // time): asked again before every step, after its wait for the lock.
  std::function<policy::Decision()> may_apply;
  // The reboot rule as it stands at `now` for a reboot `delay_seconds`
  // after it, as ScheduleReboot is then asked to schedule it (policy and
  // pause marker read afresh): for the reboot after the upgrade.
  std::function<policy::Decision(absl::Time now, int64_t delay_seconds)> may_reboot;
  std::function<absl::Time()> now;
};

// Runs the job; the reply carries the last kMaxOutputBytes of what the
// tools printed, and when the run ends early an error naming the step:
//   "helper: waiting for the dpkg lock: ..."
//   "helper: finishing an interrupted dpkg run (dpkg --configure -a): ..."
//   "helper: refreshing the package lists (apt-get update): ..." (an index
//       that could not be fetched fails the step: nothing is installed
//       from lists that are not current)
//   "helper: listing the security upgrades: ..."
//   "helper: installing the security upgrades (apt-get install): ..."
//   "helper: upgrading all packages (apt-get dist-upgrade): ..."
//   "helper: the updates are installed, but scheduling the reboot failed: ..."
// with exit code 1. When job.may_apply refuses before a step, the exit code
// is 3 and the error is the decision's reason followed by " (before
// STEP)", STEP as the errors above name it ("installing the security
// upgrades").
//
// `stop` ending (a stop of the service) cuts no tool short: killing apt-get
// or dpkg half-way leaves packages unpacked but not configured, and every
// step has its own time limit. The step under way finishes, a wait for the
// lock ends at once, and no further step starts: exit code 1 with
// "helper: stopped before STEP".
[[nodiscard]] privsep::Response ApplyUpdates(const base::Context& stop, const ApplyConfig& config,
                                             const ApplyJob& job);

// What dpkg's database tells after an apply that was cut off, from
// `dpkg --audit` (packages left half-installed, half-configured or
// awaiting triggers): one clause for an error text, and the tool's
// transcript.
struct DpkgAudit {
  std::string summary;
  std::string output;
};
[[nodiscard]] DpkgAudit AuditDpkg(const base::Context& ctx, const ApplyConfig& config);

}  // namespace morlend::helper
