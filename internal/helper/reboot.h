// host.reboot through logind: a scheduled reboot with a wall message, so
// that the reply goes out before the host starts going down.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace morlend::helper {

// The shortest delay a reboot is scheduled with, so that the reply (and the
// agent's record of it) is out before logind begins the shutdown.
inline constexpr absl::Duration kMinimumRebootDelay = absl::Seconds(5);

// Sets `message` as logind's wall message and schedules a reboot
// `delay_seconds` after `now` (at least kMinimumRebootDelay), replacing any
// reboot scheduled before. Returns the instant it is scheduled for.
// Errors: "helper: setting the wall message: ...", "helper: scheduling the
// reboot: ...", "helper: connecting to logind over D-Bus: ...".
[[nodiscard]] base::Result<absl::Time> ScheduleReboot(const base::Context& ctx,
                                                      int64_t delay_seconds,
                                                      std::string_view message, absl::Time now);

}  // namespace morlend::helper
