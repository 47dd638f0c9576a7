// Resolving the privileged jobs left in flight: each ends with the result
// the helper gives for it, asked again with the very request it got (or
// would have got), never with a second run of the agent's own checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/base/context.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {

// How long past its scheduled time a reboot that has not happened is
// waited for before its pre-recorded "succeeded" is replaced by a failure.
// A shutdown stops services in turn; ten minutes covers a slow one.
inline constexpr absl::Duration kRebootGrace = absl::Minutes(10);

struct ResolveInputs {
  const InFlightStore& in_flight;
  std::string state_dir;  // holds the spool
  const NonceStore& nonces;
  privsep::Invoker* invoker = nullptr;  // null: nothing can be asked; records wait
  // Runs afresh, with the agent's full acceptance, a job whose record shows
  // it never spent its nonce (nothing of it ran); null: such records wait
  // for a pass that can run jobs.
  std::function<void(const protocol::Job&)> rerun = nullptr;
  // Hands on each result this pass spooled, after its record was removed;
  // null: DeliverPending sends them.
  std::function<void(const protocol::ResultRequest&)> deliver = nullptr;
  std::function<absl::Time()> now = absl::Now;
};

// Resolves the record of `job_id`, in this order:
//  - a result already spooled for it (other than the pre-record of an
//    operation that may not return) is its result: the record goes;
//  - a pre-record from an earlier boot is delivered as it stands (the host
//    did go down): the record goes;
//  - a job that never spent its nonce is run afresh (rerun);
//  - otherwise the helper is asked with the recorded request, under the
//    intent's time limit. Its reply becomes the result, spooled before the
//    record is removed, except: "in progress" (exit code 75), an exchange
//    that failed or was cut by `ctx` keep the record for the next pass; a
//    reboot the helper scheduled, whose pre-record is from this boot, keeps
//    the record until kRebootGrace past its time, and then fails with "the
//    reboot scheduled for TIME did not happen".
// An unreadable record is logged and removed. Everything is logged;
// nothing is returned.
void ResolveInFlightJob(const base::Context& ctx, const ResolveInputs& in, std::string_view job_id);

// ResolveInFlightJob for every record, in order of job id, while `ctx`
// lives. Logs how many were found when there are any.
void ResolveInFlight(const base::Context& ctx, const ResolveInputs& in);

}  // namespace morlend::agent::jobs
