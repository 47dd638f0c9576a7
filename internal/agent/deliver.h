// Delivering the spooled results to the control plane.
#pragma once

#include <cstddef>
#include <string>

#include "internal/agent/transport/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/statefs.h"

namespace morlend::agent {

// Which delivery pass is running; only the line that introduces the pass
// differs.
enum class DeliveryPass {
  kStartup,         // before the first heartbeat of a run
  kAfterHeartbeat,  // after each successful heartbeat
};

// What one pass did with the spooled results.
struct DeliveryReport {
  size_t delivered = 0;  // taken by the control plane, spool file removed
  size_t discarded = 0;  // refused for good, or undecodable: spool file removed
  // Still on disk: the pass ended at a failure, or a file could not be
  // read or removed, or the job is still in flight.
  size_t kept = 0;
  bool stopped = false;  // the pass ended early at a failure or a stop
  friend bool operator==(const DeliveryReport&, const DeliveryReport&) = default;
};

// Reports the spooled results in order, one file at a time (listed by name,
// then read, reported and removed one by one, so memory holds one record),
// removing each file once the control plane has taken the result or
// refused it permanently. The first other failure (a 5xx, a transport
// error) ends the pass: the control plane or the path to it is in trouble,
// and the rest wait on disk for the next pass rather than each taking its
// own time limit. A result whose job is still in flight (its record in
// inflight/, see jobs::InFlightStore) is left for the job's resolution.
// Each step is logged; the counts are returned. Stops (leaving the rest
// spooled) when `ctx` ends. The spool is listed, and its files removed and
// their directory synced, through `fs`.
DeliveryReport DeliverPending(const base::Context& ctx, transport::Client& client,
                              const std::string& state_dir, DeliveryPass pass,
                              base::StateFs& fs = base::RealStateFs());

// True when `err` is or wraps an transport::HTTPError whose Permanent() holds (HTTP
// 400, 404 or 409). Transport failures and every other status are not.
[[nodiscard]] bool PermanentlyRefused(const base::Error& err);

}  // namespace morlend::agent
