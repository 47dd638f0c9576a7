// The commands of morlend-devcp and what they share.
//
// Each command takes the arguments after its command word and returns the
// process exit status: 0 for success (or help, or a clean stop on a signal),
// 1 for a failed command, 2 for a usage or option error. A failure is one
// line on standard error: "morlend-devcp: " and the reason.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace morlend::devcp {

using Args = std::span<const std::string>;

int InitCommand(Args args);
int EnrollCommand(Args args);
int ServeCommand(Args args);
int JobCommand(Args args);
int ShowCommand(Args args);
int QueueCommand(Args args);

// The program's usage text.
[[nodiscard]] std::string UsageText();

// Writes "morlend-devcp: MESSAGE" and a line feed to standard error and
// returns 1.
int ReportFailure(const base::Error& err);
int ReportFailure(std::string_view message);

// Writes all of `text` to `fd`, retrying short writes.
void WriteAll(int fd, std::string_view text);

// Parses `args` as "DIR [options]" or "[options] DIR": the directory may
// come before or after the options. Sets `dir` and returns nullopt to go
// on, or the exit status the command should end with (help, bad options,
// no directory or a stray argument).
[[nodiscard]] std::optional<int> ParseWithDir(base::flags::FlagSet& fs, Args args,
                                              std::string& dir);

}  // namespace morlend::devcp
