/*
 * Tests for the run package's command runner. Each case runs a real program through CommandWith,
 * Command or detail::CommandAllowing and checks the Outcome: its result, exit code, captured
 * streams, duration, error kind and exact message. Most cases go through sh, which runs /bin/sh -c
 * under the private kTestAllow list, so shell scripts can stand in for allowed programs; the
 * public Allowlist is checked on its own. Helpers read /proc/self to compare open descriptors and
 * the thread count before and after many runs. Some tests change process-wide state (environment,
 * signal mask, SIGINT disposition) and put it back after the call.
 */
#include "internal/run/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::run {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The allowlist for detail::CommandAllowing in these tests. /nonexistent/program is listed so that
// running it fails at the start rather than being refused by the list.
const std::vector<Program> kTestAllow = {"/bin/sh", "/usr/bin/env", "/bin/pwd",
                                         "/nonexistent/program"};

// Runs script with /bin/sh -c through kTestAllow; timeout, env and dir pass straight through.
// Other tests check what the defaults mean: a zero duration means two minutes, nullopt means the
// fixed environment, and an empty dir means the root directory.
Outcome sh(const base::Context& ctx, const std::string& script, absl::Duration timeout = {},
           const std::optional<std::vector<std::string>>& env = std::nullopt,
           std::string_view dir = "") {
  return detail::CommandAllowing(kTestAllow, ctx, timeout, env, dir, "/bin/sh", {"-c", script});
}

using testsupport::TempDir;

// The names of this process's open descriptors in /proc/self/fd. Comparing two calls shows any
// descriptor a run left open.
std::set<std::string> openFds() {
  std::set<std::string> fds;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Leaves out the descriptor opendir holds; it is closed again by the next listing and would
    // otherwise show up as a difference.
    if (std::to_string(dirfd(d)) == name) continue;
    fds.insert(name);
  }
  closedir(d);
  return fds;
}

// Returns the whole line of /proc/self/status that starts with field and a colon, such as
// "Threads:\t1", or an empty string when no line matches.
std::string statusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind starting at position 0 can only match at the start of the line, so this is a prefix
    // test.
    if (line.rfind(field + ":", 0) == 0) return line;
  }
  return "";
}

TEST(Allowlist, HoldsExactlyTheSixPrograms) {
  EXPECT_THAT(Allowlist(), UnorderedElementsAre("/usr/bin/apt-get", "/usr/bin/unattended-upgrade",
                                                "/usr/sbin/needrestart", "/usr/bin/pro",
                                                "/usr/sbin/shutdown", "/usr/bin/cloud-init"));
}

// Each name is compared exactly with the list, so relative names, doubled or trailing slashes, a
// .. form of an allowed path and the empty string are all refused. The script would create marker
// if it ran, so the final access check proves none of them started.
TEST(CommandWith, RefusesProgramsOffTheListWithoutStartingThem) {
  const TempDir tmp;
  const std::string& dir = tmp.path();
  std::string marker = dir + "/started";
  for (const std::string program : {"/bin/sh", "apt-get", "usr/bin/apt-get", "/usr/bin//apt-get",
                                    "/usr/bin/apt-get/", "/usr/bin/../bin/apt-get", ""}) {
    auto got = CommandWith(base::Context(), absl::Seconds(5), std::nullopt, "", program,
                           {"-c", "touch " + marker});
    EXPECT_FALSE(got.result.has_value()) << program;
    ASSERT_TRUE(got.error.has_value()) << program;
    EXPECT_TRUE(base::Is(*got.error, ErrNotAllowed));
    EXPECT_EQ(got.error->Message(), "run: program is not in the allowlist: \"" + program + "\"");
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused program ran";
}

TEST(CommandWith, ExitStatusIsReportedWithOutput) {
  auto got = sh(base::Context(), "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->exit_code, 3);
  EXPECT_EQ(got.result->stdout_text, "out\n");
  EXPECT_EQ(got.result->stderr_text, "err\n");
  // A non-zero exit is both a result and an error: the output is kept alongside the message.
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "run: /bin/sh: exit status 3");

  // An embedded NUL survives capture: stdout_text holds three bytes, not one.
  auto ok = sh(base::Context(), "printf 'a\\0b'");
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.result->exit_code, 0);
  EXPECT_EQ(ok.result->stdout_text, std::string("a\0b", 3));
  EXPECT_GT(ok.result->duration, absl::ZeroDuration());
}

// The shell kills itself through $$. Death by a signal gives exit_code -1 and a message that names
// the signal.
TEST(CommandWith, DeathBySignalHasNoExitCode) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"kill -KILL $$", "run: /bin/sh: signal: killed"},
      {"kill -TERM $$", "run: /bin/sh: signal: terminated"},
      {"kill -SEGV $$", "run: /bin/sh: signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    auto got = sh(base::Context(), c.script);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->exit_code, -1) << c.script;
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Message(), c.error);
  }
}

// A failure before the program runs still gives a result, with exit_code -1 and empty output. The
// error keeps the errno kind, here base::ErrNotExist.
TEST(CommandWith, StartFailureIsAnErrorWithEmptyResult) {
  auto missing = detail::CommandAllowing(kTestAllow, base::Context(), {}, std::nullopt, "",
                                         "/nonexistent/program", {});
  ASSERT_TRUE(missing.result.has_value());
  EXPECT_EQ(missing.result->exit_code, -1);
  EXPECT_TRUE(missing.result->stdout_text.empty());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->Message(),
            "run: /nonexistent/program: exec /nonexistent/program: no such file or directory");
  EXPECT_TRUE(base::Is(*missing.error, base::ErrNotExist));

  const TempDir tmp;
  const std::string plain = tmp.File("plain");
  ASSERT_TRUE(std::ofstream(plain) << "not a program\n");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  // The plain file passes the list because the list given here is {plain}. Without execute bits it
  // then fails at exec with permission denied.
  auto not_exec =
      detail::CommandAllowing({plain}, base::Context(), {}, std::nullopt, "", plain, {});
  ASSERT_TRUE(not_exec.error.has_value());
  EXPECT_EQ(not_exec.error->Message(), "run: " + plain + ": exec " + plain + ": permission denied");
  EXPECT_EQ(not_exec.result->exit_code, -1);

  // A missing working directory fails at chdir, before exec, and the message names the directory.
  auto bad_dir = sh(base::Context(), "exit 0", {}, std::nullopt, "/nonexistent/dir");
  ASSERT_TRUE(bad_dir.error.has_value());
  EXPECT_EQ(bad_dir.error->Message(),
            "run: /bin/sh: chdir /nonexistent/dir: no such file or directory");
  EXPECT_EQ(bad_dir.result->exit_code, -1);
}

// Without env the child gets exactly PATH and LC_ALL, in that order, and not the variable set here
// in the parent. An empty vector gives an empty environment rather than the default one, and a
// given vector is passed as it is, including a value with a space.
TEST(CommandWith, EnvironmentIsFixedUnlessGivenAndEmptyStaysEmpty) {
  setenv("MORLEND_RUN_TEST_SECRET", "leak", 1);
  auto dflt = detail::CommandAllowing(kTestAllow, base::Context(), {}, std::nullopt, "",
                                      "/usr/bin/env", {});
  ASSERT_FALSE(dflt.error.has_value()) << dflt.error->Message();
  EXPECT_EQ(dflt.result->stdout_text, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C.UTF-8\n");

  auto empty = detail::CommandAllowing(kTestAllow, base::Context(), {}, std::vector<std::string>{},
                                       "", "/usr/bin/env", {});
  ASSERT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.result->stdout_text, "");

  auto given = detail::CommandAllowing(kTestAllow, base::Context(), {},
                                       std::vector<std::string>{"A=1", "B=two words"}, "",
                                       "/usr/bin/env", {});
  ASSERT_FALSE(given.error.has_value());
  EXPECT_EQ(given.result->stdout_text, "A=1\nB=two words\n");
  unsetenv("MORLEND_RUN_TEST_SECRET");
}

// With an empty dir the child runs in /. For a given directory, pwd -P prints the resolved path,
// so the expected text goes through realpath in case the temporary directory lies under a symlink.
TEST(CommandWith, WorkingDirectoryDefaultsToRoot) {
  auto root =
      detail::CommandAllowing(kTestAllow, base::Context(), {}, std::nullopt, "", "/bin/pwd", {});
  ASSERT_FALSE(root.error.has_value());
  EXPECT_EQ(root.result->stdout_text, "/\n");
  const TempDir tmp;
  const std::string& dir = tmp.path();
  auto there = detail::CommandAllowing(kTestAllow, base::Context(), {}, std::nullopt, dir,
                                       "/bin/pwd", {"-P"});
  ASSERT_FALSE(there.error.has_value());
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(there.result->stdout_text, std::string(real) + "\n");
}

// Sets up parent state that a plain fork and exec would pass on: a descriptor without
// close-on-exec, SIGTERM and SIGUSR1 blocked, and SIGINT ignored. The child must see /dev/null as
// stdin, empty SigBlk and SigIgn masks, and only descriptors 0 to 2.
TEST(CommandWith, ChildStartsWithNullInputDefaultSignalsAndNoInheritedDescriptors) {
  // A descriptor opened without O_CLOEXEC must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_int{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  // The shell reads its own signal state with builtins: a child reading it
  // could catch the shell's blocking of signals around a fork. Its
  // descriptors are listed by a simple command: in a pipeline the shell
  // itself would hold the pipe's ends for a moment.
  auto got = sh(base::Context(),
                "readlink /proc/self/fd/0; while read -r l; do case \"$l\" in SigBlk*|SigIgn*) "
                "echo \"$l\";; esac; done < /proc/$$/status; ls /proc/$$/fd; cat");

  // Put back before the assertions, so a failing ASSERT does not leave the signal state changed
  // for later tests.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaky);

  ASSERT_FALSE(got.error.has_value()) << got.error->Message();
  // Expected lines: the target of fd 0, then SigBlk, then SigIgn, then the descriptor names ls
  // prints, then an empty string after the last newline. cat reads /dev/null and adds nothing.
  std::vector<std::string> lines = absl::StrSplit(got.result->stdout_text, '\n');
  ASSERT_GE(lines.size(), 3u) << got.result->stdout_text;
  EXPECT_EQ(lines[0], "/dev/null");
  EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[2], "SigIgn:\t0000000000000000");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"0", "1", "2", ""}))
      << "the shell holds only its three standard streams";
}

// Each stream receives more than kCaptureLimit bytes. The run must still end with status 0, so the
// bytes past the limit are read and dropped instead of blocking the child, and each captured text
// is exactly kCaptureLimit long.
TEST(CommandWith, KeepsTheFirstEightMiBOfEachStreamAndDrainsTheRest) {
  auto got = sh(base::Context(),
                "head -c 9437184 /dev/zero | tr '\\0' a; head -c 9437184 /dev/zero >&2; "
                "echo done >&2; exit 0");
  ASSERT_FALSE(got.error.has_value()) << got.error->Message();
  EXPECT_EQ(got.result->exit_code, 0);
  ASSERT_EQ(got.result->stdout_text.size(), kCaptureLimit);
  EXPECT_EQ(got.result->stdout_text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(got.result->stderr_text.size(), kCaptureLimit);
}

// A child that writes a line at a time for a while: every byte of both
// streams arrives in order, while the caller sleeps through most lines.
// Each wait that blocks is a voluntary context switch of this thread: a
// wake per line takes at least one per line, the 50 ms pause after a short
// read about one per 50 ms of running time (the bound allows two).
TEST(CommandWith, ReadsLineByLineOutputInBatches) {
  constexpr int kLines = 200;
  rusage before{}, after{};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  const absl::Time start = absl::Now();
  // One process that writes and flushes each line, 2 ms apart.
  const std::string writer =
      "import sys, time\n"
      "for i in range(" +
      std::to_string(kLines) +
      "):\n"
      "    print('out', i, flush=True)\n"
      "    print('err', i, file=sys.stderr, flush=True)\n"
      "    time.sleep(0.002)\n";
  // A zero time-out means the default of two minutes, so the run is not cut short.
  auto got = detail::CommandAllowing(kTestAllow, base::Context(), absl::ZeroDuration(),
                                     std::nullopt, "", "/usr/bin/env", {"python3", "-c", writer});
  const absl::Duration elapsed = absl::Now() - start;
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  ASSERT_FALSE(got.error.has_value()) << got.error->Message();

  std::string want_out, want_err;
  for (int i = 0; i < kLines; ++i) {
    want_out += "out " + std::to_string(i) + "\n";
    want_err += "err " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(got.result->stdout_text, want_out);
  EXPECT_EQ(got.result->stderr_text, want_err);
  // Voluntary context switches of this thread during the call.
  const int64_t switches = after.ru_nvcsw - before.ru_nvcsw;
  // How many 50 ms pauses the run had room for; for example, 1300 ms elapsed gives 27, for a bound
  // of 2*27+20 = 74. That stays well under the 200 wakes that waking once per line would need.
  const int64_t pauses = absl::ToInt64Milliseconds(elapsed) / 50 + 1;
  EXPECT_LE(switches, 2 * pauses + 20) << "over " << absl::FormatDuration(elapsed);
}

// Write reports the full length it was given even past the limit, so the writer never sees a short
// write. Only the first five bytes are kept: "abc", then "de" from "defg", and nothing of "h".
TEST(LimitedWriter, ReportsEverythingWrittenAndKeepsTheFirstPart) {
  LimitedWriter w(5);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("defg"), 4u);
  EXPECT_EQ(w.Write("h"), 1u);
  EXPECT_EQ(w.buf(), "abcde");
}

// The shell execs sleep, so the recorded pid belongs to the sleeping process itself. After 300 ms
// that process must already be killed and reaped when the call returns. The output so far is kept,
// and the error wraps base::ErrDeadlineExceeded.
TEST(CommandWith, TimeOutKillsTheChild) {
  const TempDir tmp;
  const std::string& dir = tmp.path();
  auto got = sh(base::Context(), "echo $$ >" + dir + "/pid; echo before; exec sleep 30",
                absl::Milliseconds(300));
  // Killed and reaped by the time the call returns: no process has that id.
  const pid_t child = std::stoi(testsupport::ReadBytes(dir + "/pid"));
  EXPECT_NE(::kill(child, 0), 0) << "the timed-out child " << child << " is still there";
  // If the check above failed, this kills the stray sleep so it does not outlive the test.
  if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->exit_code, -1);
  EXPECT_EQ(got.result->stdout_text, "before\n");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "run: /bin/sh timed out after 300ms: context deadline exceeded");
  EXPECT_TRUE(base::Is(*got.error, base::ErrDeadlineExceeded));
  EXPECT_LT(got.result->duration, absl::Seconds(10));
}

// A zero or negative time-out becomes two minutes. Only the message shows this, since the parent's
// 200 ms deadline ends the run first.
TEST(CommandWith, ZeroOrNegativeTimeOutMeansTwoMinutes) {
  for (absl::Duration t : {absl::ZeroDuration(), absl::Seconds(-1)}) {
    // The caller's own deadline ends the run; the message names the
    // time-out in use.
    auto parent = base::WithTimeout(base::Context(), absl::Milliseconds(200));
    auto got = sh(parent.context(), "exec sleep 30", t);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Message(), "run: /bin/sh timed out after 2m0s: context deadline exceeded");
    EXPECT_EQ(got.result->exit_code, -1);
  }
}

// Cancelling the caller's context from another thread kills the child. The message still names the
// default time-out but ends with "context canceled", and the error is base::ErrCanceled.
TEST(CommandWith, CallerCancellationKillsTheChild) {
  auto scope = base::WithCancel(base::Context());
  std::thread canceller([&] {
    usleep(200 * 1000);
    scope.Cancel();
  });
  auto got = sh(scope.context(), "exec sleep 30");
  canceller.join();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "run: /bin/sh timed out after 2m0s: context canceled");
  EXPECT_TRUE(base::Is(*got.error, base::ErrCanceled));
  EXPECT_EQ(got.result->exit_code, -1);

  // Already cancelled: nothing starts.
  const TempDir tmp;
  const std::string& dir = tmp.path();
  // The scope is already cancelled, so the child never starts and the marker file is never
  // created.
  auto late = sh(scope.context(), "touch " + dir + "/ran");
  ASSERT_TRUE(late.error.has_value());
  EXPECT_TRUE(base::Is(*late.error, base::ErrCanceled));
  EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);
}

TEST(CommandWith, GrandchildHoldingOutputEndsTheWaitAfterTheGrace) {
  const TempDir tmp;
  const std::string& dir = tmp.path();
  std::string pidfile = dir + "/pid";
  // The background sleep inherits the shell's stdout and stderr, so the streams stay open after
  // the shell exits with 0. The call then waits kStreamGrace, keeps the output, and reports an
  // error despite the zero status.
  auto got = sh(base::Context(), "echo hi; sleep 60 & echo $! > " + pidfile + "; exit 0");
  auto pid_text = base::ReadFile(pidfile);
  ASSERT_TRUE(pid_text.has_value());
  // Kills the background sleep by the pid it wrote down, once the call has returned.
  kill(std::atoi(pid_text->c_str()), SIGKILL);

  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->exit_code, 0);
  EXPECT_EQ(got.result->stdout_text, "hi\n");
  EXPECT_GE(got.result->duration, kStreamGrace);
  ASSERT_TRUE(got.error.has_value()) << "status 0 with streams cut counts as failed";
  EXPECT_EQ(got.error->Message(),
            "run: /bin/sh: output streams were still open 10s after the program ended");

  // A background process that let go of the streams does not hold the call.
  auto freed = sh(base::Context(), "sleep 60 >/dev/null 2>&1 & echo $! > " + pidfile);
  pid_text = base::ReadFile(pidfile);
  ASSERT_TRUE(pid_text.has_value());
  kill(std::atoi(pid_text->c_str()), SIGKILL);
  EXPECT_FALSE(freed.error.has_value());
  EXPECT_LT(freed.result->duration, kStreamGrace);
}

TEST(CommandWith, LeavesNoDescriptorZombieOrThreadBehind) {
  const std::set<std::string> fds_before = openFds();
  const std::string threads_before = statusField("Threads");
  auto scope = base::WithCancel(base::Context());
  // Forty runs, eight of each of five endings: exit, signal, time-out, start failure and normal
  // output. Afterwards the descriptor set and the thread count must match the starting ones.
  for (int i = 0; i < 40; ++i) {
    switch (i % 5) {
      case 0:
        (void)sh(base::Context(), "exit 7");
        break;
      case 1:
        (void)sh(base::Context(), "kill -KILL $$");
        break;
      case 2:
        (void)sh(base::Context(), "exec sleep 10", absl::Milliseconds(20));
        break;
      case 3:
        (void)detail::CommandAllowing(kTestAllow, base::Context(), {}, std::nullopt, "",
                                      "/nonexistent/program", {});
        break;
      case 4:
        (void)sh(base::Context(), "echo x; echo y >&2");
        break;
    }
  }
  EXPECT_EQ(openFds(), fds_before);
  EXPECT_EQ(statusField("Threads"), threads_before);
  errno = 0;
  // waitpid(-1, WNOHANG) returns -1 with ECHILD only when this process has no children at all. It
  // would return 0 for a live child and a pid for an unreaped one.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

// The public entry with the fixed list and its defaults: a private mount
// namespace in a forked child puts a script over /usr/bin/apt-get.
TEST(Command, RunsAnAllowedProgramAtItsRealPathWithTheDefaults) {
  // Runs in a forked child that makes its mount namespace private and bind-mounts a script over
  // /usr/bin/apt-get, so the file outside that namespace is untouched. The expected text shows the
  // fixed environment plus the PWD the shell sets, the default directory /, and the exit-status
  // error. The argument "a b" shows up only as echoed text, because echo joins the arguments with
  // spaces.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (access("/usr/bin/apt-get", F_OK) != 0) GTEST_SKIP() << "no /usr/bin/apt-get to cover";
  const TempDir tmp;
  const std::string& dir = tmp.path();
  std::string script = dir + "/fake";
  ASSERT_TRUE(std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\"; pwd; env | sort; exit 4\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const auto child = testsupport::RunInChild([&](int fd) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(script.c_str(), "/usr/bin/apt-get", nullptr, MS_BIND, nullptr) != 0) {
      // Status 10 marks a failed namespace setup, which the assertion below reports.
      return 10;
    }
    auto got = Command(base::Context(), "/usr/bin/apt-get", {"a b", "c"});
    // Joins output, exit code (-99 when there is no result) and message with "|", so one
    // comparison checks all three.
    std::string text = got.result ? got.result->stdout_text : "";
    text += "|" + std::to_string(got.result ? got.result->exit_code : -99) + "|" +
            (got.error ? got.error->Message() : "");
    return testsupport::WriteAll(fd, text) ? 0 : 11;
  });
  ASSERT_EQ(child.status, 0) << "namespace setup failed";
  const std::string& text = child.text;
  EXPECT_EQ(text,
            "/usr/bin/apt-get a b c\n/\nLC_ALL=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
            "PWD=/\n|4|run: /usr/bin/apt-get: exit status 4");
}

}  // namespace
}  // namespace morlend::run
