/*
 * Builds the agent's usage text and the output helpers its commands share. WriteAll sends text to
 * a descriptor and drops any write error. WriteOutput writes to standard output; on failure it
 * prints the error on standard error and returns false, so the caller can choose the exit status.
 * PrintUsage sends the usage text to standard error.
 */
#include <errno.h>
#include <unistd.h>

#include "cmd/morlend-agent/commands.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {

std::string UsageText() {
  // The usage text opens with the build's version string, the same one the version command prints.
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

void PrintUsage() { WriteAll(STDERR_FILENO, UsageText()); }

void WriteAll(int fd, std::string_view text) {
  // This is how the commands report failures; there is nothing left to tell
  // about a failure of its own.
  (void)base::WriteAll(fd, text, "output");
}

bool WriteOutput(std::string_view text) {
  auto wrote = base::WriteAll(STDOUT_FILENO, text, "standard output");
  if (wrote) return true;
  // When the failure carries no Errno, the message falls back to EIO's text.
  const base::Errno* err = base::As<base::Errno>(wrote.error());
  WriteAll(STDERR_FILENO, "morlend-agent: writing standard output: " +
                              base::ErrnoText(err != nullptr ? err->value : EIO) + "\n");
  return false;
}

}  // namespace morlend::cmd
