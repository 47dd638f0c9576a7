/*
 * Lists the host's systemd services, sockets and timers by calling ListUnitsByPatterns on the
 * systemd manager over a system-bus connection. ListUnits opens the bus. callManager builds the
 * call and waits on it under the caller's context. readUnits decodes the reply into Units.
 * ListUnits then sorts the units by name and cuts the list at kMaxUnits. Each failure is wrapped
 * with a prefix that says whether connecting or listing failed.
 */
#include "internal/collect/services.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/format.h"
#include "internal/collect/bus.h"

namespace morlend::collect {
namespace {

base::Result<std::vector<Unit>> readUnits(sd_bus_message* reply) {
  std::vector<Unit> units;
  // Each record has ten fields. Only the first five strings are kept; the rest are read and
  // dropped.
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  if (r < 0) return base::Fail(BusError("reading the reply", r));
  while (true) {
    const char *name, *description, *load, *active, *sub, *followed, *path, *job_type, *job_path;
    uint32_t job_id;
    r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                            &followed, &path, &job_id, &job_type, &job_path);
    if (r < 0) return base::Fail(BusError("reading the reply", r));
    // A read of zero means the end of the array.
    if (r == 0) break;
    units.push_back(Unit{name, description, load, active, sub});
  }
  r = sd_bus_message_exit_container(reply);
  if (r < 0) return base::Fail(BusError("reading the reply", r));
  return units;
}

base::Result<std::vector<Unit>> callManager(const base::Context& ctx, sd_bus* bus) {
  MessagePtr call_msg = TRY(NewCall(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns"));
  int r = 0;
  // The states array comes first. A null list appends it empty, so no state filter applies.
  if ((r = sd_bus_message_append_strv(call_msg.get(), nullptr)) < 0 ||
      (r = sd_bus_message_open_container(call_msg.get(), SD_BUS_TYPE_ARRAY, "s")) < 0) {
    return base::Fail(BusError("building the call", r));
  }
  for (const char* pattern : kUnitPatterns) {
    if ((r = sd_bus_message_append_basic(call_msg.get(), SD_BUS_TYPE_STRING, pattern)) < 0) {
      return base::Fail(BusError("building the call", r));
    }
  }
  if ((r = sd_bus_message_close_container(call_msg.get())) < 0) {
    return base::Fail(BusError("building the call", r));
  }

  // No time limit of the bus's own: the caller's context bounds the call.
  MessagePtr reply = TRY(Call(ctx, bus, call_msg.get()));
  return readUnits(reply.get());
}

}  // namespace

base::Result<UnitList> ListUnits(const base::Context& ctx) {
  auto bus = OpenSystemBus(ctx);
  if (!bus) return base::Failf("collect: connecting to systemd over D-Bus: %w", bus.error());
  auto units = callManager(ctx, bus->get());
  if (!units) return base::Failf("collect: listing units: %w", units.error());

  UnitList out;
  out.units = std::move(*units);
  // Sorting before the cut keeps the smallest names. With 501 units, the first 500 by name stay
  // and truncated is set.
  std::sort(out.units.begin(), out.units.end(),
            [](const Unit& a, const Unit& b) { return a.name < b.name; });
  if (out.units.size() > kMaxUnits) {
    out.units.resize(kMaxUnits);
    out.truncated = true;
  }
  return out;
}

}  // namespace morlend::collect
