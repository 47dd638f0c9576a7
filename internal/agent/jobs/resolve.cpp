#include "internal/agent/jobs/resolve.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/jobs/accept.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/spool.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/intent/intent.h"

namespace morlend::agent::jobs {

namespace {

// The spooled result of `job_id`, if its file exists and reads.
std::optional<protocol::ResultRequest> spooled(const ResolveInputs& in, std::string_view job_id) {
  auto path = SpoolPath(in.state_dir, job_id);
  struct stat st {};
  if (!path || ::lstat(path->c_str(), &st) != 0) return std::nullopt;
  return LoadPending(in.state_dir, std::string(job_id) + ".json");
}

bool isPreRecord(const protocol::ResultRequest& r, std::string_view intent_name) {
  return r.status == ToString(Status::kSucceeded) && r.output == PreRecordedOutput(intent_name);
}

// Removes the record of a job whose result is spooled, then hands the
// result on.
void settle(const ResolveInputs& in, const protocol::ResultRequest& result) {
  if (auto removed = in.in_flight.Remove(result.job_id); !removed) {
    base::log::Warn("could not remove the in-flight record of a job whose result is spooled",
                    {{"job", result.job_id}, {"error", removed.error()}});
  }
  if (in.deliver) in.deliver(result);
}

}  // namespace

void ResolveInFlightJob(const base::Context& ctx, const ResolveInputs& in,
                        std::string_view job_id) {
  auto loaded = in.in_flight.Load(job_id);
  if (!loaded) {
    // Only this agent writes the records, each atomically, so this is a
    // file changed by hand; kept, it would hold the job's result back for
    // ever.
    base::log::Error("an in-flight record is unreadable and will be discarded",
                     {{"job", std::string(job_id)}, {"error", loaded.error()}});
    if (auto removed = in.in_flight.Remove(job_id); !removed) {
      base::log::Warn("could not remove an unreadable in-flight record",
                      {{"job", std::string(job_id)}, {"error", removed.error()}});
    }
    return;
  }
  const InFlightRecord& record = *loaded;
  auto job = RecordedJob(record);
  auto req = privsep::DecodeRequest(record.request);
  if (!job || (!record.request.empty() && !req)) {
    base::log::Error("an in-flight record is unreadable and will be discarded",
                     {{"job", record.job_id}, {"error", !job ? job.error() : req.error()}});
    (void)in.in_flight.Remove(job_id);
    return;
  }
  const std::optional<intent::Spec> spec =
      req ? intent::Lookup(req->intent) : std::optional<intent::Spec>();
  const std::optional<protocol::ResultRequest> held = spooled(in, job_id);
  const bool pre_recorded = held && spec && isPreRecord(*held, spec->name);

  if (held && !pre_recorded) {
    settle(in, *held);  // killed after spooling the result, before removing the record
    return;
  }
  const bool this_boot = record.boot_id == in.in_flight.BootID();
  if (pre_recorded && !this_boot) {
    base::log::Info(
        "the host restarted during an operation that may not return; its "
        "pre-recorded result stands",
        {{"job", record.job_id}, {"intent", spec->name}});
    settle(in, *held);
    return;
  }
  if (!record.accepted && !in.nonces.Holds(job->nonce)) {
    // The nonce was never spent, so nothing of the job ran: it is run as if
    // it had just arrived.
    if (in.rerun) in.rerun(*job);
    return;
  }
  if (in.invoker == nullptr || !req || !spec) {
    base::log::Warn("a job in flight cannot be resolved: this agent has no route to its helper",
                    {{"job", record.job_id}});
    return;
  }

  const base::CancelScope limit(ctx, privsep::InvokeFor(req->intent));
  auto reply = in.invoker->Invoke(limit.context(), *req);
  if (!reply) {
    base::log::Warn("could not ask the helper about a job in flight; it is asked again later",
                    {{"job", record.job_id}, {"error", reply.error()}});
    return;
  }
  if (reply->exit_code == privsep::ExitCode::kInProgress) {
    base::log::Info("the helper is still carrying out a job in flight; it is asked again later",
                    {{"job", record.job_id}});
    return;
  }
  protocol::ResultRequest result;
  result.job_id = record.job_id;
  result.started_at = record.taken_at;
  result.finished_at = base::Timestamp::UTC(in.now());
  CompleteFromReply(result, std::move(*reply));

  if (pre_recorded && result.status == ToString(Status::kSucceeded)) {
    if (const std::optional<absl::Time> due = ScheduledReboot(result.output)) {
      if (in.now() < *due + kRebootGrace) {
        base::log::Info("a job's reboot is scheduled; its result waits for the reboot",
                        {{"job", record.job_id}, {"due", base::Timestamp::UTC(*due)}});
        return;
      }
      result.status = ToString(Status::kFailed);
      result.error =
          base::Sprintf("the reboot scheduled for %s did not happen", base::Timestamp::UTC(*due));
    }
  }
  if (auto written = SpoolResult(in.state_dir, result); !written) {
    base::log::Error("could not spool the result of a job in flight; it is asked again later",
                     {{"job", record.job_id}, {"error", written.error()}});
    return;
  }
  base::log::Info("job finished", {{"job", record.job_id},
                                   {"intent", req->intent},
                                   {"status", result.status},
                                   {"resolved", true}});
  settle(in, result);
}

void ResolveInFlight(const base::Context& ctx, const ResolveInputs& in) {
  auto ids = in.in_flight.IDs();
  if (!ids) {
    base::log::Error("could not read the jobs in flight", {{"error", ids.error()}});
    return;
  }
  if (ids->empty()) return;
  base::log::Info("resolving jobs left in flight", {{"count", static_cast<int64_t>(ids->size())}});
  for (const std::string& id : *ids) {
    if (ctx.Done()) return;
    ResolveInFlightJob(ctx, in, id);
  }
}

}  // namespace morlend::agent::jobs
