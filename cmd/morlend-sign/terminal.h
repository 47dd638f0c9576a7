// The key holder's terminal: questions and secrets go to /dev/tty, never
// to standard input or output, which may carry the job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace morlend::sign {

// Whether the process has a controlling terminal to ask on.
[[nodiscard]] bool HaveTerminal();

// Writes `prompt` to the terminal and reads one line with echo off (for a
// secret) or on; nullopt when there is no terminal or it closes.
[[nodiscard]] std::optional<std::string> AskTerminal(std::string_view prompt, bool secret);

// The first line of a file holding a passphrase or PIN, without its line
// ending. Error "reading PATH: ..." or "PATH is empty". Warns as below when
// others can read the file.
[[nodiscard]] base::Result<std::string> ReadSecretFile(const std::string& path);

// A warning on standard error when the secret in the file at `path` can be
// read by its group or by everyone:
// "morlend-sign: warning: PATH can be read by other users (mode 0644);
// chmod 600 PATH". Nothing when it cannot be, or the file cannot be looked
// at (reading it reports that).
void WarnIfOthersCanRead(const std::string& path);

}  // namespace morlend::sign
