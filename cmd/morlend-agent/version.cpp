#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

// Further arguments are ignored, and the command cannot fail.
int versionCommand(Args) {
  writeAll(STDOUT_FILENO, "morlend-agent " + buildinfo::String() + "\n");
  return 0;
}

}  // namespace morlend::cmd
