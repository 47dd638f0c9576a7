// A private connection to the system bus, driven without a thread: every
// wait polls the bus descriptor together with a context.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace morlend::collect {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd-bus failure as "OP: <errno text>".
[[nodiscard]] base::Error BusError(std::string_view op, int r);

// Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket)
// and waits, under `ctx`, until it has said hello.
[[nodiscard]] base::Result<BusPtr> OpenSystemBus(const base::Context& ctx);

// Processes what is pending on the bus, or waits for its descriptor (and
// its own next timer) together with `ctx`.
[[nodiscard]] base::Result<void> Step(const base::Context& ctx, sd_bus* bus);

// A new method call to `destination`'s `path` on `interface`.
[[nodiscard]] base::Result<MessagePtr> NewCall(sd_bus* bus, const char* destination,
                                               const char* path, const char* interface,
                                               const char* member);

// Sends `call` and waits under `ctx` for its reply. A D-Bus error reply
// fails with "NAME: MESSAGE".
[[nodiscard]] base::Result<MessagePtr> Call(const base::Context& ctx, sd_bus* bus,
                                            sd_bus_message* call);

}  // namespace morlend::collect
