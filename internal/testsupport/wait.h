// Waiting in tests for something another process or thread does: a log
// line, a file, a request, an exit. WaitFor polls with a short sleep, so
// the wait ends soon after the condition holds, and when it gives up it
// fails the test saying what it waited for and how long. The bound is a
// limit for a broken run, never a measurement: a test that passes waits
// only as long as the peer takes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/testsupport/poll_until.h"

namespace morlend::testsupport {

// Polls `ready` as PollUntil does (every kWaitStep, once more at the end,
// so a condition that became true during the last sleep counts) and
// returns whether it held. When it did not, the test fails with "gave up
// after T waiting for WHAT", followed by the text `detail` gives (the
// peer's log, say), which is computed only then.
inline bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                    std::string_view what, const std::function<std::string()>& detail = {}) {
  if (PollUntil(ready, timeout)) return true;
  const auto ms = timeout.count();
  ADD_FAILURE() << "gave up after "
                << (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms")
                << " waiting for " << what << (detail ? "\n" + detail() : "");
  return false;
}

}  // namespace morlend::testsupport
