// Entry point: dispatch on the command word.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morlend-sign/commands.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

struct Command {
  std::string_view word;
  int (*run)(Args);
};

constexpr Command kCommands[] = {
    {"keygen", KeygenCommand}, {"signer-line", SignerLineCommand}, {"show", ShowCommand},
    {"sign", SignCommand},     {"verify", VerifyCommand},
};

int dispatch(Args args) {
  if (args.empty()) {
    WriteOut(2, UsageText());
    return 2;
  }
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    WriteOut(1, UsageText());
    return 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.word) return c.run(args.subspan(1));
  }
  WriteOut(2, base::Sprintf("morlend-sign: unknown command %q\n\n%s", args[0], UsageText()));
  return 2;
}

}  // namespace
}  // namespace morlend::sign

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return morlend::sign::dispatch(args);
}
