// Kernel faults injected into a child process with a seccomp filter, for
// tests of what the code does when a system call fails.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/file.h"

namespace morlend::testsupport {

#if defined(__x86_64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Not a system call number: in `calls` below, the opening of a directory
// (open or openat with O_DIRECTORY), which is how a directory is opened to
// be synced; other opens go on working.
inline constexpr int kOpenDirectory = -1;

// Appends to `prog` (whose accumulator holds the call number) a check that
// fails call `nr` with `err` when its flags argument `flags_arg` has
// O_DIRECTORY, and reloads the call number.
inline void FailDirectoryOpens(std::vector<sock_filter>& prog, int nr, size_t flags_arg, int err) {
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
  // The low half of the argument (little-endian on the targets above).
  const auto flags_at =
      static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * flags_arg);
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_at));
  prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(O_DIRECTORY)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(O_DIRECTORY), 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

// Runs `fn` in a child process in which the system calls `calls` fail with
// `err` (write only on the next descriptor opened, so the child can still
// report; kOpenDirectory for opens of a directory); returns what `fn`
// returned.
inline std::string WithFailingSyscalls(std::vector<int> calls, int err,
                                       const std::function<std::string()>& fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Draw the first temporary name now, so nothing but the write under
    // test opens a descriptor once the filter is in place.
    (void)base::WriteFileAtomic("/nonexistent-directory/x", "", 0600);
    const int next_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(next_fd);
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int nr : calls) {
      if (nr == kOpenDirectory) {
        FailDirectoryOpens(prog, __NR_openat, 2, err);
#ifdef __NR_open
        FailDirectoryOpens(prog, __NR_open, 1, err);
#endif
      } else if (nr == __NR_write) {
        // Only writes to the next descriptor the child opens (the
        // temporary file) fail; the sanitizers probe memory with writes to
        // pipes of their own and must keep working.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(next_fd), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      } else {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)));
      }
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
      _exit(2);
    }
    const std::string out = fn();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

}  // namespace morlend::testsupport
