// The pieces of a heartbeat: the policy document, the signer summaries, the
// host readings and the assembled request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/collect/facts.h"
#include "internal/json/value.h"
#include "internal/policy/policy.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent {

inline constexpr char kBootIDPath[] = "/proc/sys/kernel/random/boot_id";
inline constexpr char kUptimePath[] = "/proc/uptime";

// The policy as the heartbeat reports it: "containers" {"report"},
// "limits" {"maxJobAgeSeconds"}, "services" {"restartable", "watched"}
// (lists, [] when empty), "source", and "updates" {"allow", "autoApply",
// "reboot", "timezone", "window"}, the window in its parsed form ("always"
// for the always-open one).
[[nodiscard]] json::Value PolicyView(const policy::Policy& p);

// One summary (key id, algorithm, backend) per key, in the set's order.
[[nodiscard]] std::vector<protocol::SignerSummary> SignerViews(const signing::SignerSet& set);

// The kernel's boot id without surrounding white space; "" when unreadable.
[[nodiscard]] std::string BootID(const std::string& path = kBootIDPath);

// Whole seconds since boot: the first field of /proc/uptime up to its ".",
// when that is all ASCII digits; 0 when unreadable, empty or malformed.
[[nodiscard]] int64_t UptimeSeconds(const std::string& path = kUptimePath);

// What a heartbeat is made of once the facts are gathered.
struct HeartbeatParts {
  const collect::Facts& facts;
  const policy::Policy& policy;
  signing::SignerSet signers;   // copies share the keys
  bool full_report = false;     // carry the documents themselves
  absl::Duration clock_offset;  // measured at the previous heartbeat
  bool paused = false;
  std::string boot_id;
  int64_t uptime_seconds = 0;
};

// The heartbeat for `parts`: the three digests always, the documents and
// the signer list only for a full report ("signers" is null otherwise).
// Errors: "agent: digesting facts: ...", "agent: digesting the policy: ...",
// "agent: digesting the trust anchor: ...".
[[nodiscard]] base::Result<protocol::HeartbeatRequest> AssembleHeartbeat(
    const HeartbeatParts& parts);

}  // namespace morlend::agent
