// morlend-agent facts: the facts document as the agent would report it.
#include <unistd.h>

#include <string>

#include "cmd/morlend-agent/commands.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/digest.h"
#include "internal/collect/collect.h"
#include "internal/collect/collector/collector.h"
#include "internal/collect/platform/platform.h"
#include "internal/policy/policy.h"

namespace morlend::cmd {
namespace {

// Builds the human-readable summary. Each line is a label padded to 20 columns followed by its
// value, and the tests read values back at that fixed offset, so the padding must stay exactly 20
// wide.
std::string summary(const collect::Facts& f, const collect::Distribution& dist,
                    const policy::Policy& pol, const std::string& digest) {
  using base::Sprintf;
  std::string out;
  out += Sprintf("hostname            %s\n", f.hostname);
  out += Sprintf("distribution        %s\n", dist.String());
  out += Sprintf("supported           %t\n", dist.supported);
  out += Sprintf("kernel              %s\n", f.kernel);
  out += Sprintf("architecture        %s\n", f.architecture);
  // For example, "1 security of 2 total" means two upgrades are pending and one of them counts as
  // a security upgrade.
  out += Sprintf("updates             %d security of %d total\n", f.packages.upgradable_security,
                 f.packages.upgradable_total);
  out += Sprintf("reboot required     %t (%s)\n", f.reboot.required, f.reboot.source);
  // This line is printed only when there are services to restart, so the summary has a different
  // line count with and without it (13 or 14 lines on the tested hosts).
  if (!f.reboot.services.empty()) {
    out += Sprintf("services to restart %v\n", f.reboot.services);
  }
  out += Sprintf("service scan whole  %t\n", f.reboot.service_scan_complete);
  // When the subscription applies, the note follows `attached`. If the note is empty, the line
  // ends in a trailing space ("attached=true ").
  if (f.subscription.applicable) {
    out += Sprintf("ubuntu pro          attached=%t %s\n", f.subscription.attached,
                   f.subscription.note);
  } else {
    out += "ubuntu pro          not applicable\n";
  }
  out += Sprintf("units               %d\n", f.services.size());
  // Collectors are listed in the order `All()` returns them, one line each.
  for (const auto& c : collect::collector::All()) {
    const std::string name = c->Name();
    const auto* gated = dynamic_cast<const collect::PolicyGated*>(c.get());
    // Presence in `f.extra` is checked first, so a policy-gated collector that did produce a
    // section is listed plainly.
    if (f.extra.contains(name)) {
      out += Sprintf("collector           %s\n", name);
    } else if (gated != nullptr && !gated->PermittedBy(pol)) {
      out += Sprintf("collector           %s (withheld by %s)\n", name, pol.Source());
    } else {
      // The collector was allowed, or is not gated, yet left nothing in `extra`.
      out += Sprintf("collector           %s (failed; see the log above)\n", name);
    }
  }
  // This is the digest of the same facts that `--json` would print, so it equals `DigestBytes` of
  // that JSON without its trailing newline.
  out += Sprintf("facts digest        %s\n", digest);
  return out;
}

}  // namespace

// Parses flags, detects the platform, loads the policy, gathers the facts, then prints either the
// canonical JSON or the summary. It returns the parser's status when parsing stops (2 for an
// unknown flag, 0 for -h), 1 on any failure and 0 on success.
int FactsCommand(Args args) {
  base::flags::FlagSet fs("facts");
  bool* as_json =
      fs.Bool("json", false, "print the facts document as JSON, exactly as it goes on the wire");
  std::string* policy_path = fs.String("policy", policy::kDefaultPolicyPath, "policy file to read");
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();

  SetupLogging();
  base::SignalScope signals{base::Context()};

  // Detection runs before the policy is loaded or anything is gathered, so an unsupported host
  // fails with nothing written to standard output.
  auto detection = collect::platform::DetectFrom("/etc/os-release");
  // Either a detection error or a missing platform is fatal. A missing platform without an error
  // gets its own message.
  if (detection.error || !detection.platform) {
    const base::Error err =
        detection.error ? *detection.error : base::Error("collect: no platform for this host");
    WriteAll(STDERR_FILENO, base::Sprintf("morlend-agent: %v\n", err));
    return 1;
  }

  // A policy that fails to load never stops the command. A missing file is only a warning, and any
  // other error is logged. In both cases `loaded.policy` is still passed on to `Gather` and
  // `summary`.
  policy::Loaded loaded = policy::LoadFrom(*policy_path);
  if (loaded.error) {
    if (base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
      base::log::Warn("no policy file; using the built-in default", {{"path", *policy_path}});
    } else {
      base::log::Error(
          "policy could not be read; sections this host may decline to report are omitted",
          {{"path", *policy_path}, {"error", *loaded.error}});
    }
  }

  auto facts = collect::Gather(signals.context(), *detection.platform, collect::collector::All(),
                               loaded.policy);
  if (!facts) {
    WriteAll(STDERR_FILENO, base::Sprintf("morlend-agent: collecting facts: %v\n", facts.error()));
    return 1;
  }

  // The JSON path computes no digest and prints only the marshalled document.
  if (*as_json) {
    auto bytes = canonical::Marshal(*facts);
    if (!bytes) {
      WriteAll(STDERR_FILENO, base::Sprintf("morlend-agent: encoding facts: %v\n", bytes.error()));
      return 1;
    }
    // The newline is added after marshalling, so the document's bytes and their digest do not
    // include it.
    bytes->push_back('\n');
    // A failed write makes the command exit with status 1.
    return WriteOutput(*bytes) ? 0 : 1;
  }

  auto digest = canonical::Digest(*facts);
  if (!digest) {
    WriteAll(STDERR_FILENO, base::Sprintf("morlend-agent: digesting facts: %v\n", digest.error()));
    return 1;
  }
  // The detected distribution and the loaded policy are passed in so the summary can show the
  // distribution and name the policy source on withheld collector lines.
  return WriteOutput(summary(*facts, detection.dist, loaded.policy, *digest)) ? 0 : 1;
}

}  // namespace morlend::cmd
