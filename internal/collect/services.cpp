#include "internal/collect/services.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/format.h"

namespace morlend::collect {
namespace {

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

base::Error BusError(std::string_view op, int r) { return base::SyscallError(op, -r); }

uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Runs the bus's pending work, then waits for its descriptor (or its own
// next timer) together with the context.
base::Result<void> Step(const base::Context& ctx, sd_bus* bus) {
  const int processed = sd_bus_process(bus, nullptr);
  if (processed < 0) return base::Fail(BusError("process bus", processed));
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
  if (until != UINT64_MAX) {
    const uint64_t now = MonotonicMicros();
    wait = absl::Microseconds(until > now ? until - now : 0);
  }
  TRY(base::WaitFd(ctx, fd, static_cast<short>(events), wait));
  return {};
}

// The connection is usable once it has authenticated and said hello; an
// error on the way is the bus refusing this user.
base::Result<void> AwaitReady(const base::Context& ctx, sd_bus* bus) {
  while (true) {
    const int ready = sd_bus_is_ready(bus);
    if (ready < 0) return base::Fail(BusError("bus handshake", ready));
    if (ready > 0) return {};
    TRY(Step(ctx, bus));
  }
}

struct Call {
  bool done = false;
  MessagePtr reply;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Call*>(userdata);
  call->done = true;
  call->reply.reset(sd_bus_message_ref(m));
  return 1;
}

base::Result<std::vector<Unit>> ReadUnits(sd_bus_message* reply) {
  std::vector<Unit> units;
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  if (r < 0) return base::Fail(BusError("reading the reply", r));
  while (true) {
    const char *name, *description, *load, *active, *sub, *followed, *path, *job_type, *job_path;
    uint32_t job_id;
    r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                            &followed, &path, &job_id, &job_type, &job_path);
    if (r < 0) return base::Fail(BusError("reading the reply", r));
    if (r == 0) break;
    units.push_back(Unit{name, description, load, active, sub});
  }
  r = sd_bus_message_exit_container(reply);
  if (r < 0) return base::Fail(BusError("reading the reply", r));
  return units;
}

base::Result<std::vector<Unit>> CallManager(const base::Context& ctx, sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.systemd1",
                                         "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns");
  if (r < 0) return base::Fail(BusError("building the call", r));
  MessagePtr call_msg(raw);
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

  Call call;
  sd_bus_slot* slot_raw = nullptr;
  // No time limit of the bus's own: the caller's context bounds the call.
  r = sd_bus_call_async(bus, &slot_raw, call_msg.get(), OnReply, &call, UINT64_MAX);
  if (r < 0) return base::Fail(BusError("sending the call", r));
  SlotPtr slot(slot_raw);  // dropping the slot abandons the call on every path
  while (!call.done) TRY(Step(ctx, bus));

  if (const sd_bus_error* err = sd_bus_message_get_error(call.reply.get())) {
    std::string text = err->name ? err->name : "unnamed D-Bus error";
    if (err->message && *err->message) text += std::string(": ") + err->message;
    return base::Fail(std::move(text));
  }
  return ReadUnits(call.reply.get());
}

}  // namespace

base::Result<UnitList> ListUnits(const base::Context& ctx) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  BusPtr bus(raw);
  if (r < 0) {
    return base::Failf("collect: connecting to systemd over D-Bus: %w",
                       BusError("open system bus", r));
  }
  sd_bus_set_method_call_timeout(bus.get(), UINT64_MAX);
  if (auto ready = AwaitReady(ctx, bus.get()); !ready) {
    return base::Failf("collect: connecting to systemd over D-Bus: %w", ready.error());
  }
  auto units = CallManager(ctx, bus.get());
  if (!units) return base::Failf("collect: listing units: %w", units.error());

  UnitList out;
  out.units = std::move(*units);
  std::sort(out.units.begin(), out.units.end(),
            [](const Unit& a, const Unit& b) { return a.name < b.name; });
  if (out.units.size() > kMaxUnits) {
    out.units.resize(kMaxUnits);
    out.truncated = true;
  }
  return out;
}

}  // namespace morlend::collect
