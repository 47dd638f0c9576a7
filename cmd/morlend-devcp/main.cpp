// Entry point: dispatch on the command word.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morlend-devcp/commands.h"
#include "internal/base/format.h"

namespace morlend::devcp {
namespace {

// A command word paired with the function that runs it on the arguments after that word.
struct Command {
  std::string_view word;
  int (*run)(Args);
};

constexpr Command kCommands[] = {
    {"init", InitCommand}, {"enroll", EnrollCommand}, {"serve", ServeCommand},
    {"job", JobCommand},   {"show", ShowCommand},     {"queue", QueueCommand},
};

// Exits 2 with usage on stderr for no arguments or an unknown word, and 0 with usage on stdout for
// a help word.
int dispatch(Args args) {
  if (args.empty()) {
    WriteAll(2, UsageText());
    return 2;
  }
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    WriteAll(1, UsageText());
    return 0;
  }
  for (const Command& c : kCommands) {
    // subspan(1) drops the word itself, e.g. "job --host h" runs JobCommand with {"--host", "h"}.
    if (args[0] == c.word) return c.run(args.subspan(1));
  }
  WriteAll(2, base::Sprintf("morlend-devcp: unknown command %q\n\n%s", args[0], UsageText()));
  return 2;
}

}  // namespace
}  // namespace morlend::devcp

int main(int argc, char** argv) {
  // Skips argv[0], the program name; with argc of 0 the vector is empty and dispatch prints usage.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return morlend::devcp::dispatch(args);
}
