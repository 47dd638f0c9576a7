#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

base::log::Logger agentLogger(int fd) {
  return base::log::Logger(
      fd,
      {{"component", "agent"}, {"version", buildinfo::Version}, {"commit", buildinfo::Revision()}});
}

void setupLogging() { base::log::SetDefault(agentLogger(STDERR_FILENO)); }

}  // namespace morlend::cmd
