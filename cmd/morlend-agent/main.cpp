// Entry point: global options, then dispatch on the command word.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/morlend-agent/commands.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"

namespace morlend::cmd {
namespace {

struct Command {
  std::string_view word;
  int (*run)(Args);
};

// Command words are compared exactly; add a command by adding a line.
constexpr Command kCommands[] = {
    {"run", RunCommand},       {"facts", FactsCommand},     {"policy", PolicyCommand},
    {"doctor", DoctorCommand}, {"version", VersionCommand},
};

int dispatch(Args args) {
  // No global options are defined; the parser still gives -h and the
  // "not defined" error their usual behaviour.
  base::flags::FlagSet global("morlend-agent");
  global.SetUsage(PrintUsage);
  if (auto parsed = global.Parse(args); !parsed.ok()) return parsed.exit_status();
  Args rest = global.Args();
  if (rest.empty()) {
    PrintUsage();
    return 2;
  }
  for (const Command& c : kCommands) {
    if (rest[0] == c.word) return c.run(rest.subspan(1));
  }
  WriteAll(2, base::Sprintf("morlend-agent: unknown command %q\n\n", rest[0]));
  PrintUsage();
  return 2;
}

}  // namespace
}  // namespace morlend::cmd

int main(int argc, char** argv) {
  // A standard stream started closed is held by a read-only /dev/null, so
  // that no file or socket the command opens lands on it (and receives its
  // output), while writes to it still fail as they would on a closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int held = ::open("/dev/null", O_RDONLY | O_NOCTTY);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return morlend::cmd::dispatch(args);
}
