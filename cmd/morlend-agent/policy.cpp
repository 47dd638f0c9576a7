// morlend-agent policy check: the local policy exactly as the agent would
// apply it. It reads the file with the agent's own loader and never talks to
// the control plane.
#include "internal/policy/policy.h"

#include <unistd.h>

#include <string>

#include "absl/time/clock.h"
#include "cmd/morlend-agent/commands.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/policy/decide.h"

namespace morlend::cmd {

int PolicyCommand(Args args) {
  if (args.empty() || args[0] != "check") {
    WriteAll(STDERR_FILENO, "usage: morlend-agent policy check [--policy PATH]\n");
    return 2;
  }
  base::flags::FlagSet fs("policy check");
  std::string* path = fs.String("policy", policy::kDefaultPolicyPath, "policy file to validate");
  if (auto parsed = fs.Parse(args.subspan(1)); !parsed.ok()) return parsed.exit_status();

  policy::Loaded loaded = policy::LoadFrom(*path);
  std::string out;
  if (loaded.error) {
    if (!base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
      WriteAll(STDERR_FILENO, base::Sprintf("%s is not valid: %v\n", *path, *loaded.error));
      WriteAll(STDERR_FILENO, "this host would refuse all privileged work until it is fixed\n");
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
  return WriteOutput(out) ? 0 : 1;
}

}  // namespace morlend::cmd
