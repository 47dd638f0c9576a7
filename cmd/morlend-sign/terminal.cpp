/*
 * Talks to the user through /dev/tty, so prompts and answers bypass standard input and output, and
 * reads secrets from files. Each call opens its own terminal descriptor. AskTerminal writes the
 * prompt, turns echo off for a secret, reads one line of up to 4096 bytes, puts the terminal
 * settings back and wipes any unfinished input. ReadSecretFile keeps only the first line of a file
 * of at most 64 KiB, wipes the rest and warns when the group or others can read the file.
 */
#include "cmd/morlend-sign/terminal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

base::UniqueFd openTerminal() {
  // The open fails when the process has no controlling terminal, and HaveTerminal relies on that.
  return base::UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

std::string modeText(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool HaveTerminal() { return openTerminal().valid(); }

std::optional<std::string> AskTerminal(std::string_view prompt, bool secret) {
  const base::UniqueFd tty = openTerminal();
  if (!tty.valid()) return std::nullopt;
  if (!base::WriteAll(tty.get(), prompt, "/dev/tty")) return std::nullopt;
  termios saved{};
  // Echo is turned off only when the current settings could be read, because only then can they be
  // put back.
  const bool restore = secret && ::tcgetattr(tty.get(), &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, so the cursor moves to the next line even though the
    // secret is hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ended = false;
  // A line that reaches 4096 bytes ends the loop without `ended`, so too long an answer is treated
  // like a closed terminal.
  for (char c; line.size() < 4096;) {
    const ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (restore) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  // End of input, a read error or an overlong line all land here. The partial answer is wiped
  // before nullopt is returned.
  if (!ended) {
    OPENSSL_cleanse(line.data(), line.size());
    return std::nullopt;
  }
  // This strips the carriage return from a CRLF line ending.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void WarnIfOthersCanRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  const std::string line = base::Sprintf(
      "morlend-sign: warning: %s can be read by other users (mode %s); chmod 600 %s\n", path,
      modeText(st.st_mode), path);
  (void)base::WriteAll(STDERR_FILENO, line, "standard error");
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  auto text = base::ReadFile(path, 64 << 10);
  if (!text) return base::Failf("reading %s: %w", path, text.error());
  WarnIfOthersCanRead(path);
  // When there is no newline, find returns npos and the whole text is kept.
  std::string line = text->substr(0, text->find('\n'));
  OPENSSL_cleanse(text->data(), text->size());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return base::Failf("%s is empty", path);
  return line;
}

}  // namespace morlend::sign
