// Resolving the privileged jobs left in flight: each ends with the result
// the helper gives for it, asked again with the very request it got (or
// would have got), never with a second run of the agent's own checks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/base/context.h"
#include "internal/base/statefs.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {

// How long past the latest moment a reboot could have been scheduled for
// the reboot is waited for before its pre-recorded "succeeded" is replaced
// by a failure. A shutdown stops services in turn; ten minutes covers a
// slow one, and the minute an update waits before its follow-up reboot.
inline constexpr absl::Duration kRebootGrace = absl::Minutes(10);

// How long after it was taken a job in flight waits for a helper that
// cannot be asked (unreachable, answering nothing, or still "in progress")
// before it ends as failed with an unknown outcome. The in-flight records
// are bounded (kMaxInFlight), so a helper gone for good must not hold them
// for ever.
inline constexpr absl::Duration kMaxUnanswered = absl::Hours(24);

struct ResolveInputs {
  const InFlightStore& in_flight;
  std::string state_dir;  // holds the spool
  const NonceStore& nonces;
  privsep::Invoker* invoker = nullptr;  // null: nothing can be asked; records wait
  // Finishes the agent's acceptance of a job whose record was never marked
  // accepted (nothing of it reached a helper), the policy decision
  // included, and runs or refuses it (Runner::Run resumes such a record);
  // null: such records wait for a pass that can run jobs.
  std::function<void(const protocol::Job&)> rerun = nullptr;
  // Hands on each result this pass spooled, after its record was removed;
  // null: DeliverPending sends them.
  std::function<void(const protocol::ResultRequest&)> deliver = nullptr;
  std::function<absl::Time()> now = absl::Now;
  // What the spool is written, read and removed through; null: the
  // in-flight store's, so that one seam serves the whole state directory.
  base::StateFs* fs = nullptr;
};

// How ResolveInFlightJob ended a job, or why it left it in flight.
enum class Resolution {
  // Ended; the record is gone (or its removal failed and was logged) and
  // `result` is what the spool holds:
  kSpooledAlready,      // a result was spooled before the agent went away
  kHelperReplied,       // the helper's reply to the recorded request
  kFromJournal,         // a lookup: the journal's recorded reply (or, after a
                        // reboot, the pre-record its success confirms)
  kOutcomeUnknown,      // the journal says the job was started and its helper
                        // is gone, or has no record of it: failed
  kRebootDidNotHappen,  // a reboot of this boot past its latest moment: failed
  kGivenUp,             // no helper could be asked for kMaxUnanswered: failed,
                        // or a pre-record of an earlier boot as it stands
  kRerun,               // never accepted: handed to `rerun`, which ends it
  kRecordUnreadable,    // the record did not decode and was removed
  // Left in flight, to be resolved again later:
  kUnreachable,         // no helper could be asked (no route, unreachable,
                        // the exchange failed, or an old helper)
  kInProgress,          // the helper is still carrying the job out (75)
  kRebootDue,           // its reboot is scheduled and not yet overdue
  kAwaitingAcceptance,  // never accepted and no `rerun` was given
  kSpoolFailed,         // a result, but it could not be spooled
};

// "spooled_already", "helper_replied", ...: the log's name of `r`.
[[nodiscard]] std::string_view ToString(Resolution r);

// Whether `r` leaves the record in flight.
[[nodiscard]] bool LeftInFlight(Resolution r);

// What ResolveInFlightJob did with one record.
struct Resolved {
  Resolution how = Resolution::kUnreachable;
  // The result spooled for the job when it ended here (not for kRerun or
  // kRecordUnreadable).
  std::optional<protocol::ResultRequest> result;
};

// Resolves the record of `job_id`, in this order:
//  - a result already spooled for it (other than the pre-record of an
//    operation that may not return) is its result;
//  - a record never marked accepted goes to `rerun`, which finishes the
//    agent's acceptance before anything is asked of a helper;
//  - after a boot change (the record's boot is not this one, or either is
//    unknown), and for a pre-record in any boot, the helper is only looked
//    up, never asked to act: running a job late, or a reboot after the
//    host came back, would be wrong. The journal decides: a recorded
//    success keeps a pre-record of an earlier boot as it stands; any other
//    recorded reply is the result; "outcome unknown" and "never seen" end
//    the job as failed with a sentence that says which. A pre-record of
//    this boot waits while its reboot is scheduled, and fails with "the
//    reboot ... did not happen" kRebootGrace past the time the helper named
//    or, if it named none and is not still at the job (75), past the latest
//    moment the reboot could have been scheduled for (taken at + the call's
//    time limit + its delay);
//  - any other record is asked again with the recorded request, under the
//    intent's time limit, and the reply is the result;
//  - a helper that cannot be asked, or says "in progress" (75), keeps the
//    record, until kMaxUnanswered after the job was taken: then the job
//    fails with "its helper could not be asked since TIME; the outcome is
//    unknown", except that a pre-record of an earlier boot then stands.
// A result is spooled before its record is removed; one that cannot be
// spooled keeps the record. An unreadable record is removed. Each way is
// logged once; a record that could not be removed is logged the same way
// whichever way ended it.
Resolved ResolveInFlightJob(const base::Context& ctx, const ResolveInputs& in,
                            std::string_view job_id);

// ResolveInFlightJob for every record, in order of job id, while `ctx`
// lives. Logs how many were found when there are any; returns what became
// of each, in that order.
std::vector<Resolved> ResolveInFlight(const base::Context& ctx, const ResolveInputs& in);

}  // namespace morlend::agent::jobs
