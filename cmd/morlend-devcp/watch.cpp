/*
 * Wakes the control plane whenever inotify reports a change under hosts/ or under any watched host
 * queue. Start opens a non-blocking inotify descriptor and an eventfd used only to stop, watches
 * hosts/, adds queue watches for the hosts already enrolled, and then runs loop on its own thread.
 * An event from the hosts/ watch makes loop call watchHosts again, so hosts enrolled later also
 * get a queue watch. Stop signals the eventfd and joins the thread.
 */
#include "cmd/morlend-devcp/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace morlend::devcp {

base::Result<void> QueueWatcher::Start() {
  inotify_ = base::UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) return std::unexpected(base::SyscallError("inotify_init1", errno));
  stop_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) return std::unexpected(base::SyscallError("eventfd", errno));
  const std::string hosts = store_.Path("hosts");
  hosts_wd_ = inotify_add_watch(inotify_.get(), hosts.c_str(), IN_CREATE | IN_MOVED_TO);
  if (hosts_wd_ < 0) return std::unexpected(base::PathError("inotify_add_watch", hosts, errno));
  // The queues of hosts enrolled before Start are watched before the thread begins reading events.
  watchHosts();
  thread_ = std::thread([this] { loop(); });
  return {};
}

void QueueWatcher::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void QueueWatcher::watchHosts() {
  auto hosts = store_.Hosts();
  if (!hosts) return;
  // Adding a watch that exists already only updates it.
  for (const std::string& host : *hosts) {
    (void)inotify_add_watch(inotify_.get(), store_.HostPath(host, "queue").c_str(),
                            IN_MOVED_TO | IN_CLOSE_WRITE);
  }
}

void QueueWatcher::loop() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request is checked before the inotify queue is drained, so pending events are dropped
    // without a final Wake.
    if (fds[1].revents != 0) return;
    bool hosts_changed = false;
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      // The descriptor is non-blocking, so once the queue is empty read fails with EAGAIN and the
      // drain stops.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->wd == hosts_wd_) hosts_changed = true;
        // Each record is the fixed header followed by len bytes of name, which include padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (hosts_changed) watchHosts();
    plane_.Wake();
  }
}

}  // namespace morlend::devcp
