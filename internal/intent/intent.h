// The intent catalogue: every operation this agent knows, by name.
//
// A job names an intent; nothing outside the catalogue can run. Each entry
// fixes the intent's class (which decides the signature, clock and policy
// rules a job must pass), whether this build can execute it, whether it may
// end the agent before a result can be sent, and its parameter decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/intent/params.h"

namespace morlend::intent {

// An intent's class, which decides the signature, clock and policy rules a
// job for it must pass.
enum class Class { kRead, kRoutine, kDestructive };

// "read", "routine" or "destructive": the catalogue's and the wire's name.
[[nodiscard]] constexpr std::string_view ToString(Class c) {
  switch (c) {
    case Class::kRead:
      return "read";
    case Class::kRoutine:
      return "routine";
    case Class::kDestructive:
      return "destructive";
  }
  return "unknown";
}

// Routine and destructive intents run through a privileged helper and are
// held to the clock, replay and policy rules.
[[nodiscard]] constexpr bool Privileged(Class c) { return c != Class::kRead; }
// Routine intents need a signature by the control plane's online key.
[[nodiscard]] constexpr bool RequiresOnlineSignature(Class c) { return c == Class::kRoutine; }
// Destructive intents need a signature by one of the host's own signers.
[[nodiscard]] constexpr bool RequiresOfflineSignature(Class c) { return c == Class::kDestructive; }

// One catalogue entry.
struct Spec {
  std::string name;
  Class cls = Class::kRead;
  std::string summary;
  bool implemented = false;
  bool may_not_return = false;
  // The entry's parameter decoder, bound to the entry's name.
  base::Result<Params> (*decoder)(std::string_view name, std::string_view raw) = nullptr;

  [[nodiscard]] base::Result<Params> Decode(std::string_view raw) const {
    return decoder(name, raw);
  }
};

// The entry with exactly this name (letter case included), if any.
[[nodiscard]] std::optional<Spec> Lookup(std::string_view name);

// Every catalogue name, sorted by byte order.
[[nodiscard]] std::vector<std::string> Names();

struct Decoded {
  Spec spec;
  Params params;
};

// The catalogue entry for `name` and its parameters decoded from `raw`
// (JSON; an absent parameter object is the literal null). Errors:
//   intent: unknown intent "NAME"
//   intent: NAME: <decoder error>
[[nodiscard]] base::Result<Decoded> Decode(std::string_view name, std::string_view raw);

// Whether a job may end with the agent gone before its result is sent: the
// entry says so, or an update asks for a follow-up reboot.
[[nodiscard]] bool MayNotReturn(const Spec& spec, const Params& params);

}  // namespace morlend::intent
