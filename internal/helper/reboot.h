// host.reboot through logind: a scheduled reboot with a wall message, so
// that the reply goes out before the host starts going down.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/scheduled.h"
#include "internal/policy/decide.h"

namespace morlend::helper {

// The shortest delay a reboot is scheduled with, so that the reply (and the
// agent's record of it) is out before logind begins the shutdown.
inline constexpr absl::Duration kMinimumRebootDelay = absl::Seconds(5);

// The delay a reboot asked for with `delay_seconds` is scheduled with. The
// window check and the schedule both use it, so the moment checked is the
// moment logind is given.
[[nodiscard]] inline absl::Duration RebootDelay(int64_t delay_seconds) {
  return std::max(absl::Seconds(delay_seconds), kMinimumRebootDelay);
}

// The identity of the failure when the host was paused while logind took
// the reboot: the reboot is cancelled again, and the job refused.
inline const base::Error ErrPausedMeanwhile =
    base::NewSentinel("helper: the host was paused while the reboot was being scheduled");

// One reboot to schedule, and where its record goes.
struct RebootRequest {
  int64_t delay_seconds = 0;
  std::string message;
  absl::Time now;
  std::string job_id;  // kept in the record
  std::string record_path = ScheduledRebootPath();
  // Looked at again once logind has taken the reboot.
  std::string paused_path = policy::kPausedPath;
};

// Sets the message as logind's wall message and schedules a reboot
// `delay_seconds` after `now` (at least kMinimumRebootDelay, in whole
// microseconds), replacing any shutdown scheduled before. Once logind has
// taken it, the reboot is recorded (WriteScheduledReboot) so that a pause
// can cancel it later, and the pause marker is looked at again: a pause
// that came after the caller's policy check cancels the reboot at once.
// Returns the instant it is scheduled for.
// Errors: "helper: connecting to logind over D-Bus: ...", "helper: setting
// the wall message: ...", "helper: scheduling the reboot: ...";
// ErrPausedMeanwhile ("... (PATH exists); the reboot is cancelled"); a
// record that could not be written ("helper: recording the scheduled
// reboot: ...; the reboot is cancelled": no reboot is left behind that a
// pause could not stop). When the cancel itself fails, the error says that
// the reboot is still scheduled, and for when.
[[nodiscard]] base::Result<absl::Time> ScheduleReboot(const base::Context& ctx,
                                                      const RebootRequest& req);

// The same with the record in the state directory and the host's pause
// marker.
[[nodiscard]] base::Result<absl::Time> ScheduleReboot(const base::Context& ctx,
                                                      int64_t delay_seconds,
                                                      std::string_view message, absl::Time now);

}  // namespace morlend::helper
