/*
 * Asks the systemd manager on the system bus to start, stop or restart a unit and waits for the
 * resulting job to finish. ControlUnit turns the intent into a UnitVerb through verbFor, then
 * control opens the bus and registers a JobRemoved listener before sending anything. It
 * subscribes, sends the verb's method with mode "replace", and reads the queued job's object path
 * from the reply. It then steps the bus until onJobRemoved has recorded that path in the
 * FinishedJobs map it shares with control through the userdata pointer.
 */
#include "internal/helper/units.h"

#include <map>
#include <optional>
#include <string>

#include "internal/base/format.h"
#include "internal/collect/bus.h"

namespace morlend::helper {
namespace {

using collect::BusError;
using collect::BusPtr;
using collect::Call;
using collect::MessagePtr;
using collect::NewCall;
using collect::OpenSystemBus;
using collect::SlotPtr;
using collect::Step;

constexpr char kManagerService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";

// The manager method to call, plus the "-ing" and past-tense words used in the error prefix and
// the success line.
struct UnitVerb {
  const char* method;
  const char* doing;  // for messages
  const char* done;
};

// Only the three service intents map to a verb; any other intent, such as "host.reboot", gives
// nullopt.
std::optional<UnitVerb> verbFor(std::string_view intent) {
  if (intent == "service.start") return UnitVerb{"StartUnit", "starting", "started"};
  if (intent == "service.stop") return UnitVerb{"StopUnit", "stopping", "stopped"};
  if (intent == "service.restart") return UnitVerb{"RestartUnit", "restarting", "restarted"};
  return std::nullopt;
}

// Every job that finished while we listened, by object path, with its
// result; the signal may come before the reply that names our job.
struct FinishedJobs {
  std::map<std::string, std::string> results;
};

// JobRemoved carries the job id, the job object path, the unit and the result ("uoss"). A message
// that cannot be read is skipped, and returning 0 keeps the listener installed.
int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t id = 0;
  const char *path = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) < 0) return 0;
  // Every job that finishes is recorded, not only ours, because our path is not known until the
  // reply is read. A repeated path overwrites the earlier result.
  static_cast<FinishedJobs*>(userdata)->results[path] = result;
  return 0;
}

base::Result<std::string> control(const base::Context& ctx, const UnitVerb& verb,
                                  std::string_view unit) {
  BusPtr bus = TRY(OpenSystemBus(ctx));
  FinishedJobs jobs;
  sd_bus_slot* match_raw = nullptr;
  // The match reaches the bus before the call below, so no JobRemoved of
  // our job can pass unseen.
  int r = sd_bus_match_signal_async(bus.get(), &match_raw, kManagerService, kManagerPath,
                                    kManagerInterface, "JobRemoved", onJobRemoved, nullptr, &jobs);
  if (r < 0) return base::Fail(BusError("listening for finished jobs", r));
  SlotPtr match(match_raw);

  // The manager sends its job signals only while somebody subscribed; an
  // error here (already subscribed) changes nothing.
  MessagePtr subscribe =
      TRY(NewCall(bus.get(), kManagerService, kManagerPath, kManagerInterface, "Subscribe"));
  (void)Call(ctx, bus.get(), subscribe.get());

  MessagePtr call =
      TRY(NewCall(bus.get(), kManagerService, kManagerPath, kManagerInterface, verb.method));
  const std::string unit_text(unit);
  // Both strings are the method's arguments: the unit name, and "replace" as the job mode.
  r = sd_bus_message_append(call.get(), "ss", unit_text.c_str(), "replace");
  if (r < 0) return base::Fail(BusError("building the call", r));
  MessagePtr reply = TRY(Call(ctx, bus.get(), call.get()));
  const char* job_raw = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &job_raw);
  if (r < 0) return base::Fail(BusError("reading the reply", r));
  const std::string job = job_raw;
  // Each Step handles pending bus traffic, which may run onJobRemoved. A failing Step, for example
  // when `ctx` ends, ends the wait with an error naming the job path.
  while (!jobs.results.contains(job)) {
    if (auto step = Step(ctx, bus.get()); !step) {
      return base::Failf("waiting for job %s: %w", job, step.error());
    }
  }
  const std::string& result = jobs.results[job];
  // Any result other than "done", such as "failed" or "canceled", is reported as a failure.
  if (result != "done") return base::Failf("the job finished with result %q", result);
  // For example: `app.service restarted (job result "done")`.
  return base::Sprintf("%s %s (job result %q)", unit, verb.done, result);
}

}  // namespace

// Wraps every failure from control with the verb's "-ing" form, so a stop of x.service fails as
// "helper: stopping x.service: ...".
base::Result<std::string> ControlUnit(const base::Context& ctx, std::string_view intent,
                                      std::string_view unit) {
  const auto verb = verbFor(intent);
  if (!verb) return base::Failf("helper: %s is not a unit intent", intent);
  auto out = control(ctx, *verb, unit);
  if (!out) return base::Failf("helper: %s %s: %w", verb->doing, unit, out.error());
  return out;
}

}  // namespace morlend::helper
