#include "internal/agent/deliver.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "internal/agent/identity/state.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/spool.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

namespace morlend::agent {

bool PermanentlyRefused(const base::Error& err) {
  const transport::HTTPError* http = base::As<transport::HTTPError>(err);
  return http != nullptr && http->Permanent();
}

DeliveryReport DeliverPending(const base::Context& ctx, transport::Client& client,
                              const std::string& state_dir, DeliveryPass pass, base::StateFs& fs) {
  DeliveryReport report;
  // Names only: each record is read when its turn comes and dropped after
  // it, so a full spool never sits in memory at once.
  auto names = jobs::PendingNames(state_dir, fs);
  if (!names) {
    base::log::Error("could not read pending job results", {{"error", names.error()}});
    report.stopped = true;
    return report;
  }
  if (names->empty()) return report;
  base::log::Info(pass == DeliveryPass::kStartup
                      ? "delivering job results held from an earlier run"
                      : "delivering job results held from an earlier attempt",
                  {{"count", static_cast<int64_t>(names->size())}});
  const std::string dir = jobs::SpoolDir(state_dir);
  const jobs::InFlightStore in_flight(state_dir, "", fs);
  for (size_t i = 0; i < names->size(); ++i) {
    if (ctx.Done()) {
      report.kept += names->size() - i;
      report.stopped = true;
      return report;
    }
    // A job still in flight has no result yet: what the spool holds for it
    // is the pre-record of an operation that may not have happened.
    const std::string& name = (*names)[i];
    if (in_flight.Holds(jobs::JobIDOfFile(name).value_or(""))) {
      ++report.kept;
      continue;
    }
    const std::optional<protocol::ResultRequest> loaded = jobs::LoadPending(state_dir, name, fs);
    if (!loaded) {
      // LoadPending removed a record that does not decode, and kept one it
      // could not read (a dangling link among them, so the link itself is
      // looked at, not what it names).
      struct stat st {};
      const bool still_there =
          ::lstat(identity::StatePath(dir, name).c_str(), &st) == 0 || errno != ENOENT;
      ++(still_there ? report.kept : report.discarded);
      continue;
    }
    const protocol::ResultRequest& record = *loaded;
    const auto sent = client.ReportResult(ctx, record);
    if (!sent) {
      if (!PermanentlyRefused(sent.error())) {
        // The control plane (or the way to it) is failing now; the others
        // would most likely fail the same way, each after its own wait.
        base::log::Warn("a pending job result could not be delivered; it stays on disk",
                        {{"job", record.job_id},
                         {"error", sent.error()},
                         {"waiting", static_cast<int64_t>(names->size() - i)}});
        report.kept += names->size() - i;
        report.stopped = true;
        return report;
      }
      base::log::Error(
          "a pending job result was refused permanently and has been discarded",
          {{"job", record.job_id}, {"status", record.status}, {"error", sent.error()}});
    }
    const bool refused = !sent;
    auto path = jobs::SpoolPath(state_dir, record.job_id);
    if (!path) {
      base::log::Warn("a spooled result has an unusable job id and will be left alone",
                      {{"job", record.job_id}, {"error", path.error()}});
      ++report.kept;
      continue;
    }
    if (auto removed = fs.Remove(*path); !removed) {
      base::log::Warn("delivered a result but could not remove its spool file",
                      {{"job", record.job_id}, {"path", *path}, {"error", removed.error()}});
      ++report.kept;
      continue;
    }
    if (auto synced = fs.SyncDir(dir); !synced) {
      base::log::Warn("could not sync the spool directory after a delivery",
                      {{"error", synced.error()}});
    }
    // Said of every removed record, a discarded one included: its file is
    // gone and the control plane will not hear of it again.
    base::log::Info("delivered a held job result",
                    {{"job", record.job_id}, {"status", record.status}});
    ++(refused ? report.discarded : report.delivered);
  }
  return report;
}

}  // namespace morlend::agent
