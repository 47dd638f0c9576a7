// Small helpers that tests in several packages share: fixture files, a
// private temporary directory (files.h), running a shell command, the
// binaries under test, and skipping what needs privileges the test lacks.
// Header-only and used by tests alone.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "gtest/gtest.h"
#include "internal/testsupport/files.h"

namespace morlend::testsupport {

// The permission bits of `path`; a failure to stat it fails the test.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `command` with sh and returns its standard output; fails the test
// when it exits with another status than 0.
inline std::string Sh(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// The agent binary under test, from the environment CTest gives every
// test; a missing variable fails the test.
inline std::string AgentBin() {
  const char* bin = std::getenv("MORLEND_AGENT_BIN");
  if (bin == nullptr) ADD_FAILURE() << "MORLEND_AGENT_BIN is not set";
  return bin != nullptr ? bin : "/nonexistent";
}

// A program built beside the agent binary (the helper, the development
// control plane).
inline std::string BuiltBin(const std::string& name) {
  return (std::filesystem::path(AgentBin()).parent_path() / name).string();
}

// Why a test that needs root (mounts, namespaces, another user id) cannot
// run here, or "" when it can.
inline std::string WhyNotRoot() {
  return ::geteuid() == 0 ? "" : "needs root for mount namespaces and other user ids";
}

// Skips the current test, with its reason, unless it runs as root. Use it
// as the first statement of a test or of SetUp.
#define MORLEND_SKIP_UNLESS_ROOT()                                                    \
  do {                                                                                \
    if (const std::string why = ::morlend::testsupport::WhyNotRoot(); !why.empty()) { \
      GTEST_SKIP() << why;                                                            \
    }                                                                                 \
  } while (0)

// Runs body(fd) in a forked child that exits with body's return value, and
// collects everything the child writes to fd. Tests use it to change what a
// process sees (mount namespaces, user ids) without changing the test's own.
struct ChildOutput {
  int status = -1;  // the child's exit status, or -1 when it did not exit
  std::string text;
};

inline ChildOutput RunInChild(const std::function<int(int fd)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  ChildOutput out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// Writes all of `text` to fd; false on a failed or short write.
inline bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace morlend::testsupport
