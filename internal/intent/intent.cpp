/*
 * Holds the fixed list of ten intents and answers lookups, sorted name listings, decoding and the
 * may-not-return question from it. Decode finds the entry by exact name, then calls that entry's
 * decoder with the entry's own name, so the decoded Params carries the same intent name it was
 * looked up by. Failures from either step are prefixed with "intent:". The list is built once, on
 * first use, and never changes.
 */
#include "internal/intent/intent.h"

#include <algorithm>

#include "internal/base/format.h"

namespace morlend::intent {
namespace {

const std::vector<Spec>& catalogue() {
  // Each entry gives, in order: name, class, summary, implemented, may_not_return and decoder.
  // Only host.reboot sets may_not_return, and the three service intents share DecodeUnit.
  static const std::vector<Spec> entries = {
      {"facts.collect", Class::kRead, "Collect host inventory", true, false, detail::DecodeEmpty},
      {"packages.listUpgradable", Class::kRead,
       "List upgradable packages, security separated from regular", true, false,
       detail::DecodeEmpty},
      {"services.list", Class::kRead, "List systemd unit state", true, false, detail::DecodeEmpty},
      {"reboot.checkRequired", Class::kRead,
       "Check whether a reboot is required and which services need restarting", true, false,
       detail::DecodeEmpty},
      {"packages.applySecurity", Class::kRoutine, "Apply security updates, subject to local policy",
       true, false, detail::DecodeApplySecurity},
      {"packages.applyAll", Class::kDestructive,
       "Apply all available updates, subject to local policy", true, false, detail::DecodeApplyAll},
      {"service.start", Class::kDestructive,
       "Start a systemd unit on the policy's restartable list", true, false, detail::DecodeUnit},
      {"service.stop", Class::kDestructive, "Stop a systemd unit on the policy's restartable list",
       true, false, detail::DecodeUnit},
      {"service.restart", Class::kDestructive,
       "Restart a systemd unit on the policy's restartable list", true, false, detail::DecodeUnit},
      {"host.reboot", Class::kDestructive, "Reboot the host, subject to the policy's reboot rule",
       true, true, detail::DecodeReboot},
  };
  return entries;
}

}  // namespace

// A linear scan that returns a copy of the matching entry. The comparison is exact, so
// "Host.Reboot" and "" find nothing.
std::optional<Spec> Lookup(std::string_view name) {
  for (const Spec& s : catalogue()) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Spec& s : catalogue()) out.push_back(s.name);
  // The sort is needed because catalogue order is grouped by class, not by name.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<Decoded> Decode(std::string_view name, std::string_view raw) {
  auto spec = Lookup(name);
  if (!spec) return base::Failf("intent: unknown intent %q", name);
  auto params = spec->Decode(raw);
  // The %w wraps the decoder's error, so base::Is still finds sentinels such as
  // ErrUnknownParameterField under the added prefix.
  if (!params) return base::Failf("intent: %s: %w", name, params.error());
  return Decoded{std::move(*spec), std::move(*params)};
}

bool MayNotReturn(const Spec& spec, const Params& params) {
  if (spec.may_not_return) return true;
  const auto* apply = std::get_if<ApplyParams>(&params);
  // Only ApplyParams carries a reboot flag. DecodeApplySecurity never sets it, so of the two apply
  // intents only packages.applyAll can make this true.
  return apply != nullptr && apply->reboot_if_required;
}

}  // namespace morlend::intent
