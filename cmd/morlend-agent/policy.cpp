// morlend-agent policy check: the local policy exactly as the agent would
// apply it, and the trusted signers it would check destructive jobs
// against. It reads both files with the agent's own loaders and never talks
// to the control plane.
#include "internal/policy/policy.h"

#include <unistd.h>

#include <string>

#include "absl/time/clock.h"
#include "cmd/morlend-agent/commands.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/policy/decide.h"
#include "internal/signing/signers.h"

namespace morlend::cmd {

SignersCheck CheckTrustedSigners(const std::string& path) {
  const signing::LoadedSigners loaded = signing::LoadSignersFrom(path);
  SignersCheck check;
  if (loaded.error) {
    check.fault = base::Sprintf("%s is not valid: %v", path, *loaded.error);
    return check;
  }
  const signing::SignerSet& set = loaded.set;
  // A missing or keyless file is the owner's choice (a host that takes
  // routine work only), not a fault; it is said plainly all the same.
  if (set.Source() == path + signing::kAbsentSuffix) {
    check.report = base::Sprintf(
        "trusted signers     %s does not exist; no destructive job will be accepted\n", path);
  } else if (set.Empty()) {
    check.report = base::Sprintf(
        "trusted signers     %s holds no key; no destructive job will be accepted\n", path);
  } else {
    check.report = base::Sprintf("trusted signers     %s, %d key(s):\n", path, set.Len());
    for (const signing::PublicKey& key : set.Keys()) {
      const std::string backend =
          key.backend.empty() ? "" : base::Sprintf(" (backend %s)", key.backend);
      check.report += base::Sprintf("  %-26s %s%s\n", key.key_id, key.algorithm, backend);
    }
  }
  return check;
}

int PolicyCommand(Args args) {
  if (args.empty() || args[0] != "check") {
    WriteAll(STDERR_FILENO, "usage: morlend-agent policy check [--policy PATH]\n");
    return 2;
  }
  base::flags::FlagSet fs("policy check");
  std::string* path = fs.String("policy", policy::kDefaultPolicyPath, "policy file to validate");
  if (auto parsed = fs.Parse(args.subspan(1)); !parsed.ok()) return parsed.exit_status();

  policy::Loaded loaded = policy::LoadFrom(*path);
  // The signers are checked whatever the policy holds, so that one run
  // names every file that needs fixing.
  const SignersCheck signers = CheckTrustedSigners(signing::kTrustedSignersPath);
  auto report_signers_fault = [&signers] {
    if (signers.fault.empty()) return;
    WriteAll(STDERR_FILENO, signers.fault + "\n");
    WriteAll(STDERR_FILENO, "this host would refuse every destructive job until it is fixed\n");
  };
  std::string out;
  if (loaded.error) {
    if (!base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
      WriteAll(STDERR_FILENO, base::Sprintf("%s is not valid: %v\n", *path, *loaded.error));
      WriteAll(STDERR_FILENO, "this host would refuse all privileged work until it is fixed\n");
      report_signers_fault();
      return 1;
    }
    out += base::Sprintf("no policy file at %s; the built-in default would be used:\n", *path);
  }
  const policy::Policy& p = loaded.policy;
  out += base::Sprintf("source              %s\n", p.Source());
  out += base::Sprintf("updates.allow       %s\n", policy::ToString(p.updates.allow));
  out += base::Sprintf("updates.auto_apply  %t\n", p.updates.auto_apply);
  out += base::Sprintf("updates.window      %s (%s)\n", p.window(), p.updates.timezone);
  out += base::Sprintf("updates.reboot      %s\n", policy::ToString(p.updates.reboot));
  out += base::Sprintf("services.restartable %v\n", p.services.restartable);
  out += base::Sprintf("containers.report   %t\n", p.containers.report);
  out += base::Sprintf("limits.max_job_age_seconds %d\n", p.limits.max_job_age_seconds);
  out += base::Sprintf("paused              %t\n", policy::Paused());
  if (!p.window().Always()) {
    base::Timestamp now = base::Timestamp::In(absl::Now(), absl::LocalTimeZone());
    out += base::Sprintf("window next opens   %s\n", p.window().NextOpen(now).RFC3339Seconds());
  }
  // A valid policy is printed even beside a bad signers file: the policy
  // part of the answer holds, and the fault fails the command.
  out += signers.report;
  if (!WriteOutput(out)) return 1;
  report_signers_fault();
  return signers.fault.empty() ? 0 : 1;
}

}  // namespace morlend::cmd
