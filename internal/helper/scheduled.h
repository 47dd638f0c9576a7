// The reboot the helper itself scheduled with logind, and taking it back.
//
// logind holds one scheduled shutdown at a time, whoever asked for it. So
// that a pause of the host can cancel the helper's reboot and leave an
// administrator's own `shutdown -r +30` alone, the helper records what it
// scheduled (the instant, to the microsecond logind keeps) in root's state
// directory, and only a scheduled reboot at exactly that instant is taken
// for the helper's.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"

namespace morlend::helper {

// logind's manager on the system bus.
inline constexpr char kLogind[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// Root's state directory of the helpers, when systemd does not name it.
inline constexpr char kStateDirectory[] = "/var/lib/morlend-helper";
// The record's name in the state directory.
inline constexpr char kScheduledRebootFile[] = "scheduled-reboot.json";
// The most a record may hold; anything longer is not one.
inline constexpr size_t kMaxScheduledRebootBytes = 4096;

// What the helper scheduled, as the record holds it.
struct ScheduledReboot {
  base::Timestamp at;           // the instant logind was given, whole microseconds
  std::string job_id;           // the job that asked, when known
  base::Timestamp recorded_at;  // when the record was written

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("at", &ScheduledReboot::at),
                           json::Field("jobId", &ScheduledReboot::job_id, json::kOmitEmpty),
                           json::Field("recordedAt", &ScheduledReboot::recorded_at));
  }
};

// The state directory the units give (StateDirectory=, which systemd
// passes as $STATE_DIRECTORY), else kStateDirectory.
[[nodiscard]] std::string StateDirectory();
// StateDirectory()/kScheduledRebootFile.
[[nodiscard]] std::string ScheduledRebootPath();

// Replaces the record at `path` atomically and durably, mode 0600. Errors:
// "helper: recording the scheduled reboot: ...".
[[nodiscard]] base::Result<void> WriteScheduledReboot(const std::string& path,
                                                      const ScheduledReboot& rec);
// The record at `path`, nullopt when there is none. A record that does not
// decode strictly is an error: "helper: the record PATH is unreadable: ...".
[[nodiscard]] base::Result<std::optional<ScheduledReboot>> ReadScheduledReboot(
    const std::string& path);

// logind's ScheduledShutdown property: the kind ("reboot", "poweroff", ...)
// and the instant; an empty kind (and the epoch) when nothing is scheduled.
struct LogindSchedule {
  std::string kind;
  absl::Time at = absl::UnixEpoch();
  [[nodiscard]] bool any() const { return !kind.empty(); }
};

// What logind has scheduled now. Errors: "helper: reading logind's
// scheduled shutdown: ...".
[[nodiscard]] base::Result<LogindSchedule> ReadLogindSchedule(const base::Context& ctx,
                                                              sd_bus* bus);

// What a cancellation came to.
enum class CancelOutcome {
  kCancelled,      // logind's scheduled reboot was the recorded one, and is cancelled
  kLeftAlone,      // logind has a shutdown scheduled that is not the recorded one
  kNoneScheduled,  // logind has nothing scheduled
};
// "cancelled", "left_alone", "none_scheduled".
[[nodiscard]] std::string_view ToString(CancelOutcome o);

struct Cancellation {
  CancelOutcome outcome = CancelOutcome::kNoneScheduled;
  LogindSchedule logind;  // what logind had scheduled before
};

// Cancels logind's scheduled shutdown if it is the reboot `rec` describes
// (kind "reboot", the same microsecond); anything else, and everything
// when there is no record, is left as it is.
// Between reading the property and the cancel an administrator could
// still schedule a shutdown of their own: logind offers no compare-and-
// cancel. Errors: "helper: reading logind's scheduled shutdown: ...",
// "helper: cancelling the scheduled reboot: ...".
[[nodiscard]] base::Result<Cancellation> CancelIfScheduledByUs(
    const base::Context& ctx, sd_bus* bus, const std::optional<ScheduledReboot>& rec);

// The cancel-reboot command: reads the record at `record_path`, cancels
// logind's reboot if it is the recorded one, removes the record once it no
// longer describes what logind has scheduled (the recorded reboot is
// cancelled or gone: a record from an earlier boot, or of a reboot
// cancelled by hand), and writes one JSON line to `log` saying what it did,
// with the record and logind's schedule. A shutdown the helper did not
// schedule is left alone and the line says so. Errors (also logged): the
// bus, logind's answers, an unreadable record, the record's removal.
[[nodiscard]] base::Result<Cancellation> CancelRecordedReboot(const base::Context& ctx,
                                                              const std::string& record_path,
                                                              const base::log::Logger& log);

}  // namespace morlend::helper
