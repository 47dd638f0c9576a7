// doctor: checks the privileged path from the agent's own account.
//
// Probes every helper socket with an intent nothing serves: a correct helper
// refuses it, so a refusal is the good answer and exit code 0 is a fault of
// the helper build. Then reads the trusted signers as the agent would: a
// file it cannot use disables every destructive job as surely as a missing
// socket, so it fails the check too. Changes nothing on the host and never
// stops early; every socket is probed and the output keeps its order.
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cmd/morlend-agent/commands.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/intent/intent.h"
#include "internal/privsep/client.h"
#include "internal/run/run.h"
#include "internal/signing/signers.h"

namespace morlend::cmd {
namespace {

// Long enough for a loaded host, short enough that an operator waits.
constexpr absl::Duration kProbeLimit = absl::Seconds(10);

constexpr std::string_view kBrokenAdvice =
    "\nThis host reports fine and cannot be patched, restarted or rebooted by the control\n"
    "plane. Check that the three morlend-*.socket units are enabled and running, and that\n"
    "this account is in the morlend group.\n";

constexpr std::string_view kSignersAdvice =
    "\nThis host refuses every destructive job until /etc/morlend/trusted-signers is fixed:\n"
    "correct the line named above (each key stays on one line of its own) or remove it.\n";

}  // namespace

int DoctorCommand(Args args) {
  base::flags::FlagSet fs("doctor");
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();
  // Arguments that are not options are ignored.

  base::SignalScope signals{base::Context()};
  const base::Context& ctx = signals.context();
  // Report lines stop at the first failed write, which fails the command.
  bool written = true;
  auto say = [&written](const std::string& line) { written = written && WriteOutput(line); };

  say(base::Sprintf("running as        uid %d\n", ::getuid()));

  say("programs this build may start, and no others:\n");
  for (const run::Program& program : run::Allowlist()) say(base::Sprintf("  %s\n", program));

  say("privileged path:\n");
  privsep::Client client = privsep::NewClient();
  bool failed = false;
  for (const std::string& path : privsep::Endpoints()) {
    auto probe = base::WithTimeout(ctx, kProbeLimit);
    auto reply = client.Probe(probe.context(), path);
    if (!reply) {
      say(base::Sprintf("  %-32s unreachable: %v\n", path, reply.error()));
      failed = true;
    } else if (reply->exit_code != 0) {
      say(base::Sprintf("  %-32s reachable, and refuses what it does not serve\n", path));
    } else {
      say(base::Sprintf("  %-32s ANSWERED an intent nothing serves; this build is wrong\n", path));
      failed = true;
    }
  }

  say("intents that have a privileged route:\n");
  for (const auto& name : intent::Names()) {
    if (auto socket = privsep::Endpoint(name)) say(base::Sprintf("  %-26s %s\n", name, *socket));
  }

  const SignersCheck signers = CheckTrustedSigners(signing::kTrustedSignersPath);
  const bool signers_bad = !signers.fault.empty();
  say(signers_bad ? "trusted signers     " + signers.fault + "\n" : signers.report);

  if (failed) WriteAll(STDERR_FILENO, kBrokenAdvice);
  if (signers_bad) WriteAll(STDERR_FILENO, kSignersAdvice);
  if (failed || signers_bad) return 1;
  say("\nthe privileged path is intact\n");
  return written ? 0 : 1;
}

}  // namespace morlend::cmd
