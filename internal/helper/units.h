// service.start, service.stop and service.restart through the systemd
// manager on the system bus.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace morlend::helper {

// Asks the manager to start, stop or restart `unit` (mode "replace") for
// `intent` (service.start, service.stop, service.restart) and waits, under
// `ctx`, for the job it queued to finish. Returns a line saying what was
// done. A job whose result is not "done" is a failure:
//   `helper: starting app.service: the job finished with result "failed"`;
// as are a manager that refuses the call ("helper: restarting x.service:
// org.freedesktop.systemd1.NoSuchUnit: ...") and `ctx` ending first.
[[nodiscard]] base::Result<std::string> ControlUnit(const base::Context& ctx,
                                                    std::string_view intent, std::string_view unit);

}  // namespace morlend::helper
