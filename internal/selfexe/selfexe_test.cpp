// The program-file watch and the re-exec, with real files replaced by
// rename in a temporary directory and the exec done by a forked child, so
// the test process itself is never replaced.
#include "internal/selfexe/selfexe.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/faults_test.h"
#include "internal/base/log.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/wait.h"

namespace morlend::selfexe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadBytes;
using testsupport::RunInChild;
using testsupport::TempDir;

// The messages of the JSON log lines in `text`, in order.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    const size_t at = line.find(R"("msg":")");
    if (at == std::string::npos) continue;
    const size_t from = at + 7;
    out.push_back(line.substr(from, line.find('"', from) - from));
  }
  return out;
}

// Puts a new file with `text` and `mode` at `path` as a package upgrade
// does: written beside it, then renamed over it.
void replaceByRename(const TempDir& dir, const std::string& path, const std::string& text,
                     fs::perms mode = fs::perms(0755)) {
  const std::string staged = dir.Write("staged.new", text, mode);
  fs::rename(staged, path);
}

TEST(Observe, TellsTheRunningFileFromAReplacementByItsInode) {
  TempDir dir;
  const std::string prog = dir.Write("prog", "#!/bin/sh\n", fs::perms(0755));
  auto program = ProgramAt(prog, {prog});
  ASSERT_TRUE(program) << program.error().Message();
  EXPECT_EQ(Observe(*program).change, ProgramChange::kSame);

  // Touching the file in place, or renaming another name of the same file
  // over it, is no new program.
  testsupport::WriteBytes(prog, "#!/bin/sh\n# rewritten\n");
  fs::create_hard_link(prog, dir.File("link"));
  fs::rename(dir.File("link"), prog);
  EXPECT_EQ(Observe(*program).change, ProgramChange::kSame);

  replaceByRename(dir, prog, "#!/bin/sh\n# 1.1\n");
  EXPECT_EQ(Observe(*program).change, ProgramChange::kReplaced);

  fs::remove(prog);
  const Observation gone = Observe(*program);
  EXPECT_EQ(gone.change, ProgramChange::kUnknown);
  ASSERT_TRUE(gone.error.has_value());
  EXPECT_TRUE(base::Is(*gone.error, base::ErrNotExist)) << gone.error->Message();
  EXPECT_EQ(gone.error->Message(), "stat " + prog + ": no such file or directory");

  EXPECT_FALSE(ProgramAt(prog, {prog}));
}

TEST(CurrentProgram, IsThisProcessWithItsArguments) {
  auto program = CurrentProgram();
  ASSERT_TRUE(program) << program.error().Message();
  EXPECT_EQ(program->path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(Observe(*program).change, ProgramChange::kSame);
  ASSERT_FALSE(program->argv.empty());
  // gtest was started with at least its filter or its own name.
  EXPECT_EQ(fs::path(program->argv[0]).filename(), fs::path(program->path).filename());
}

// A stand-in for the new version: it records its pid, its arguments,
// whether descriptors 3 and 57 (each /dev/null in the old image) reached
// it, and its blocked signals. Python, since the shells clear the signal
// mask they start with. The descriptors are looked at before it opens
// anything, by what they name.
std::string recorder(const TempDir& dir, const std::string& version) {
  return "#!/usr/bin/python3\nimport os, sys\n"
         "def held(fd):\n"
         "    try:\n"
         "        return 'open' if os.readlink('/proc/self/fd/%d' % fd) == '/dev/null' else "
         "'closed'\n"
         "    except OSError:\n"
         "        return 'closed'\n"
         "fds = ''.join('fd%d=%s\\n' % (fd, held(fd)) for fd in (3, 57))\n"
         "with open('" +
         dir.File("ran") +
         "', 'w') as f:\n"
         "    f.write('version=" +
         version +
         "\\n')\n"
         "    f.write('pid=%d\\n' % os.getpid())\n"
         "    f.write(''.join('arg=%s\\n' % a for a in sys.argv[1:]))\n"
         "    f.write(fds)\n"
         "    f.write([l for l in open('/proc/self/status') if l.startswith('SigBlk:')][0])\n";
}

// In a child: logs to the test's pipe, holds descriptors 3 and 57 open
// without close-on-exec, watches `prog`, then runs `body` (which may exec).
// The child keeps `prog` open as a running image keeps its file: a removed
// file's inode number is then not handed to the next file made.
int watchedChild(int log_fd, const std::string& prog,
                 const std::function<int(SelfUpdate&, pid_t)>& body) {
  // The log moves out of the way of descriptor 3, which may be its own.
  const int log = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 100);
  if (log < 0) return 88;
  base::log::SetDefault(base::log::Logger(log));
  const int held = ::open("/dev/null", O_RDONLY);
  if (held < 0 || ::dup2(held, 57) != 57 || ::dup2(held, 3) != 3) return 90;
  if (::open(prog.c_str(), O_RDONLY | O_CLOEXEC) < 0) return 89;
  auto program = ProgramAt(prog, {prog, "run", "--state-dir", "/a dir"});
  if (!program) return 91;
  SelfUpdate self(*std::move(program));
  return body(self, ::getpid());
}

TEST(SelfUpdate, AReplacedProgramIsExecutedInPlaceWithItsArgumentsAndNoStrayDescriptor) {
  TempDir dir;
  const std::string prog = dir.Write("prog", recorder(dir, "1.0"), fs::perms(0755));
  const testsupport::ChildOutput out = RunInChild([&](int fd) {
    return watchedChild(fd, prog, [&](SelfUpdate& self, pid_t pid) {
      testsupport::WriteBytes(dir.File("child.pid"), std::to_string(pid));
      self.AtRest(base::Context());  // nothing replaced yet: returns
      if (fs::exists(dir.File("ran"))) return 92;
      replaceByRename(dir, prog, recorder(dir, "1.1"));
      self.AtRest(base::Context());
      return 93;  // the exec did not happen
    });
  });
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(
      messages(out.text),
      std::vector<std::string>{"the agent's program file was replaced; moving to the new version"});
  const std::string ran = ReadBytes(dir.File("ran"));
  EXPECT_THAT(ran, HasSubstr("version=1.1\n"));
  EXPECT_THAT(ran, HasSubstr("pid=" + ReadBytes(dir.File("child.pid")) + "\n"));
  EXPECT_THAT(ran, HasSubstr("arg=run\narg=--state-dir\narg=/a dir\n"));
  EXPECT_THAT(ran, HasSubstr("fd3=closed\nfd57=closed\n"));
  // SIGINT (bit 1) and SIGTERM (bit 14) stay blocked into the new image,
  // which unblocks them once it handles them.
  const size_t at = ran.find("SigBlk:");
  ASSERT_NE(at, std::string::npos) << ran;
  const unsigned long long blocked = std::strtoull(ran.c_str() + at + 7, nullptr, 16);
  EXPECT_EQ(blocked & 0x4002ULL, 0x4002ULL) << ran;
}

TEST(SelfUpdate, DoesNotMoveOnceStopped) {
  TempDir dir;
  const std::string prog = dir.Write("prog", recorder(dir, "1.0"), fs::perms(0755));
  const testsupport::ChildOutput out = RunInChild([&](int fd) {
    return watchedChild(fd, prog, [&](SelfUpdate& self, pid_t) {
      replaceByRename(dir, prog, recorder(dir, "1.1"));
      base::CancelScope stop = base::WithCancel(base::Context());
      stop.Cancel();
      self.AtRest(stop.context());
      return 0;
    });
  });
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_FALSE(fs::exists(dir.File("ran")));
  EXPECT_TRUE(messages(out.text).empty()) << out.text;
}

// A stop that arrives after the first look at it, while the agent says it
// moves to the new version: the look once the stop signals are blocked
// catches it, and the new version is not started. The log line is held in
// a full pipe until the stop has come, so the moment is certain.
TEST(SelfUpdate, AStopJustBeforeTheExecPreventsIt) {
  TempDir dir;
  const std::string prog = dir.Write("prog", recorder(dir, "1.0"), fs::perms(0755));
  const testsupport::ChildOutput out = RunInChild([&](int fd) {
    return watchedChild(fd, prog, [&](SelfUpdate& self, pid_t) {
      replaceByRename(dir, prog, recorder(dir, "1.1"));
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0 || ::fcntl(p[1], F_SETPIPE_SZ, 4096) < 0) return 94;
      ::fcntl(p[1], F_SETFL, O_NONBLOCK);
      const std::string fill(4096, 'x');
      while (::write(p[1], fill.data(), fill.size()) > 0) {
      }
      ::fcntl(p[1], F_SETFL, 0);
      base::log::SetDefault(base::log::Logger(p[1]));
      base::CancelScope stop = base::WithCancel(base::Context());
      const std::string syscall_file = "/proc/self/task/" + std::to_string(::gettid()) + "/syscall";
      bool waited = false;
      std::thread stopper([&] {
        // Once the agent's thread waits in write(2) on the full log pipe. A
        // wait that gives up still stops it and drains the pipe, so the
        // child ends and says so by its status.
        const std::string waiting =
            std::to_string(__NR_write) + " 0x" + absl::StrCat(absl::Hex(p[1])) + " ";
        waited = testsupport::WaitFor(
            [&] { return ReadBytes(syscall_file).starts_with(waiting); }, std::chrono::seconds(30),
            "the agent's thread to write to the full log pipe",
            [&] { return "its system call: " + ReadBytes(syscall_file); });
        stop.Cancel();
        std::string text(1 << 16, '\0');
        for (ssize_t n; (n = ::read(p[0], text.data(), text.size())) > 0;) {
          const std::string got(text.data(), static_cast<size_t>(n));
          const size_t from = got.find_first_not_of('x');
          if (from == std::string::npos) continue;  // the filling
          (void)!::write(fd, got.data() + from, got.size() - from);
          if (got.find('\n') != std::string::npos) break;
        }
      });
      self.AtRest(stop.context());
      stopper.join();
      return waited ? 0 : 95;
    });
  });
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_FALSE(fs::exists(dir.File("ran"))) << "the new version started after the stop";
  EXPECT_EQ(
      messages(out.text),
      std::vector<std::string>{"the agent's program file was replaced; moving to the new version"});
}

// A removed program is logged once while it stays away; a replacement that
// cannot be executed is logged once and not tried again; the next good one
// is executed.
TEST(SelfUpdate, CarriesOnWithTheRunningVersionWhenTheFileIsGoneOrCannotBeExecuted) {
  TempDir dir;
  const std::string prog = dir.Write("prog", recorder(dir, "1.0"), fs::perms(0755));
  const testsupport::ChildOutput out = RunInChild([&](int fd) {
    return watchedChild(fd, prog, [&](SelfUpdate& self, pid_t) {
      fs::remove(prog);
      for (int i = 0; i < 3; ++i) self.AtRest(base::Context());
      replaceByRename(dir, prog, "not a program\n", fs::perms(0644));
      for (int i = 0; i < 3; ++i) self.AtRest(base::Context());
      if (fs::exists(dir.File("ran"))) return 92;
      replaceByRename(dir, prog, recorder(dir, "1.2"));
      self.AtRest(base::Context());
      return 93;
    });
  });
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(messages(out.text),
            (std::vector<std::string>{
                "the agent's program file cannot be examined; carrying on with the running version",
                "the agent's program file was replaced; moving to the new version",
                "could not start the new version of the agent; carrying on with the running one",
                "the agent's program file was replaced; moving to the new version"}));
  EXPECT_THAT(out.text, HasSubstr("stat " + prog + ": no such file or directory"));
  EXPECT_THAT(out.text, HasSubstr("execve " + prog + ": permission denied"));
  EXPECT_THAT(ReadBytes(dir.File("ran")), HasSubstr("version=1.2\n"));
}

// Descriptors from 3 up end up close-on-exec, by close_range or, where
// the kernel lacks it, one at a time; 0 to 2 are left as they are.
TEST(CloseOnExecFrom, MarksEveryDescriptorFromTheLowestUp) {
  for (const bool without_close_range : {false, true}) {
    SCOPED_TRACE(without_close_range ? "one at a time" : "close_range");
    auto mark = [] {
      std::vector<int> fds;
      for (int i = 0; i < 4; ++i) fds.push_back(::open("/dev/null", O_RDONLY));
      std::string flags;
      if (auto marked = CloseOnExecFrom(3); !marked) return "error: " + marked.error().Message();
      for (int fd : fds) flags += std::to_string(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      flags += "/" + std::to_string(::fcntl(2, F_GETFD) & FD_CLOEXEC);
      return flags;
    };
    const std::string got = without_close_range
                                ? testsupport::WithFailingSyscalls({__NR_close_range}, ENOSYS, mark)
                                : testsupport::WithFailingSyscalls({}, 0, mark);
    EXPECT_EQ(got, "1111/0");
  }
}

}  // namespace
}  // namespace morlend::selfexe
