// morlend-helper SOCKET: the root side of one helper socket.
//
// systemd starts one process per connection (a socket unit with
// Accept=yes), handing over the connection as its only listening
// descriptor (fd 3) or as standard input; SOCKET (apply-updates,
// restart-unit or reboot-host) says which socket the unit serves. The
// process answers the one request on it and exits: 0 once a reply went
// out, 1 when none could be sent, 2 for a wrong command line.
//
// morlend-helper cancel-reboot: cancels the reboot the helper scheduled,
// if logind still has it; a path unit starts it when the host is paused.
// 0 once done (whatever it found), 1 when it could not find out or cancel.
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/helper/scheduled.h"
#include "internal/helper/server.h"

namespace {

constexpr char kUsage[] =
    "usage: morlend-helper apply-updates|restart-unit|reboot-host\n"
    "       morlend-helper cancel-reboot\n"
    "The first form answers one request on the connection systemd hands over\n"
    "(Accept=yes). cancel-reboot cancels the reboot the helper scheduled, if\n"
    "logind still has it, and leaves any other scheduled shutdown alone; it\n"
    "runs when the host is paused.\n";

// Cancels the recorded reboot; its log line says what it found.
int cancelReboot() {
  using namespace morlend;
  base::SignalScope stop((base::Context()));
  base::CancelScope bound = base::WithTimeout(stop.context(), absl::Seconds(30));
  auto done = helper::CancelRecordedReboot(bound.context(), helper::ScheduledRebootPath(),
                                           *base::log::Default());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morlend;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    (void)std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc != 2) {
    (void)std::fputs(kUsage, stderr);
    return 2;
  }
  base::log::SetDefault(base::log::Logger(STDERR_FILENO, {{"component", "helper"},
                                                          {"version", buildinfo::Version},
                                                          {"commit", buildinfo::Revision()}}));
  if (std::string_view(argv[1]) == "cancel-reboot") return cancelReboot();
  const std::optional<helper::Service> service = helper::ServiceNamed(argv[1]);
  if (!service) {
    (void)std::fprintf(stderr, "morlend-helper: unknown socket %s\n%s", argv[1], kUsage);
    return 2;
  }
  // A peer that goes away must not end the process before its audit line.
  (void)signal(SIGPIPE, SIG_IGN);

  const int passed = sd_listen_fds(1);
  int fd = -1;
  if (passed == 1) {
    fd = SD_LISTEN_FDS_START;
  } else if (passed == 0) {
    fd = STDIN_FILENO;
  } else {
    base::log::Error("expected exactly one connection from systemd",
                     {{"listen_fds", static_cast<int64_t>(passed)}});
    return 1;
  }
  if (sd_is_socket(fd, AF_UNIX, SOCK_STREAM, 0) <= 0) {
    base::log::Error(
        "expected a connected unix stream socket; start it from a socket unit with Accept=yes",
        {{"fd", static_cast<int64_t>(fd)}});
    return 1;
  }
  base::SignalScope stop((base::Context()));
  const helper::Served served = helper::Serve(stop.context(), fd, helper::ForHost(*service));
  return served.replied ? 0 : 1;
}
