#include <errno.h>
#include <unistd.h>

#include <string>

#include "internal/agent/client.h"
#include "internal/agent/durable.h"
#include "internal/agent/spool.h"
#include "internal/agent/state.h"
#include "internal/base/log.h"

namespace morlend::agent {

bool permanentlyRefused(const base::Error& err) {
  const HTTPError* http = base::As<HTTPError>(err);
  return http != nullptr && http->Permanent();
}

void DeliverPending(const base::Context& ctx, Client& client, const std::string& state_dir,
                    DeliveryPass pass) {
  auto pending = PendingResults(state_dir);
  if (!pending) {
    base::log::Error("could not read pending job results", {{"error", pending.error()}});
    return;
  }
  if (pending->empty()) return;
  base::log::Info(pass == DeliveryPass::kStartup
                      ? "delivering job results held from an earlier run"
                      : "delivering job results held from an earlier attempt",
                  {{"count", static_cast<int64_t>(pending->size())}});
  const std::string dir = spoolDir(state_dir);
  for (const protocol::ResultRequest& record : *pending) {
    if (ctx.Done()) return;
    if (auto sent = client.ReportResult(ctx, record); !sent) {
      if (!permanentlyRefused(sent.error())) {
        base::log::Warn("a pending job result could not be delivered; it stays on disk",
                        {{"job", record.job_id}, {"error", sent.error()}});
        continue;
      }
      base::log::Error(
          "a pending job result was refused permanently and has been discarded",
          {{"job", record.job_id}, {"status", record.status}, {"error", sent.error()}});
    }
    auto path = SpoolPath(state_dir, record.job_id);
    if (!path) {
      base::log::Warn("a spooled result has an unusable job id and will be left alone",
                      {{"job", record.job_id}, {"error", path.error()}});
      continue;
    }
    if (::unlink(path->c_str()) != 0) {
      base::log::Warn("delivered a result but could not remove its spool file",
                      {{"job", record.job_id},
                       {"path", *path},
                       {"error", base::PathError("remove", *path, errno)}});
      continue;
    }
    if (auto synced = SyncDir(dir); !synced) {
      base::log::Warn("could not sync the spool directory after a delivery",
                      {{"error", synced.error()}});
    }
    base::log::Info("delivered a held job result",
                    {{"job", record.job_id}, {"status", record.status}});
  }
}

}  // namespace morlend::agent
