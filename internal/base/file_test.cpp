/*
 * Exercises the helpers declared in file.h against real files in a fresh temporary directory:
 * whole-file and confined reads, writes into a full non-blocking pipe, atomic replacement,
 * directory sync, removal of stale temporaries, recursive mkdir and sorted listing. Most checks
 * compare whole error messages, because callers and logs match on their exact text. Kernel
 * failures are injected inside a child through WithFailingSyscalls, which hands back the child's
 * text so the parent can compare it and then inspect the directory. Two tests fork writers that
 * loop on WriteFileAtomic and kill them at seeded random delays to check what a crash can leave
 * behind.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/faults_test.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ModeOf;
using testsupport::Names;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WithFailingSyscalls;
using testsupport::WriteBytes;

// Each test gets its own TempDir, so files written by one test never reach another.
class ReadFileTest : public ::testing::Test {
 protected:
  // The ofstream is a temporary, so the file is flushed and closed before the path is returned; a
  // name with a slash works only when its parent directory already exists.
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after tmp_: members are initialised in
  // declaration order.
  std::string dir_ = tmp_.path();
};

TEST_F(ReadFileTest, ReadsWholeFileUpToTheLimit) {
  const std::string data(200000, 'x');
  // The content ends with an embedded NUL ("\0end" with an explicit length of 4), so a read that
  // stopped at a NUL would fail the comparison; the file is 200000 + 4 = 200004 bytes.
  const std::string path = Write("f", data + std::string("\0end", 4));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data + std::string("\0end", 4));

  // A limit of 200004 equals the size and passes; 200003 is one byte short and fails, and the
  // message names the limit (200003), not the file's size.
  auto exact = ReadFile(path, data.size() + 4);
  ASSERT_TRUE(exact.has_value());
  auto over = ReadFile(path, data.size() + 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "read " + path + ": file is larger than 200003 bytes");
}

TEST_F(ReadFileTest, ErrorsNameTheOperationAndPath) {
  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // A missing file fails at the open step, which the "open" prefix shows, while a directory gets
  // through the open and is refused as "read".
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/absent: no such file or directory");

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");

  // A FIFO with no writer, or a device, is refused at once instead of
  // blocking the reader.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const testsupport::ChildOutput got = testsupport::RunInChild([&path](int fd) {
      ::alarm(10);  // a reader that blocks fails the test instead of hanging it
      auto read = ReadFile(path, 1 << 20);
      // The child reports through fd either "read" or the error text, and exits 1 only when that
      // report itself cannot be written.
      return testsupport::WriteAll(fd, read ? "read" : read.error().Message()) ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0) << path;
    EXPECT_EQ(got.text, "read " + path + ": not a regular file");
  }
}

TEST(WriteAllTest, FillsANonBlockingPipeAndNamesFailures) {
  int fds[2];
  // O_NONBLOCK on both ends makes WriteAll meet EAGAIN once the pipe's buffer fills, which is the
  // waiting path under test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // Many times the pipe's buffer: the writer must wait for the reader
  // instead of giving up when the pipe is full.
  const std::string data(1 << 20, 'w');
  std::string got;
  // The reader is non-blocking too: EAGAIN or EINTR sleeps 1 ms and tries again, any other error
  // stops the thread, and only end of file (n == 0) ends it normally.
  std::thread drain([&] {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n < 0) ::usleep(1000);
    }
  });
  const Result<void> wrote = WriteAll(writer.get(), data, "pipe");
  // Closing the write end before join is what gives the drain thread its end of file; in the other
  // order join would wait forever.
  writer.Reset();
  drain.join();
  EXPECT_TRUE(wrote.has_value());
  EXPECT_EQ(got.size(), data.size());

  // The read end of a pipe is not open for writing, so write(2) fails with EBADF; the test checks
  // both the lower-case message and that As<Errno> recovers the raw value.
  const Result<void> bad = WriteAll(reader.get(), "x", "the read end");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "write the read end: bad file descriptor");
  const Errno* err = As<Errno>(bad.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->value, EBADF);
}

TEST_F(ReadFileTest, ConfinedDirStaysBelowItsRoot) {
  ASSERT_EQ(::mkdir((dir_ + "/root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/root/sub").c_str(), 0700), 0);
  Write("outside", "secret");
  Write("root/sub/inside", "data");
  // Three symbolic links: "near" is relative and stays inside root, "absolute" names the outside
  // file by its full path, and "up" climbs out through "..".
  ASSERT_EQ(::symlink("sub/inside", (dir_ + "/root/near").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/root/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (dir_ + "/root/up").c_str()), 0);

  const ConfinedDir root(dir_ + "/root");
  // All three reach root/sub/inside without leaving root: "near" follows a relative link, and
  // "sub/../sub" goes up and back down inside it.
  for (const std::string rel : {"sub/inside", "near", "sub/../sub/inside"}) {
    auto got = root.Read(rel, 100);
    ASSERT_TRUE(got.has_value()) << rel << ": " << got.error().Message();
    EXPECT_EQ(*got, "data");
  }
  // Every escape fails with the text of EXDEV, and the path in the message is root and rel joined
  // by "/" as given, so "/etc/hostname" appears as ".../root//etc/hostname".
  for (const std::string rel : {"../outside", "absolute", "up", "/etc/hostname"}) {
    auto got = root.Read(rel, 100);
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error().Message(),
              "open " + dir_ + "/root/" + rel + ": invalid cross-device link")
        << rel;
  }
  // "data" is 4 bytes, one over the limit of 3, so the limit applies to confined reads as it does
  // to ReadFile.
  auto big = root.Read("sub/inside", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "read " + dir_ + "/root/sub/inside: file is larger than 3 bytes");
  auto missing = root.Read("sub/absent", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // Construction does not fail on a missing root; the saved errno is reported by every later Read,
  // under the ROOT/REL path.
  const ConfinedDir gone(dir_ + "/no-such-root");
  auto none = gone.Read("x", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNotExist));
  EXPECT_EQ(none.error().Message(), "open " + dir_ + "/no-such-root/x: no such file or directory");
}

TEST(WriteFileAtomic, ReplacesWithExactlyTheModeGivenWhateverTheUmask) {
  TempDir dir;
  const std::string target = dir.File("nonces.json");
  WriteBytes(target, "old content");
  // The old file's 0644 must not carry over: the new file ends up 0640, the mode passed in.
  chmod(target.c_str(), 0644);
  // A 0077 umask would clear the group bit of 0640; the result must still be exactly 0640.
  const mode_t old_mask = umask(0077);
  auto r = WriteFileAtomic(target, "new", 0640);
  umask(0777);  // even a mask that removes every bit does not apply
  // Empty content still creates the file, with the mode given.
  auto r2 = WriteFileAtomic(dir.File("empty"), "", 0604);
  umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ReadBytes(dir.File("empty")), "");
  EXPECT_EQ(ModeOf(dir.File("empty")), 0604u);
  // The mode follows each call, not the file being replaced: 0640 becomes 0600.
  ASSERT_TRUE(WriteFileAtomic(target, "newer", 0600).has_value());
  EXPECT_EQ(ModeOf(target), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"empty", "nonces.json"}));
}

TEST(WriteFileAtomic, RelativeTargetsAndFailures) {
  TempDir dir;
  const std::string cwd = std::filesystem::current_path();
  // The temporary file for a relative target must land in the current directory; the old directory
  // is restored before any assertion, so a failure cannot leave the process elsewhere.
  std::filesystem::current_path(dir.path());
  auto here = WriteFileAtomic("plain", "x", 0600);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(here.has_value()) << here.error().Message();
  EXPECT_EQ(ReadBytes(dir.File("plain")), "x");

  // No such directory: nothing is created.
  const std::string missing = dir.File("nodir") + "/f";
  auto r = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(r.has_value());
  // The temporary name's random part sits between this prefix and the errno text, which is why
  // only the start and a substring are compared.
  EXPECT_THAT(r.error().Message(),
              StartsWith("agent: creating a temporary file in " + dir.File("nodir") + ": open " +
                         dir.File("nodir") + "/.morlend-"));
  EXPECT_THAT(r.error().Message(), HasSubstr(": no such file or directory"));
  // The missing "nodir" was not created along the way.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"plain"}));

  // The target is a directory: the rename fails, the temporary file goes.
  std::filesystem::create_directory(dir.File("adir"));
  std::filesystem::create_directory(dir.File("adir/inside"));
  // Renaming a regular file over a directory fails, so the error comes from the rename step, after
  // the temporary file was written.
  auto onto_dir = WriteFileAtomic(dir.File("adir"), "x", 0600);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_THAT(onto_dir.error().Message(),
              StartsWith("agent: renaming into place at " + dir.File("adir") + ": rename "));
  // Only "adir" and "plain" remain: the temporary file was removed after the failed rename.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"adir", "plain"}));
}

TEST(SyncDir, OpensAndSyncsADirectory) {
  TempDir dir;
  EXPECT_TRUE(SyncDir(dir.path()).has_value());
  auto missing = SyncDir(dir.File("gone"));
  ASSERT_FALSE(missing.has_value());
  // SyncDir wraps the PathError from opening the directory, so the path appears twice in the
  // message.
  EXPECT_EQ(missing.error().Message(), "agent: opening " + dir.File("gone") + " to sync: open " +
                                           dir.File("gone") + ": no such file or directory");
}

// Faults from the kernel, injected with a seccomp filter into a child:
// every failure up to the rename removes the temporary file and leaves the
// target as it was.
TEST(WriteFileAtomic, InjectedFaultsLeaveTheTargetAndNoTemporaryFile) {
  // Every syscall number listed in calls fails with err; several numbers go together where the
  // library may use any one of the variants, such as fsync or fdatasync, or rename, renameat or
  // renameat2.
  struct Case {
    std::vector<int> calls;
    int err;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{__NR_fchmod}, EPERM, "agent: setting permissions on TARGET: chmod DIR/.morlend-"},
      {{__NR_write}, ENOSPC, "agent: writing TARGET: write DIR/.morlend-"},
      {{__NR_fsync, __NR_fdatasync}, EIO, "agent: syncing TARGET: sync DIR/.morlend-"},
      {{__NR_close}, EIO, "agent: closing TARGET: close DIR/.morlend-"},
      {{__NR_rename, __NR_renameat, __NR_renameat2},
       EROFS,
       "agent: renaming into place at TARGET: rename DIR/.morlend-"},
  };
  // Matched to cases by index: the text of each case's err, so EIO appears twice, for the sync and
  // the close cases.
  const std::vector<std::string> errors = {"operation not permitted", "no space left on device",
                                           "input/output error", "input/output error",
                                           "read-only file system"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TempDir dir;
    const std::string target = dir.File("target");
    WriteBytes(target, "old content");
    const std::string out = WithFailingSyscalls(c.calls, c.err, [&] {
      auto r = WriteFileAtomic(target, "new content", 0600);
      return r ? std::string("ok") : r.error().Message();
    });
    std::string want = c.message;
    // TARGET and DIR in each expected message are replaced with this round's real paths.
    want.replace(want.find("TARGET"), 6, target);
    want.replace(want.find("DIR"), 3, dir.path());
    // Prefix and ending are checked apart because the random temporary name lies between them.
    EXPECT_THAT(out, StartsWith(want)) << c.message;
    EXPECT_THAT(out, ::testing::EndsWith(": " + errors[i])) << c.message;
    // Each failure happened before the rename, so the old content is intact and the temporary file
    // is gone.
    EXPECT_EQ(ReadBytes(target), "old content") << c.message;
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"target"})) << c.message;
  }
}

// When only the directory sync fails, the new content is in place and the
// error is still reported.
TEST(SyncDir, FailureAfterTheRenameIsReported) {
  TempDir dir;
  // Only fsync fails here, and SyncDir alone is called, so the message comes from the sync step
  // after a successful open.
  const std::string out = WithFailingSyscalls({__NR_fsync}, EIO, [&] {
    auto r = SyncDir(dir.path());
    return r ? std::string("ok") : r.error().Message();
  });
  EXPECT_EQ(out, "agent: syncing " + dir.path() + ": sync " + dir.path() + ": input/output error");
}

// WriteFileAtomic ends with the directory's sync: when the directory cannot
// be opened for it, the rename is done but may not survive a power cut, and
// the caller hears of it.
TEST(WriteFileAtomic, ReportsAFailedDirectorySyncAfterTheRename) {
  TempDir dir;
  const std::string target = dir.File("nonces.json");
  WriteBytes(target, "old content");
  // kOpenDirectory fails only opens of directories, so everything up to and including the rename
  // succeeds and only the closing SyncDir's open fails.
  for (const int err : {EIO, EACCES}) {
    const std::string out = WithFailingSyscalls({testsupport::kOpenDirectory}, err, [&] {
      auto r = WriteFileAtomic(target, "new content", 0600);
      return r ? std::string("ok") : r.error().Message();
    });
    EXPECT_EQ(out, "agent: opening " + dir.path() + " to sync: open " + dir.path() + ": " +
                       (err == EIO ? "input/output error" : "permission denied"));
    // The rename had already happened, so the new content is in place although an error was
    // returned.
    EXPECT_EQ(ReadBytes(target), "new content");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"nonces.json"}));
  }
  // The filter fails directory opens only: the write itself still works.
  const std::string fine = WithFailingSyscalls({testsupport::kOpenDirectory}, EIO, [&] {
    auto fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    const bool opened = fd >= 0;
    if (opened) close(fd);
    return std::string(opened ? "opened" : "refused");
  });
  EXPECT_EQ(fine, "opened");
}

// Files of WriteFileAtomic's temporary naming, left by a kill, go; every
// other file stays, whatever its name looks like.
TEST(RemoveStaleTemporaries, RemovesOnlyWhatWriteFileAtomicLeaves) {
  TempDir dir;
  // Names of exactly ".morlend-" followed by decimal digits.
  const std::vector<std::string> stale = {".morlend-1", ".morlend-4294967295"};
  // Each kept name breaks one rule: no digits, letters or a suffix after the digits, no leading
  // dot, a minus sign, something before the dot, a capital letter, a trailing space.
  const std::vector<std::string> kept = {
      "nonces.json", ".morlend-",   ".morlend-12a",  ".morlend-12.tmp",
      "morlend-12",  ".morlend--1", "x.morlend-12",  ".morlend-dir",
      ".Morlend-12", ".morlend-7 ", ".morlend-link",
  };
  for (const auto& name : stale) WriteBytes(dir.File(name), "partial");
  for (const auto& name : kept) WriteBytes(dir.File(name), "keep");
  // Something else of the right name that is not a regular file stays too.
  std::filesystem::create_directory(dir.File(".morlend-55"));
  // Both have a digits-only name but are not regular files; the link's target, nonces.json, must
  // keep its content as well.
  std::filesystem::create_symlink("nonces.json", dir.File(".morlend-66"));

  const StaleTemporaries r = RemoveStaleTemporaries(dir.path());
  EXPECT_FALSE(r.error.has_value()) << r.error->Message();
  std::vector<std::string> removed = r.removed;
  // Sorted before comparing because removal follows directory order; stale is already in byte
  // order.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, stale);
  std::vector<std::string> want = kept;
  want.insert(want.end(), {".morlend-55", ".morlend-66"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")), "keep");

  // A second pass finds nothing; a missing directory is no error.
  EXPECT_TRUE(RemoveStaleTemporaries(dir.path()).removed.empty());
  const StaleTemporaries missing = RemoveStaleTemporaries(dir.File("pending-results"));
  EXPECT_TRUE(missing.removed.empty());
  EXPECT_FALSE(missing.error.has_value());
  // A file where the directory should be is reported.
  const StaleTemporaries not_dir = RemoveStaleTemporaries(dir.File("nonces.json"));
  ASSERT_TRUE(not_dir.error.has_value());
  EXPECT_EQ(not_dir.error->Message(), "agent: listing " + dir.File("nonces.json") + ": open " +
                                          dir.File("nonces.json") + ": not a directory");
}

// A child replaces a file in a loop and is killed with SIGKILL at random
// moments: the target always holds one complete content, and the only
// other files are temporary ones.
TEST(WriteFileAtomic, SurvivesSigkillAtAnyMoment) {
  TempDir dir;
  const std::string target = dir.File("target");
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    // Four contents of 1001, 41001, 81001 and 121001 bytes, each of a different letter, so a
    // partly written or mixed file matches none of them.
    contents.push_back(std::string(1000 + 40000 * i, static_cast<char>('a' + i)) + "\n");
  }
  // The target exists before the first kill, so every round has a complete content to check
  // against.
  ASSERT_TRUE(WriteFileAtomic(target, contents[0], 0600).has_value());
  std::mt19937 rng(12345);
  // The delays span 0 to 20000 microseconds from a fixed seed, so every run uses the same
  // schedule.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int kills = 0;
  for (int round = 0; round < 120; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (size_t i = 1;; ++i) {
        // A writer that fails exits with status 3 instead of being killed, which the WIFSIGNALED
        // check below would catch.
        if (!WriteFileAtomic(target, contents[i % contents.size()], 0600)) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    ++kills;
    const std::string now = ReadBytes(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
        << "round " << round << ": target holds " << now.size() << " bytes";
    // The mode stays 0600 whichever write the kill interrupted.
    EXPECT_EQ(ModeOf(target), 0600u);
    for (const std::string& name : Names(dir.path())) {
      if (name != "target") {
        EXPECT_THAT(name, StartsWith(".morlend-"));
      }
    }
  }
  EXPECT_EQ(kills, 120);
}

// What a writer killed between creating and renaming its temporary file
// leaves is exactly what the removal takes; the target stays whole.
TEST(RemoveStaleTemporaries, TakesWhatAKilledWriterLeft) {
  TempDir dir;
  const std::string target = dir.File("target");
  // 4 << 20 = 4194304 bytes makes each write long, so a kill is likely to land between creating
  // the temporary file and renaming it.
  const std::string big(4 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(target, big, 0600).has_value());
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  std::vector<std::string> temps;
  // Rounds continue until one leaves a temporary file, at most 100 of them; rounds before it left
  // nothing, so temps holds only that round's leftovers.
  for (int round = 0; round < 100 && temps.empty(); ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        if (!WriteFileAtomic(target, big, 0600)) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    for (const std::string& name : Names(dir.path())) {
      if (name != "target") temps.push_back(name);
    }
  }
  ASSERT_FALSE(temps.empty()) << "no kill landed inside a write";
  const StaleTemporaries r = RemoveStaleTemporaries(dir.path());
  EXPECT_FALSE(r.error.has_value()) << r.error->Message();
  // Exactly the files the killed writer left are removed, and nothing else.
  EXPECT_EQ(r.removed, temps);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"target"}));
  EXPECT_EQ(ReadBytes(target), big);
}

// Every directory MkdirAll creates gets exactly the mode asked for; what
// already exists is left as it is, and what is in the way is named.
TEST(MkdirAll, CreatesMissingParentsWithTheModeAndLeavesExistingOnes) {
  TempDir dir;
  // Under a 0077 umask, 0750 would lose its group bits and 0705 its other bits, so the exact modes
  // show the umask was overridden.
  const mode_t old_mask = umask(0077);
  auto made = MkdirAll(dir.File("a/b/c"), 0750);
  // A trailing slash still creates both "t" and "t/u", each with 0705.
  auto trailing = MkdirAll(dir.File("t/u/"), 0705);
  umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_TRUE(trailing.has_value()) << trailing.error().Message();
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir.File(sub)), 0750u) << sub;
  EXPECT_EQ(ModeOf(dir.File("t/u")), 0705u);

  ASSERT_EQ(chmod(dir.File("a/b").c_str(), 0700), 0);
  // An existing directory is success and keeps its changed 0700, even when a new child is created
  // beneath it with 0750.
  ASSERT_TRUE(MkdirAll(dir.File("a/b"), 0750).has_value());
  ASSERT_TRUE(MkdirAll(dir.File("a/b/d"), 0750).has_value());
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b/d")), 0750u);

  WriteBytes(dir.File("f"), "x");
  for (const std::string& target : {dir.File("f"), dir.File("f/g/h")}) {
    auto blocked = MkdirAll(target, 0750);
    ASSERT_FALSE(blocked.has_value()) << target;
    // Both requests name "f", the component in the way, not the path that was asked for; the file
    // is left unchanged.
    EXPECT_EQ(blocked.error().Message(), "mkdir " + dir.File("f") + ": not a directory");
  }
  EXPECT_EQ(ReadBytes(dir.File("f")), "x");
}

TEST(ListDir, SortedEntriesWithoutDotsAndWhichAreDirectories) {
  TempDir dir;
  WriteBytes(dir.File("b.json"), "");
  WriteBytes(dir.File("B.json"), "");
  WriteBytes(dir.File("a"), "");
  std::filesystem::create_directory(dir.File("sub"));
  std::filesystem::create_directory_symlink(dir.File("sub"), dir.File("link"));
  auto got = ListDir(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::pair<std::string, bool>> entries;
  for (const DirEntry& e : *got) entries.emplace_back(e.name, e.is_dir);
  // Byte order puts "B.json" (0x42) before "a" (0x61); "link" points to a directory but is
  // reported as not one.
  EXPECT_EQ(
      entries,
      (std::vector<std::pair<std::string, bool>>{
          {"B.json", false}, {"a", false}, {"b.json", false}, {"link", false}, {"sub", true}}));

  auto missing = ListDir(dir.File("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("gone") + ": no such file or directory");
  auto file = ListDir(dir.File("a"));
  ASSERT_FALSE(file.has_value());
  // A regular file given as the directory fails at the open with ENOTDIR.
  EXPECT_EQ(file.error().Message(), "open " + dir.File("a") + ": not a directory");
}

}  // namespace
}  // namespace morlend::base
