/*
 * Shared pieces of the development control plane's command line: the usage text, failure
 * reporting, and the parsing of the DIR operand that every command takes. ReportFailure prints one
 * line prefixed with "morlend-devcp: " on standard error and returns 1, so a command can return
 * its result directly as the exit status. ParseWithDir accepts DIR either before the flags or
 * among the operands the flag set leaves, and rejects anything else with the usage text.
 */
#include <errno.h>
#include <unistd.h>

#include "cmd/morlend-devcp/commands.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::devcp {

std::string UsageText() {
  return "usage:\n"
         "  morlend-devcp init DIR                  make a CA, a server certificate and the "
         "signing keys\n"
         "                        [--no-offline-key]\n"
         "  morlend-devcp enroll DIR --host-id ID --out STATE_DIR [--cert-days N] "
         "[--server-url URL]\n"
         "  morlend-devcp serve DIR [--listen 127.0.0.1:8443] [--cert-days N] "
         "[--heartbeat-seconds N]\n"
         "                        [--record EXCHANGES_DIR]\n"
         "  morlend-devcp job DIR --host ID --intent NAME [--params JSON] "
         "[--sign offline|online|none]\n"
         "                        [--valid-for DURATION] [--not-before TIME]\n"
         "  morlend-devcp job DIR --replay JOB_ID [--host ID]\n"
         "  morlend-devcp job DIR --host ID --intent NAME --unsigned ...  print the job, unqueued\n"
         "  morlend-devcp queue DIR --host ID FILE   queue a job signed elsewhere, once checked\n"
         "  morlend-devcp show DIR [--host ID]\n"
         "  morlend-devcp show DIR --job JOB_ID\n"
         "\n"
         "A development control plane: it keeps everything in DIR, which `job` and `show`\n"
         "may use while `serve` runs.\n";
}

void WriteAll(int fd, std::string_view text) {
  // The commands' own output and failure reports; a failure to write them
  // has nowhere else to go.
  (void)base::WriteAll(fd, text, "output");
}

int ReportFailure(std::string_view message) {
  std::string line = "morlend-devcp: " + std::string(message);
  // One line, whatever the cause's text holds.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  WriteAll(STDERR_FILENO, line + "\n");
  // 1 is the failure exit status, meant to be returned as is.
  return 1;
}

int ReportFailure(const base::Error& err) { return ReportFailure(err.Message()); }

// Returns nullopt when parsing succeeded and dir is set; otherwise returns the exit status to end
// with. For "show /tmp/cp --host h1", dir is taken before the flags. For "show --host h1 /tmp/cp",
// it is taken from the operands left after parsing. For "show /tmp/cp x", the leftover "x" gives
// status 2.
std::optional<int> ParseWithDir(base::flags::FlagSet& fs, Args args, std::string& dir) {
  Args rest = args;
  if (!rest.empty() && !rest[0].starts_with("-")) {
    dir = rest[0];
    rest = rest.subspan(1);
  }
  // A flag error ends the command with the status the flag set chose.
  if (auto parsed = fs.Parse(rest); !parsed.ok()) return parsed.exit_status();
  Args left = fs.Args();
  if (dir.empty() && !left.empty()) {
    dir = left[0];
    left = left.subspan(1);
  }
  // Both a missing DIR and an extra operand print their message, a blank line and the full usage,
  // then return 2.
  if (dir.empty()) {
    WriteAll(STDERR_FILENO, base::Sprintf("morlend-devcp %s: the directory DIR is missing\n\n%s",
                                          fs.name(), UsageText()));
    return 2;
  }
  if (!left.empty()) {
    WriteAll(STDERR_FILENO, base::Sprintf("morlend-devcp %s: unexpected argument %q\n\n%s",
                                          fs.name(), left[0], UsageText()));
    return 2;
  }
  return std::nullopt;
}

}  // namespace morlend::devcp
