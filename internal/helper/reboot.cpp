/*
 * Schedules a reboot through logind on the system D-Bus in three calls in order: set the wall
 * message, schedule the shutdown at a whole-microsecond instant, then write the local record and
 * look at the pause marker again. Each failure before logind accepts the reboot simply returns an
 * error. Each failure after that goes through cancelAfter, which tries CancelIfScheduledByUs and
 * folds its outcome into the returned error. The short overload fills a RebootRequest and leaves
 * the record and pause paths at their defaults.
 */
#include "internal/helper/reboot.h"

#include <algorithm>
#include <string>

#include "absl/time/clock.h"
#include "internal/base/format.h"
#include "internal/collect/bus.h"
#include "internal/policy/decide.h"

namespace morlend::helper {
namespace {

using collect::BusError;
using collect::Call;
using collect::NewCall;
using collect::OpenSystemBus;

// Takes back the reboot just scheduled (if logind still has it) after
// `why`, and says in the error whether that worked.
base::Error cancelAfter(const base::Context& ctx, sd_bus* bus, const ScheduledReboot& rec,
                        const base::Error& why) {
  // When the cancel call itself fails, the reboot may still stand, so the error gives rec.at to
  // say when it will happen.
  auto cancelled = CancelIfScheduledByUs(ctx, bus, rec);
  if (!cancelled) {
    return base::Errorf("%w; cancelling the reboot failed, it is still scheduled for %s: %w", why,
                        rec.at, cancelled.error());
  }
  // kLeftAlone means logind now holds a shutdown that does not match this record, so it is not
  // touched.
  if (cancelled->outcome == CancelOutcome::kLeftAlone) {
    return base::Errorf("%w; logind now has another shutdown scheduled, which is left alone", why);
  }
  return base::Errorf("%w; the reboot is cancelled", why);
}

}  // namespace

base::Result<absl::Time> ScheduleReboot(const base::Context& ctx, const RebootRequest& req) {
  auto bus = OpenSystemBus(ctx);
  if (!bus) return base::Failf("helper: connecting to logind over D-Bus: %w", bus.error());

  auto wall = NewCall(bus->get(), kLogind, kLogindPath, kLogindManager, "SetWallMessage");
  if (!wall) return base::Failf("helper: setting the wall message: %w", wall.error());
  // The "sb" signature sends the message and a true boolean, the literal 1.
  if (int r = sd_bus_message_append(wall->get(), "sb", req.message.c_str(), 1); r < 0) {
    return base::Failf("helper: setting the wall message: %w", BusError("building the call", r));
  }
  if (auto r = Call(ctx, bus->get(), wall->get()); !r) {
    return base::Failf("helper: setting the wall message: %w", r.error());
  }

  // Whole microseconds, as logind keeps it, so the record matches exactly.
  const int64_t usec = absl::ToUnixMicros(req.now + RebootDelay(req.delay_seconds));
  const absl::Time at = absl::FromUnixMicros(usec);
  auto schedule = NewCall(bus->get(), kLogind, kLogindPath, kLogindManager, "ScheduleShutdown");
  if (!schedule) return base::Failf("helper: scheduling the reboot: %w", schedule.error());
  // logind takes the instant as a uint64 ("t"), so usec is cast, and the same value goes into the
  // record.
  if (int r = sd_bus_message_append(schedule->get(), "st", "reboot", static_cast<uint64_t>(usec));
      r < 0) {
    return base::Failf("helper: scheduling the reboot: %w", BusError("building the call", r));
  }
  if (auto r = Call(ctx, bus->get(), schedule->get()); !r) {
    return base::Failf("helper: scheduling the reboot: %w", r.error());
  }

  ScheduledReboot rec;
  rec.at = base::Timestamp::UTC(at);
  rec.job_id = req.job_id;
  rec.recorded_at = base::Timestamp::UTC(absl::Now());
  // The record is written only once logind has accepted the reboot. If it cannot be written, the
  // reboot is cancelled, so no reboot is left that a pause could not find.
  if (auto r = WriteScheduledReboot(req.record_path, rec); !r) {
    return std::unexpected(cancelAfter(ctx, bus->get(), rec, r.error()));
  }
  // The caller's policy check came before logind took the reboot; a pause
  // since then may have found nothing on record to cancel.
  if (policy::PausedAt(req.paused_path)) {
    return std::unexpected(cancelAfter(
        ctx, bus->get(), rec, base::Errorf("%w (%s exists)", ErrPausedMeanwhile, req.paused_path)));
  }
  return at;
}

// job_id stays empty here, so the record carries no job.
base::Result<absl::Time> ScheduleReboot(const base::Context& ctx, int64_t delay_seconds,
                                        std::string_view message, absl::Time now) {
  RebootRequest req;
  req.delay_seconds = delay_seconds;
  req.message = std::string(message);
  req.now = now;
  return ScheduleReboot(ctx, req);
}

}  // namespace morlend::helper
