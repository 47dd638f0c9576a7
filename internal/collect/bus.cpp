/*
 * Drives an sd-bus connection without blocking inside the library. Step does pending work once
 * and, when there is none, waits on the bus descriptor for the events and deadline the library
 * asks for, under the caller's context. OpenSystemBus loops on Step until the handshake is done,
 * and Call loops on it until the reply callback has fired. NewCall builds method calls that refuse
 * interactive authorization. Call turns a D-Bus error reply into an error carrying its name and
 * message.
 */
#include "internal/collect/bus.h"

#include <time.h>

#include <cstdint>
#include <optional>

namespace morlend::collect {
namespace {

// Microseconds on CLOCK_MONOTONIC, the clock and unit of the deadline that sd_bus_get_timeout
// reports.
uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

struct PendingCall {
  bool done = false;
  MessagePtr reply;
};

// Takes its own reference so the reply outlives the callback. done tells Call's loop to stop.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<PendingCall*>(userdata);
  call->done = true;
  call->reply.reset(sd_bus_message_ref(m));
  return 1;
}

}  // namespace

// sd-bus returns negative errno values, so the sign is flipped for SyscallError.
base::Error BusError(std::string_view op, int r) { return base::SyscallError(op, -r); }

base::Result<void> Step(const base::Context& ctx, sd_bus* bus) {
  const int processed = sd_bus_process(bus, nullptr);
  if (processed < 0) return base::Fail(BusError("process bus", processed));
  // Work was done, so return at once; the caller processes again before it waits.
  if (processed > 0) return {};
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) return base::Fail(BusError("bus descriptor", fd));
  const int events = sd_bus_get_events(bus);
  if (events < 0) return base::Fail(BusError("bus events", events));
  uint64_t until = UINT64_MAX;
  if (const int r = sd_bus_get_timeout(bus, &until); r < 0) {
    return base::Fail(BusError("bus timeout", r));
  }
  std::optional<absl::Duration> wait;
  // UINT64_MAX means no deadline, so wait stays empty; a deadline already passed gives a zero
  // wait.
  if (until != UINT64_MAX) {
    const uint64_t now = monotonicMicros();
    wait = absl::Microseconds(until > now ? until - now : 0);
  }
  TRY(base::WaitFd(ctx, fd, static_cast<short>(events), wait));
  return {};
}

base::Result<BusPtr> OpenSystemBus(const base::Context& ctx) {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  BusPtr bus(raw);
  if (r < 0) return base::Fail(BusError("open system bus", r));
  // No limit of the bus's own: the caller's context bounds every call.
  sd_bus_set_method_call_timeout(bus.get(), UINT64_MAX);
  while (true) {
    const int ready = sd_bus_is_ready(bus.get());
    if (ready < 0) return base::Fail(BusError("bus handshake", ready));
    if (ready > 0) return bus;
    TRY(Step(ctx, bus.get()));
  }
}

base::Result<MessagePtr> NewCall(sd_bus* bus, const char* destination, const char* path,
                                 const char* interface, const char* member) {
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
  if (r < 0) return base::Fail(BusError("building the call", r));
  MessagePtr msg(raw);
  // Root asks; nothing may stop to ask a person.
  sd_bus_message_set_allow_interactive_authorization(msg.get(), 0);
  return msg;
}

base::Result<MessagePtr> Call(const base::Context& ctx, sd_bus* bus, sd_bus_message* call) {
  PendingCall pending;
  sd_bus_slot* slot_raw = nullptr;
  const int r = sd_bus_call_async(bus, &slot_raw, call, onReply, &pending, UINT64_MAX);
  if (r < 0) return base::Fail(BusError("sending the call", r));
  SlotPtr slot(slot_raw);  // dropping the slot abandons the call on every path
  while (!pending.done) TRY(Step(ctx, bus));
  // A normal reply has no error, so this gives null and the reply is returned.
  if (const sd_bus_error* err = sd_bus_message_get_error(pending.reply.get())) {
    std::string text = err->name ? err->name : "unnamed D-Bus error";
    if (err->message && *err->message) text += std::string(": ") + err->message;
    return base::Fail(std::move(text));
  }
  return std::move(pending.reply);
}

}  // namespace morlend::collect
