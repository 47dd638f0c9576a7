#include "internal/agent/poll.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/client.h"
#include "internal/agent/execute.h"
#include "internal/agent/spool.h"
#include "internal/base/log.h"

namespace morlend::agent {

namespace {

constexpr absl::Duration kPollDeadline = absl::Seconds(40);
constexpr int kPollWaitSeconds = 25;

// Reports one fresh result and settles its spool file.
void report(const base::Context& ctx, const PollInputs& in, const protocol::ResultRequest& result) {
  if (auto sent = in.client.ReportResult(ctx, result); !sent) {
    if (!permanentlyRefused(sent.error())) {
      base::log::Warn("could not report a job result; it stays spooled for the next pass",
                      {{"job", result.job_id}, {"error", sent.error()}});
      return;
    }
    base::log::Error("a job result was refused permanently and has been discarded",
                     {{"job", result.job_id}, {"status", result.status}, {"error", sent.error()}});
  }
  auto path = SpoolPath(in.state_dir, result.job_id);
  if (!path) {
    base::log::Warn("a job id that is not an identifier reached the spool path",
                    {{"job", result.job_id}, {"error", path.error()}});
    return;
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    base::log::Warn("reported a result but could not remove its spool file",
                    {{"path", *path}, {"error", base::PathError("remove", *path, errno)}});
  }
}

// True when the spool is at one of its bounds; says so in the log with
// `msg`. A spool that cannot be measured is not held to be full: the
// delivery pass reports that, and refusing all work for it would be worse.
bool spoolFull(const PollInputs& in, std::string_view msg) {
  auto usage = MeasureSpool(in.state_dir);
  if (!usage || !usage->Full()) return false;
  base::log::Warn(msg, {{"files", static_cast<int64_t>(usage->files)},
                        {"bytes", static_cast<int64_t>(usage->bytes)},
                        {"max_files", static_cast<int64_t>(kMaxSpoolFiles)},
                        {"max_bytes", static_cast<int64_t>(kMaxSpoolBytes)}});
  return true;
}

}  // namespace

void pollAndRun(const base::Context& ctx, const PollInputs& in) {
  if (spoolFull(in,
                "the result spool is full; no new jobs are polled until held results are "
                "delivered")) {
    return;
  }
  base::Result<std::vector<protocol::Job>> jobs = [&] {
    const base::CancelScope poll = base::WithTimeout(ctx, kPollDeadline);
    return in.client.PollJobs(poll.context(), kPollWaitSeconds);
  }();
  if (!jobs) {
    if (!ctx.Done()) base::log::Warn("could not poll for jobs", {{"error", jobs.error()}});
    return;
  }
  std::optional<collect::CachedPlatform> cached;
  if (in.simulations != nullptr) cached.emplace(in.platform, *in.simulations);
  const collect::Platform& platform = cached ? *cached : in.platform;
  for (const protocol::Job& job : *jobs) {
    if (ctx.Done()) return;
    if (!protocol::ValidJobID(job.id)) {
      base::log::Error(
          "a job whose id cannot name its result was not run; nothing can be "
          "reported under that id",
          {{"job", ClipEcho(job.id)}, {"intent", ClipEcho(job.intent)}});
      continue;
    }
    auto held_path = SpoolPath(in.state_dir, job.id);
    if (struct stat st{}; held_path && ::lstat(held_path->c_str(), &st) == 0) {
      base::log::Warn("a job offered again already has a held result; it is not run again",
                      {{"job", job.id}, {"intent", ClipEcho(job.intent)}});
      if (std::optional<protocol::ResultRequest> held =
              LoadPending(in.state_dir, job.id + ".json")) {
        report(ctx, in, *held);
      }
      continue;
    }
    if (spoolFull(in, "the result spool is full; the rest of this poll's jobs are not run")) return;
    Runner runner;
    runner.host_id = in.host_id;
    runner.policy = in.policy;
    runner.signers = in.signers;
    runner.online_key = in.online_key;
    runner.nonces = &in.nonces;
    runner.platform = &platform;
    runner.invoker = in.elevate;
    runner.clock_offset = in.clock_offset;
    runner.spool = [&in](const protocol::ResultRequest& r) { return SpoolResult(in.state_dir, r); };
    const protocol::ResultRequest result = runner.Run(ctx, job);
    base::log::Info("job finished",
                    {{"job", job.id}, {"intent", ClipEcho(job.intent)}, {"status", result.status}});
    if (auto spooled = SpoolResult(in.state_dir, result); !spooled) {
      base::log::Error("could not spool a job result; it may be lost if this host restarts",
                       {{"job", job.id}, {"error", spooled.error()}});
    }
    report(ctx, in, result);
  }
}

}  // namespace morlend::agent
