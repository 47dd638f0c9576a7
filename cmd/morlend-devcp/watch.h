// Wakes waiting job polls when another process queues a job: an inotify
// watch on hosts/ (for hosts enrolled while serving) and on each host's
// queue directory.
#pragma once

#include <atomic>
#include <thread>

#include "cmd/morlend-devcp/plane.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/file.h"

namespace morlend::devcp {

class QueueWatcher {
 public:
  QueueWatcher(const Store& store, ControlPlane& plane) : store_(store), plane_(plane) {}
  ~QueueWatcher() { Stop(); }
  QueueWatcher(const QueueWatcher&) = delete;
  QueueWatcher& operator=(const QueueWatcher&) = delete;

  // Starts watching. Without inotify polls still look at their queue every
  // second; the error says why.
  [[nodiscard]] base::Result<void> Start();
  void Stop();

 private:
  void watchHosts();
  void loop();

  const Store& store_;
  ControlPlane& plane_;
  base::UniqueFd inotify_;
  base::UniqueFd stop_;
  int hosts_wd_ = -1;
  std::thread thread_;
};

}  // namespace morlend::devcp
