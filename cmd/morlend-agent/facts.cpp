#include <unistd.h>

#include "cmd/morlend-agent/commands.h"

namespace morlend::cmd {

// Not built yet; the command's own change replaces this file.
int factsCommand(Args) {
  writeAll(STDERR_FILENO, "morlend-agent: facts is not built yet\n");
  return 1;
}

}  // namespace morlend::cmd
