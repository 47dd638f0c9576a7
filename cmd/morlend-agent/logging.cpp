/*
 * Builds a logger that stamps each line with component agent, the build version and the commit,
 * and makes it the default on standard error.
 */
#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

base::log::Logger AgentLogger(int fd) {
  return base::log::Logger(
      fd,
      {{"component", "agent"}, {"version", buildinfo::Version}, {"commit", buildinfo::Revision()}});
}

void SetupLogging() { base::log::SetDefault(AgentLogger(STDERR_FILENO)); }

}  // namespace morlend::cmd
