#include "internal/helper/reboot.h"

#include <algorithm>
#include <string>

#include "internal/base/format.h"
#include "internal/collect/bus.h"

namespace morlend::helper {
namespace {

using collect::BusError;
using collect::Call;
using collect::NewCall;
using collect::OpenSystemBus;

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

}  // namespace

base::Result<absl::Time> ScheduleReboot(const base::Context& ctx, int64_t delay_seconds,
                                        std::string_view message, absl::Time now) {
  auto bus = OpenSystemBus(ctx);
  if (!bus) return base::Failf("helper: connecting to logind over D-Bus: %w", bus.error());

  auto wall = NewCall(bus->get(), kLogind, kLogindPath, kLogindManager, "SetWallMessage");
  if (!wall) return base::Failf("helper: setting the wall message: %w", wall.error());
  const std::string text(message);
  if (int r = sd_bus_message_append(wall->get(), "sb", text.c_str(), 1); r < 0) {
    return base::Failf("helper: setting the wall message: %w", BusError("building the call", r));
  }
  if (auto r = Call(ctx, bus->get(), wall->get()); !r) {
    return base::Failf("helper: setting the wall message: %w", r.error());
  }

  const absl::Time at = now + std::max(absl::Seconds(delay_seconds), kMinimumRebootDelay);
  auto schedule = NewCall(bus->get(), kLogind, kLogindPath, kLogindManager, "ScheduleShutdown");
  if (!schedule) return base::Failf("helper: scheduling the reboot: %w", schedule.error());
  const uint64_t usec = static_cast<uint64_t>(absl::ToUnixMicros(at));
  if (int r = sd_bus_message_append(schedule->get(), "st", "reboot", usec); r < 0) {
    return base::Failf("helper: scheduling the reboot: %w", BusError("building the call", r));
  }
  if (auto r = Call(ctx, bus->get(), schedule->get()); !r) {
    return base::Failf("helper: scheduling the reboot: %w", r.error());
  }
  return at;
}

}  // namespace morlend::helper
