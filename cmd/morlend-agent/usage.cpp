#include <errno.h>
#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/base/error.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

std::string usageText() {
  return "morlend-agent " + buildinfo::String() +
         "\n"
         "\n"
         "usage:\n"
         "  morlend-agent run             run the agent in the foreground, as systemd does\n"
         "  morlend-agent facts           collect and print exactly what this host would "
         "report\n"
         "  morlend-agent policy check    validate /etc/morlend/policy.toml and print the "
         "effective policy\n"
         "  morlend-agent doctor          check this host's privileged path from the agent's "
         "own account\n"
         "  morlend-agent version         print the version\n"
         "\n"
         "The agent connects outbound only. It has no listening port and no server-to-agent "
         "channel.\n";
}

void usage() { writeAll(STDERR_FILENO, usageText()); }

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

bool writeOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      const int err = n < 0 ? errno : EIO;
      writeAll(STDERR_FILENO,
               "morlend-agent: writing standard output: " + base::ErrnoText(err) + "\n");
      return false;
    }
  }
  return true;
}

}  // namespace morlend::cmd
