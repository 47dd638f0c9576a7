/*
 * Runs one heartbeat cycle's job handling. PollAndRun first resolves the jobs left in flight, when
 * an in-flight store is given, and stops if the spool is full. It then long-polls and passes each
 * job through gates in order: a valid id, not in flight, no held spool file, nonce not spent by
 * this job, spool not full. Only then does runOne run the job. runOne builds a jobs::Runner with
 * the policy read afresh, logs the outcome, spools it, drops its in-flight record and reports it.
 * report removes the spool file once the result is settled.
 */
#include "internal/agent/poll.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/deliver.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/resolve.h"
#include "internal/agent/jobs/spool.h"
#include "internal/base/log.h"
#include "internal/policy/policy.h"

namespace morlend::agent {

namespace {

// The client-side deadline is 15 seconds longer than the 25-second wait asked of the control
// plane, leaving time to connect and read the reply.
constexpr absl::Duration kPollDeadline = absl::Seconds(40);
constexpr int kPollWaitSeconds = 25;

// Reports one fresh result and settles its spool file; false when the
// control plane did not take it.
bool report(const base::Context& ctx, const PollInputs& in, const protocol::ResultRequest& result) {
  // A permanent refusal still falls through to remove the spool file: retrying could never
  // succeed. Only a transient failure returns early and keeps the file.
  bool taken = true;
  if (auto sent = in.client.ReportResult(ctx, result); !sent) {
    if (!PermanentlyRefused(sent.error())) {
      base::log::Warn("could not report a job result; it stays spooled for the next pass",
                      {{"job", result.job_id}, {"error", sent.error()}});
      return false;
    }
    taken = false;
    base::log::Error("a job result was refused permanently and has been discarded",
                     {{"job", result.job_id}, {"status", result.status}, {"error", sent.error()}});
  }
  auto path = jobs::SpoolPath(in.state_dir, result.job_id);
  // A failed path means the id is not an identifier, so there is no file to remove; the outcome of
  // the report still stands.
  if (!path) {
    base::log::Warn("a job id that is not an identifier reached the spool path",
                    {{"job", result.job_id}, {"error", path.error()}});
    return taken;
  }
  // ENOENT is expected when spooling failed earlier in runOne: the result was reported without
  // ever reaching the spool.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    base::log::Warn("reported a result but could not remove its spool file",
                    {{"path", *path}, {"error", base::PathError("remove", *path, errno)}});
  }
  return taken;
}

void forgetInFlight(const PollInputs& in, const std::string& job_id) {
  if (in.in_flight == nullptr) return;
  if (auto removed = in.in_flight->Remove(job_id); !removed) {
    base::log::Warn("could not remove the in-flight record of a job whose result is spooled",
                    {{"job", job_id}, {"error", removed.error()}});
  }
}

// The policy a job is judged by: the file as it is now, when the agent
// names one.
policy::Policy policyNow(const PollInputs& in, const protocol::Job& job) {
  // An empty path means every job is judged by the policy read for the cycle.
  if (in.policy_path.empty()) return in.policy;
  policy::Loaded loaded = policy::LoadFrom(in.policy_path);
  // A missing policy file is not logged as an error. Whatever LoadFrom produced is returned either
  // way, so a read failure still yields a policy.
  if (loaded.error && !base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
    base::log::Error("policy could not be read; this job is judged by the closed policy",
                     {{"job", job.id}, {"path", in.policy_path}, {"error", *loaded.error}});
  }
  return std::move(loaded.policy);
}

// "job finished": the host's own record of who authorised a job and, when
// it did not succeed, why.
void logFinished(const PollInputs& in, const protocol::Job& job,
                 const protocol::ResultRequest& result) {
  std::vector<base::log::Attr> attrs = {
      {"job", job.id}, {"intent", jobs::ClipEcho(job.intent)}, {"status", result.status}};
  if (const std::string signer = jobs::SignerKeyID(in.host_id, in.signers, in.online_key, job);
      !signer.empty()) {
    attrs.emplace_back("signer", jobs::ClipEcho(signer));
  }
  // The error is logged only for results that did not succeed and carry a reason.
  if (result.status != jobs::ToString(jobs::Status::kSucceeded) && !result.error.empty()) {
    attrs.emplace_back("error", result.error);
  }
  base::log::Default()->Log(base::log::Level::kInfo, "job finished", attrs);
}

// Runs one job and settles its result: spooled, its in-flight record
// removed, reported.
void runOne(const base::Context& ctx, const PollInputs& in, const collect::Platform& platform,
            const protocol::Job& job) {
  jobs::Runner runner;
  runner.host_id = in.host_id;
  runner.policy = policyNow(in, job);
  runner.signers = in.signers;
  runner.online_key = in.online_key;
  runner.nonces = &in.nonces;
  runner.platform = &platform;
  runner.invoker = in.elevate;
  runner.clock_offset = in.clock_offset;
  // The Runner gets its own route to the spool, separate from the spooling after Run returns. The
  // tests show a reboot's record on disk before its helper is called.
  runner.spool = [&in](const protocol::ResultRequest& r) {
    return jobs::SpoolResult(in.state_dir, r);
  };
  runner.in_flight = in.in_flight;
  const std::optional<protocol::ResultRequest> result = runner.Run(ctx, job);
  // No result means the job stays in flight. Its record is kept so that ResolveInFlight asks the
  // helper again on a later pass.
  if (!result) {
    base::log::Info("a job stays in flight; its helper is asked again later",
                    {{"job", job.id}, {"intent", jobs::ClipEcho(job.intent)}});
    return;
  }
  logFinished(in, job, *result);
  // The result is spooled before it is reported, so it survives a restart if the report fails.
  const bool spooled = [&] {
    auto written = jobs::SpoolResult(in.state_dir, *result);
    if (written) return true;
    base::log::Error("could not spool a job result; it may be lost if this host restarts",
                     {{"job", job.id}, {"error", written.error()}});
    return false;
  }();
  if (spooled) forgetInFlight(in, job.id);
  // report is always called, being the left operand. When spooling failed, the in-flight record
  // goes only once the control plane took the result; otherwise it stays.
  if (report(ctx, in, *result) && !spooled) forgetInFlight(in, job.id);
}

// True when the spool is at one of its bounds; says so in the log with
// `msg`. A spool that cannot be measured is not held to be full: the
// delivery pass reports that, and refusing all work for it would be worse.
bool spoolFull(const PollInputs& in, std::string_view msg) {
  auto usage = jobs::MeasureSpool(in.state_dir);
  // A measuring error counts as not full.
  if (!usage || !usage->Full()) return false;
  base::log::Warn(msg, {{"files", static_cast<int64_t>(usage->files)},
                        {"bytes", static_cast<int64_t>(usage->bytes)},
                        {"max_files", static_cast<int64_t>(jobs::kMaxSpoolFiles)},
                        {"max_bytes", static_cast<int64_t>(jobs::kMaxSpoolBytes)}});
  return true;
}

}  // namespace

void PollAndRun(const base::Context& ctx, const PollInputs& in) {
  // The cache wrapper lives in this optional for the whole call, because `platform` may refer into
  // it.
  std::optional<collect::CachedPlatform> cached;
  if (in.simulations != nullptr) cached.emplace(in.platform, *in.simulations);
  const collect::Platform& platform = cached ? *cached : in.platform;
  std::optional<jobs::ResolveInputs> resolving;
  if (in.in_flight != nullptr) {
    // The callbacks capture ctx, in and platform by reference; `resolving` lives until the
    // function returns, so those references stay valid for every later call.
    resolving.emplace(jobs::ResolveInputs{
        .in_flight = *in.in_flight,
        .state_dir = in.state_dir,
        .nonces = in.nonces,
        .invoker = in.elevate,
        .rerun = [&](const protocol::Job& job) { runOne(ctx, in, platform, job); },
        .deliver = [&](const protocol::ResultRequest& r) { (void)report(ctx, in, r); }});
    // Resolving first settles earlier jobs' results before the spool bound is checked.
    jobs::ResolveInFlight(ctx, *resolving);
  }
  if (spoolFull(in,
                "the result spool is full; no new jobs are polled until held results are "
                "delivered")) {
    return;
  }
  base::Result<std::vector<protocol::Job>> jobs = [&] {
    // The timeout scope ends with the lambda, so it bounds only the poll and not the jobs run
    // afterwards.
    const base::CancelScope poll = base::WithTimeout(ctx, kPollDeadline);
    return in.client.PollJobs(poll.context(), kPollWaitSeconds);
  }();
  if (!jobs) {
    // A failure while the context is done is the cycle stopping and is left unlogged.
    if (!ctx.Done()) base::log::Warn("could not poll for jobs", {{"error", jobs.error()}});
    return;
  }
  for (const protocol::Job& job : *jobs) {
    // Once the context is done, the remaining jobs are left untouched.
    if (ctx.Done()) return;
    // This check comes first because the spool path and the in-flight key are both derived from
    // the id.
    if (!protocol::ValidJobID(job.id)) {
      base::log::Error(
          "a job whose id cannot name its result was not run; nothing can be "
          "reported under that id",
          {{"job", jobs::ClipEcho(job.id)}, {"intent", jobs::ClipEcho(job.intent)}});
      continue;
    }
    // `resolving` is set only when in.in_flight is non-null, so dereferencing it here is covered.
    if (resolving && in.in_flight->Holds(job.id)) {
      base::log::Warn("a job offered again is still in flight; its helper is asked for its outcome",
                      {{"job", job.id}, {"intent", jobs::ClipEcho(job.intent)}});
      jobs::ResolveInFlightJob(ctx, *resolving, job.id);
      continue;
    }
    auto held_path = jobs::SpoolPath(in.state_dir, job.id);
    // An existing spool file means the job already ran and holds its result. If LoadPending yields
    // nothing, nothing is reported, but the job is still skipped.
    if (struct stat st{}; held_path && ::lstat(held_path->c_str(), &st) == 0) {
      base::log::Warn("a job offered again already has a held result; it is not run again",
                      {{"job", job.id}, {"intent", jobs::ClipEcho(job.intent)}});
      if (std::optional<protocol::ResultRequest> held =
              jobs::LoadPending(in.state_dir, job.id + ".json")) {
        (void)report(ctx, in, *held);
      }
      continue;
    }
    // This matches only the same job id. It also catches one job listed twice in a single reply,
    // as in the tests. Another job carrying this nonce passes here and is refused by the Runner.
    if (in.nonces.SpentBy(job.nonce, job.id)) {
      base::log::Warn("a job already carried out was offered again; its result was delivered",
                      {{"job", job.id}, {"intent", jobs::ClipEcho(job.intent)}});
      continue;
    }
    // The spool is measured again before every job, since each run can add a file. One file short
    // of the bound, the first job fills the spool and the next one returns here.
    if (spoolFull(in, "the result spool is full; the rest of this poll's jobs are not run")) return;
    runOne(ctx, in, platform, job);
  }
}

}  // namespace morlend::agent
