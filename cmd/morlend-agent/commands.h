// The commands of morlend-agent and what they share.
//
// Each command takes the arguments after its command word and returns the
// process exit status: 0 for success (or help), 1 for a failed command, 2
// for a usage or option error.
#pragma once

#include <span>
#include <string>

#include "internal/base/log.h"

namespace morlend::cmd {

using Args = std::span<const std::string>;

int RunCommand(Args args);
int FactsCommand(Args args);
int PolicyCommand(Args args);
int DoctorCommand(Args args);
// Writes "morlend-agent VERSION (COMMIT)" to standard output.
int VersionCommand(Args args);

// What the trusted-signers file at `path` means for destructive jobs, as
// `policy check` and `doctor` print it. `report` is for standard output:
//   "trusted signers     PATH, N key(s):" and one "  KEY-ID  ALGORITHM" line
//   per key (with "(backend B)" when the line names one); or, when no
//   destructive job can be accepted by choice, one line saying that the file
//   does not exist or holds no key.
// `fault` is "PATH is not valid: ERROR" when the file exists and cannot be
// used (the error names the line and what is wrong with it); the host then
// refuses every destructive job, and `report` is empty.
struct SignersCheck {
  std::string report;
  std::string fault;
};
[[nodiscard]] SignersCheck CheckTrustedSigners(const std::string& path);

// The program's usage text, ten lines.
[[nodiscard]] std::string UsageText();
// Writes usageText() to standard error.
void PrintUsage();

// Installs the process-wide JSON logger on standard error, with the fixed
// attributes component "agent", version and commit. The long-running
// commands call it before they log anything.
void SetupLogging();
// The logger SetupLogging installs, writing to `fd`.
[[nodiscard]] base::log::Logger AgentLogger(int fd);

// Writes all of `text` to `fd`, retrying short writes; output errors are
// not reported (there is nowhere left to report them).
void WriteAll(int fd, std::string_view text);

// Writes all of `text` to standard output. A failed write is the
// command's failure: it says "morlend-agent: writing standard output:
// ERRNO TEXT" on standard error and returns false, and the command exits 1.
[[nodiscard]] bool WriteOutput(std::string_view text);

}  // namespace morlend::cmd
