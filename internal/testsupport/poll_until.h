// The one polling loop of the test helpers: look, sleep a short step, look
// again, until a condition holds or a bound has passed. Free of GoogleTest,
// so that the servers the benchmarks start (servers.h, control_plane.h) wait
// with it too; tests use WaitFor (wait.h), which is built on it and fails
// the test when the bound passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morlend::testsupport {

// How long the loop sleeps between two looks, unless told otherwise.
inline constexpr std::chrono::milliseconds kWaitStep{20};

// Calls `ready` until it returns true or `timeout` has passed, sleeping
// `step` between calls; `ready` is called once more at the end, so a
// condition that became true during the last sleep counts. Returns whether
// it held. It never sleeps past the bound by more than one step.
inline bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = kWaitStep) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

}  // namespace morlend::testsupport
