#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

// Further arguments are ignored; only writing the line can fail.
int VersionCommand(Args) {
  return WriteOutput("morlend-agent " + buildinfo::String() + "\n") ? 0 : 1;
}

}  // namespace morlend::cmd
