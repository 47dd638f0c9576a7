// Policy decisions: may this job run on this host, and why (not).
//
// Decide is a pure function of its inputs and never fails; signature,
// replay and clock checks happen before it is called. The rules, first
// match wins: the pause marker stops everything; an intent outside the
// catalogue is refused; read-only intents are allowed; privileged work must
// be fresh enough and is held against its own policy key; a privileged
// intent no rule covers is refused.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/intent/params.h"
#include "internal/policy/policy.h"

namespace morlend::policy {

// The host's pause marker; its content does not matter.
inline constexpr char kPausedPath[] = "/etc/morlend/paused";

// Why a decision came out as it did; ToString gives the name logs use.
enum class DecisionCode {
  kAllowed,
  kPaused,
  kUnknownIntent,
  kExpired,
  kUnitNotRestartable,
  kUpdatesNotAllowed,
  kRebootNotAllowed,
  kOutsideWindow,
};

// "allowed", "paused", "unknown_intent", "expired", "unit_not_restartable",
// "updates_not_allowed", "reboot_not_allowed" or "outside_window".
[[nodiscard]] std::string_view ToString(DecisionCode code);

struct Decision {
  DecisionCode code = DecisionCode::kAllowed;
  // One sentence for operators.
  std::string reason;

  [[nodiscard]] bool allowed() const { return code == DecisionCode::kAllowed; }
};

// `reference` is the job's signed start of validity or else its issue time;
// the zero time (base::ZeroTime()) skips the age rule. `now` is the local
// clock, `paused` the result of Paused().
[[nodiscard]] Decision Decide(std::string_view intent, const intent::Params& params,
                              absl::Time reference, absl::Time now, bool paused,
                              const Policy& policy);

// Whether /etc/morlend/paused exists.
[[nodiscard]] bool Paused();
// Whether `path` exists and its attributes can be read, following symbolic
// links; any error (a dangling link, no permission) counts as not paused.
[[nodiscard]] bool PausedAt(const std::string& path);

// The update level an intent needs, and whether it is an update intent:
// all for packages.applyAll, security for packages.applySecurity.
struct RequestedAllow {
  Allow level = Allow::kNone;
  bool is_update = false;
};
[[nodiscard]] RequestedAllow RequestedAllowFor(std::string_view intent);

// The update rule, including a follow-up reboot an update asks for.
[[nodiscard]] Decision DecideUpdate(std::string_view intent, const intent::Params& params,
                                    absl::Time now, const Policy& policy);
// The reboot rule: updates.reboot and the maintenance window.
[[nodiscard]] Decision DecideReboot(absl::Time now, const Policy& policy);
// The reboot rule for a reboot that happens `delay` after `now`, for the
// side that schedules it: DecideReboot at `now`, and under the window rule
// the window must also contain the moment of the reboot (its end is
// outside, as at any instant). That refusal is "outside_window" with "the
// reboot at <UTC instant> (delay <delay>) would fall outside the
// maintenance window %q (%s)". DecideReboot leaves the delay out, since the
// job's acceptance is about now.
[[nodiscard]] Decision DecideRebootAfter(absl::Time now, absl::Duration delay,
                                         const Policy& policy);

}  // namespace morlend::policy
