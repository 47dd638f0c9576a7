// morlend-agent run: the service mode. An enrolled host runs the agent's
// main loop; any other host stays up, contacts nobody, and reports its
// local policy at a fixed interval.
#include <optional>
#include <string>

#include "cmd/morlend-agent/commands.h"
#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/intent/intent.h"
#include "internal/policy/decide.h"
#include "internal/policy/policy.h"
#include "internal/privsep/privsep.h"
#include "internal/selfexe/selfexe.h"

namespace morlend::cmd {
namespace {

// Reads the policy and logs the report of what this host would enforce.
void reportState(const std::string& policy_path) {
  policy::Loaded loaded = policy::LoadFrom(policy_path);
  if (loaded.error) {
    if (base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
      base::log::Warn("no policy file; using the built-in default", {{"path", policy_path}});
    } else {
      base::log::Error("policy could not be read; this host will refuse all privileged work",
                       {{"path", policy_path}, {"error", *loaded.error}});
    }
  }
  const policy::Policy& p = loaded.policy;
  base::log::Info("effective local policy",
                  {{"source", p.Source()},
                   {"updates_allow", std::string(policy::ToString(p.updates.allow))},
                   {"auto_apply", p.updates.auto_apply},
                   {"window", p.window().String()},
                   {"timezone", p.updates.timezone},
                   {"reboot", std::string(policy::ToString(p.updates.reboot))},
                   {"restartable", p.services.restartable},
                   {"max_job_age_seconds", p.limits.max_job_age_seconds},
                   {"paused", policy::Paused()}});
}

// The unenrolled loop: a report every `interval`, the first one interval
// after the start, until `ctx` is cancelled. Ticks that fall due while a
// report runs late are dropped, not bunched. The ticks are kept on the
// monotonic clock, which a step of the wall clock does not move. No job
// ever runs here, so every tick may move to a new version of the agent.
int idle(const base::Context& ctx, const std::string& policy_path, absl::Duration interval,
         selfexe::SelfUpdate* self) {
  absl::Duration next = base::MonotonicNow() + interval;
  while (agent::Sleep(ctx, next - base::MonotonicNow())) {
    if (self != nullptr) self->AtRest(ctx);
    reportState(policy_path);
    next += interval;
    if (const absl::Duration now = base::MonotonicNow(); next <= now) {
      next += absl::Ceil(now - next + absl::Nanoseconds(1), interval);
    }
  }
  base::log::Info("morlend agent stopping");
  return 0;
}

base::Result<void> positive(const absl::Duration& d) {
  if (d <= absl::ZeroDuration()) return base::Fail("must be positive");
  return {};
}

}  // namespace

int RunCommand(Args args) {
  base::flags::FlagSet fs("run");
  std::string* policy_path = fs.String("policy", policy::kDefaultPolicyPath, "policy file to read");
  std::string* state_dir =
      fs.String("state-dir", agent::kDefaultStateDir, "directory holding enrolment state");
  absl::Duration* report_interval =
      fs.Duration("report-interval", absl::Minutes(15),
                  "how often an unenrolled agent re-reads and reports local state", positive);
  bool* no_startup_jitter =
      fs.Bool("no-startup-jitter", false,
              "contact the control plane immediately instead of waiting a random delay");
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();

  SetupLogging();
  base::SignalScope stop{base::Context()};
  // A predecessor that re-executed this program left them blocked, so that
  // a stop sent during the exec waits for the handlers just installed.
  selfexe::UnblockStopSignals();

  // Taken before anything else can replace the file: the image that runs.
  std::optional<selfexe::SelfUpdate> self;
  if (auto program = selfexe::CurrentProgram(); program) {
    self.emplace(*std::move(program));
  } else {
    base::log::Warn(
        "cannot watch the agent's program file; a new version takes effect at the next restart",
        {{"error", program.error()}});
  }

  // The logger's own "version" and "commit" say which build starts.
  base::log::Info("morlend agent starting",
                  {{"state_dir", *state_dir},
                   {"intents", static_cast<int64_t>(intent::Names().size())},
                   {"helper_sockets", privsep::Endpoints()}});
  reportState(*policy_path);

  auto built = agent::New({.state_dir = *state_dir,
                           .policy_path = *policy_path,
                           .elevate = nullptr,
                           .at_rest = [&self](const base::Context& ctx) {
                             if (self) self->AtRest(ctx);
                           }});
  if (!built) {
    base::log::Warn("not enrolled; reporting local state only",
                    {{"error", built.error()},
                     {"note",
                      "run `morlend enroll --server URL --token TOKEN` to connect this host. "
                      "Updates continue to be applied from the local policy either way."}});
    return idle(stop.context(), *policy_path, *report_interval, self ? &*self : nullptr);
  }
  if (auto ran = (*built)->Run(stop.context(), *no_startup_jitter); !ran) {
    base::log::Error("the agent stopped with an error", {{"error", ran.error()}});
    return 1;
  }
  return 0;
}

}  // namespace morlend::cmd
