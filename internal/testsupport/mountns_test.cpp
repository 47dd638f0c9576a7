/*
 * Tests of the shell quoting helpers and of the steps MountNamespace builds. The quoting tests run
 * the quoted words through sh and compare what printf prints. The namespace tests need root and
 * are skipped otherwise. Each one runs a command through the namespace with RunToEnd, checks its
 * captured output and exit status, and keeps standard error in a file that is shown when the
 * status check fails. Then it checks the host paths from outside.
 */
#include "internal/testsupport/mountns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testsupport/files.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuote, KeepsEveryByteOneWord) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote(""), "''");
  // The quote becomes close-quote, escaped quote, reopen; $HOME and backticks stay literal inside
  // single quotes.
  EXPECT_EQ(ShellQuote("it's a $HOME `x`"), "'it'\\''s a $HOME `x`'");
  // printf '%s|' writes each argument followed by a bar, so "a b" reaching sh as one argument
  // shows as "a b|" and not "a|b|".
  const Finished f = RunToEnd(
      {.argv = {"sh", "-c", "printf '%s|' " + ShellQuote("a b") + " " + ShellQuote("it's $x")}});
  EXPECT_EQ(f.out, "a b|it's $x|");
  // A command line of such words, as a script file holds it.
  EXPECT_EQ(ShellWords({}), "");
  EXPECT_EQ(ShellWords({"printf", "%s|", "a b", "it's"}), "'printf' '%s|' 'a b' 'it'\\''s'");
  EXPECT_EQ(RunToEnd({.argv = {"sh", "-c", ShellWords({"printf", "%s|", "a b", "it's $x"})}}).out,
            "a b|it's $x|");
}

TEST(MountNamespace, TheStepsShowInsideAndNothingOutside) {
  MORLEND_SKIP_UNLESS_ROOT();
  TempDir dir;
  // A directory name with a blank and a quote stays one path.
  const std::string root = dir.File("it's here");
  const std::string upper = root + "/etc-up";
  TempDir files;
  files.Write("etc-up/morlend/trusted-signers", "# none yet\n");
  fs::create_directories(root);
  // The upper layer holds morlend/trusted-signers before the overlay mounts, so /etc/morlend shows
  // it inside the namespace.
  fs::copy(files.File("etc-up"), upper, fs::copy_options::recursive);
  const std::string apt =
      dir.Write("apt-get", "#!/bin/sh\necho stand-in apt-get\n", fs::perms(0755));
  const std::string boot = dir.Write("boot_id", "00000000-0000-4000-8000-000000000001\n");
  const std::string policy = dir.Write("policy.toml", "[updates]\n");

  MountNamespace ns;
  ns.EtcMorlend(upper)
      .RunMorlend()
      .Bind(apt, "/usr/bin/apt-get")
      .BootId(boot)
      .Copy(policy, "/etc/morlend/policy.toml")
      .Tmpfs("/var/lib", 0700)
      .MakeDir("/var/lib/morlend", 0750)
      .Shell(": > /etc/morlend/paused");
  // stat -c '%a %n' prints the octal mode and the name; stat -f -c %T prints the file system type,
  // here tmpfs for both mounts.
  const Finished f =
      RunToEnd({.argv = ns.Argv({"sh", "-c",
                                 "stat -c '%a %n' /run /run/morlend /var/lib /var/lib/morlend; "
                                 "ls /etc/morlend; cat /proc/sys/kernel/random/boot_id; "
                                 "/usr/bin/apt-get; stat -f -c %T /run /var/lib"}),
                .stderr_path = dir.File("err")});
  EXPECT_EQ(f.status, 0) << ReadBytes(dir.File("err"));
  // ls sorts the names: paused comes from the Shell step, policy.toml from Copy, and
  // trusted-signers from the upper layer.
  EXPECT_EQ(f.out,
            "755 /run\n755 /run/morlend\n700 /var/lib\n750 /var/lib/morlend\n"
            "paused\npolicy.toml\ntrusted-signers\n"
            "00000000-0000-4000-8000-000000000001\n"
            "stand-in apt-get\n"
            "tmpfs\ntmpfs\n");
  // What the namespace wrote under /etc landed in the upper layer.
  EXPECT_TRUE(fs::exists(upper + "/morlend/paused"));
  EXPECT_EQ(ReadBytes(upper + "/morlend/policy.toml"), "[updates]\n");
  // And the machine's own paths are as they were.
  EXPECT_FALSE(fs::exists("/etc/morlend/paused"));
  EXPECT_NE(ReadBytes("/proc/sys/kernel/random/boot_id"), "00000000-0000-4000-8000-000000000001\n");
  // These checks hold only when the boot id and apt-get binds stayed inside the namespace.
  EXPECT_NE(ReadBytes("/usr/bin/apt-get").substr(0, 9), "#!/bin/sh");
}

// Another program's state shown read-only: read through the bind, and
// nothing written below it in the namespace, the source included.
TEST(MountNamespace, AReadOnlyBindShowsTheSourceAndTakesNoWrite) {
  MORLEND_SKIP_UNLESS_ROOT();
  TempDir dir;
  const std::string source = dir.File("its state");
  dir.Write("its state/agent.json", "{}\n");
  const std::string target = dir.File("target");
  fs::create_directories(target);
  MountNamespace ns;
  ns.BindReadOnly(source, target);
  const std::string file = ShellQuote(target + "/agent.json");
  // Both writes fail under the read-only bind. The if-guards keep sh going, so the status is 0 and
  // the two cats print "{}" each.
  const Finished f = RunToEnd(
      {.argv = ns.Argv({"sh", "-c",
                        "cat " + file + "; if echo torn > " + file +
                            "; then echo written; fi; if true > " + ShellQuote(target + "/new") +
                            "; then echo made; fi; cat " + file}),
       .stderr_path = dir.File("err")});
  EXPECT_EQ(f.status, 0) << ReadBytes(dir.File("err"));
  EXPECT_EQ(f.out, "{}\n{}\n");
  // The errors of the two failed redirections go to the err file.
  EXPECT_THAT(ReadBytes(dir.File("err")), ::testing::HasSubstr("Read-only file system"));
  EXPECT_EQ(ReadBytes(source + "/agent.json"), "{}\n");
  EXPECT_FALSE(fs::exists(source + "/new"));
  // Outside, the target is the empty directory it was.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(MountNamespace, AFailedStepEndsItBeforeTheCommand) {
  MORLEND_SKIP_UNLESS_ROOT();
  TempDir dir;
  MountNamespace ns;
  // Binding a missing source fails. Under set -e the script exits there, before the marker step
  // and before exec runs touch.
  ns.Bind(dir.File("missing"), "/usr/bin/apt-get").Shell(": > " + ShellQuote(dir.File("later")));
  const Finished f = RunToEnd({.argv = ns.Argv({"touch", dir.File("ran")})});
  EXPECT_NE(f.status, 0);
  EXPECT_FALSE(fs::exists(dir.File("later")));
  EXPECT_FALSE(fs::exists(dir.File("ran")));
}

}  // namespace
}  // namespace morlend::testsupport
