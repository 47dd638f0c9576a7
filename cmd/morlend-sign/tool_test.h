// Running morlend-sign and morlend-devcp as a key holder and an operator do,
// for the command tests and the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "cmd/morlend-agent/e2e_test.h"

namespace morlend::testsupport {

using testsupport::Outcome;

// morlend-sign ARGS in a session of its own: without a controlling
// terminal it asks nothing, whoever runs the tests.
inline Outcome Sign(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), {"setsid", "-w", MORLEND_SIGN_BIN});
  return testsupport::RunProcess(args, env);
}

inline Outcome Devcp(std::vector<std::string> args) {
  args.insert(args.begin(), MORLEND_DEVCP_BIN);
  return testsupport::RunProcess(args);
}

inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace morlend::testsupport
