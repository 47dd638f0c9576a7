// End-to-end tests of `morlend-agent facts`: the real binary on the real
// host (Debian 12, no system bus), and on a fake Ubuntu host whose
// os-release, apt-get, needrestart, pro and reboot marker are bound over the
// real paths inside a private mount namespace.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/morlend-agent/e2e_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/digest.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Ran = testsupport::Outcome;

// Runs with RunProcess's default environment and idle timeout, with standard input from /dev/null.
Ran exec(const std::vector<std::string>& argv) { return testsupport::RunProcess(argv); }
std::string bin() { return testsupport::AgentBin(); }

// A final newline produces no empty last element; for example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the rest of the first line whose first 20 characters are `label` padded with spaces. For
// example, "units" on "units               0" gives "0". When no line matches, it returns a
// placeholder rather than an empty string, so a missing line shows up by name in the failure.
std::string value(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& l : lines) {
    if (l.size() >= 20 && l.substr(0, 20) == (label + std::string(20 - label.size(), ' '))) {
      return l.substr(20);
    }
  }
  return "<no " + label + " line>";
}

// This is the node name the agent's hostname line and facts are compared against.
std::string hostname() {
  utsname u{};
  uname(&u);
  return u.nodename;
}

using testsupport::TempDir;

// The policy path lies in a fresh temporary directory and is never written, so the policy file is
// absent. The agent then warns, uses the built-in default, and withholds containers.
TEST(FactsCommand, RealDebianHostSummaryWithoutPolicyFile) {
  TempDir dir;
  const std::string policy = dir.path() + "/policy.toml";
  const Ran r = exec({bin(), "facts", "--policy", policy});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = splitLines(r.out);
  EXPECT_EQ(value(lines, "hostname"), hostname());
  // These expectations assume the test host is Debian 12 on amd64, without needrestart, without a
  // reboot marker and without a system bus.
  EXPECT_EQ(value(lines, "distribution"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(value(lines, "supported"), "true");
  EXPECT_EQ(value(lines, "architecture"), "amd64");
  EXPECT_THAT(value(lines, "updates"), MatchesRegex("[0-9]+ security of [1-9][0-9]* total"));
  EXPECT_EQ(value(lines, "reboot required"),
            "false (needrestart is not installed and there is no reboot marker; install "
            "needrestart for a reliable answer on Debian)");
  EXPECT_EQ(value(lines, "service scan whole"), "false");
  EXPECT_EQ(value(lines, "ubuntu pro"), "not applicable");
  // The unit count is 0 because listing systemd units fails without a system bus (see the log
  // check below).
  EXPECT_EQ(value(lines, "units"), "0");
  // The last three lines are fixed: containers, then network, then the digest.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "collector           containers (withheld by " + policy + " (absent))");
  EXPECT_EQ(lines[lines.size() - 2], "collector           network");
  EXPECT_THAT(lines.back(), MatchesRegex("facts digest        sha256:[0-9a-f]{64}"));
  // There are ten labelled fact lines, plus two collector lines and the digest, which makes 13; a
  // services-to-restart line would make 14.
  EXPECT_EQ(lines.size(), 13u) << "no services-to-restart line: " << r.out;
  // The log: the absent policy and the missing system bus, as JSON lines.
  EXPECT_THAT(r.err,
              HasSubstr(R"("level":"WARN","msg":"no policy file; using the built-in default")"));
  EXPECT_THAT(r.err, HasSubstr(R"("msg":"could not list systemd units")"));
  EXPECT_THAT(r.err, HasSubstr(R"("component":"agent")"));

  // --json: one line, canonical, whose digest is the summary's.
  const Ran j = exec({bin(), "facts", "--json", "--policy", policy});
  ASSERT_EQ(j.status, 0) << j.err;
  ASSERT_FALSE(j.out.empty());
  EXPECT_EQ(j.out.back(), '\n');
  // The single trailing newline is removed, and what remains must be one line.
  const std::string doc = j.out.substr(0, j.out.size() - 1);
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  // The output is already canonical when normalizing it changes nothing.
  auto normal = canonical::Normalize(doc);
  ASSERT_TRUE(normal.has_value()) << normal.error().Message();
  EXPECT_EQ(*normal, doc);
  // The summary's digest comes from a separate run, so this holds only while the host's facts stay
  // the same between the two runs.
  EXPECT_EQ("facts digest        " + canonical::DigestBytes(doc), lines.back());
  EXPECT_THAT(doc, HasSubstr(R"("subscription":{"applicable":false,"attached":false})"));
  EXPECT_THAT(doc, HasSubstr(R"("extra":{"network":{"interfaces":[)"));
  // The withheld containers section is absent, and no service objects appear because no units
  // could be listed.
  EXPECT_EQ(doc.find("\"containers\""), std::string::npos);
  EXPECT_EQ(doc.find("\"services\":[{"), std::string::npos);
}

// An unknown flag exits with 2, prints nothing on standard output, and writes the error plus both
// flags' help text to standard error. `-h` exits with 0 and writes its usage to standard error.
TEST(FactsCommand, FlagHandling) {
  Ran r = exec({bin(), "facts", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(r.err, HasSubstr("print the facts document as JSON, exactly as it goes on the wire"));
  EXPECT_THAT(r.err, HasSubstr("policy file to read (default \"/etc/morlend/policy.toml\")"));

  r = exec({bin(), "facts", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("-json"));
}

// A fake Ubuntu 24.04 host: every host program and file the facts read is
// replaced inside a private mount namespace, so the machine is untouched.
class FakeUbuntu : public ::testing::Test {
 protected:
  // Needs root for the mount namespace. Each script exits with 3 unless it gets exactly the
  // expected arguments, so a change to the agent's command lines shows up as a wrong summary.
  void SetUp() override {
    MORLEND_SKIP_UNLESS_ROOT();
    dir_.Write("os-release",
               "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n"
               "VERSION_CODENAME=noble\nID=ubuntu\nID_LIKE=debian\n");
    const auto exec = fs::perms(0755);
    // There are two Inst lines, and only libssl3t64 lists a noble-security origin, which gives "1
    // security of 2 total". The Conf line is not an upgrade.
    dir_.Write("bin/apt-get",
               "#!/bin/sh\n"
               "[ \"$*\" = \"--just-print --quiet -o APT::Get::Show-User-Simulation-Note=false "
               "dist-upgrade\" ] || exit 3\n"
               "cat <<'EOF'\nReading package lists...\n"
               "Inst libssl3t64 [3.0.13-0ubuntu3.1] (3.0.13-0ubuntu3.4 "
               "Ubuntu:24.04/noble-updates, Ubuntu:24.04/noble-security [amd64])\n"
               "Inst vim [2:9.1.0016-1ubuntu7.2] (2:9.1.0016-1ubuntu7.3 "
               "Ubuntu:24.04/noble-updates [amd64])\n"
               "Conf libssl3t64 (3.0.13-0ubuntu3.4 Ubuntu:24.04/noble-updates [amd64])\nEOF\n",
               exec);
    // The running kernel is -40 while -45 is installed, with KSTA 3 and two services. This yields
    // the services-to-restart line and a kernel reason.
    dir_.Write("sbin/needrestart",
               "#!/bin/sh\n[ \"$*\" = \"-b -r l\" ] || exit 3\n"
               "echo NEEDRESTART-VER: 3.6\necho NEEDRESTART-KCUR: 6.8.0-40-generic\n"
               "echo NEEDRESTART-KEXP: 6.8.0-45-generic\necho NEEDRESTART-KSTA: 3\n"
               "echo NEEDRESTART-SVC: cron.service\necho NEEDRESTART-SVC: ssh.service\n",
               exec);
    // Reports the host as attached with two services, which become the subscription's services
    // map.
    dir_.Write("bin/pro",
               "#!/bin/sh\n[ \"$*\" = \"status --format json\" ] || exit 3\n"
               "echo '{\"attached\": true, \"services\": [{\"name\": \"esm-infra\", \"status\": "
               "\"enabled\"}, {\"name\": \"livepatch\", \"status\": \"disabled\"}]}'\n",
               exec);
  }

  // Runs the agent with `args` (shell text: options and redirections)
  // inside the namespace.
  Ran Agent(const std::string& args) {
    // Each call builds a fresh namespace: os-release is bound over, /usr/bin and /usr/sbin are
    // overlaid with the fake scripts, and a tmpfs /run holds the reboot marker and its package
    // list.
    const std::string& d = dir_.path();
    testsupport::MountNamespace ns;
    ns.Bind(d + "/os-release", "/etc/os-release")
        .Overlay("/usr/bin", d + "/bin")
        .Overlay("/usr/sbin", d + "/sbin")
        .Tmpfs("/run")
        .Shell("touch /run/reboot-required")
        .Shell("printf 'linux-image-6.8.0-45-generic\\n' > /run/reboot-required.pkgs");
    // `sh -c` lets `args` carry redirections, and `exec` makes the agent's exit status the
    // shell's. The default `--policy` names a file that is never written, and a `--policy` in
    // `args` comes after it on the command line.
    return exec(ns.Argv(
        {"sh", "-c", "exec " + bin() + " facts --policy " + d + "/policy.toml " + args + "\n"}));
  }

  TempDir dir_;
};

TEST_F(FakeUbuntu, SummaryAndDocumentAgree) {
  const Ran r = Agent("");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = splitLines(r.out);
  // The 13 lines of the Debian case, plus the services-to-restart line.
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[0], "hostname            " + hostname());
  EXPECT_EQ(lines[1], "distribution        Ubuntu 24.04.1 LTS");
  EXPECT_EQ(lines[2], "supported           true");
  EXPECT_THAT(lines[3], StartsWith("kernel              "));
  // IsSupersetOf checks these lines regardless of order, and the indexed checks below pin their
  // positions. The empty subscription note leaves the trailing space.
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf(
                  {"architecture        amd64", "updates             1 security of 2 total",
                   "reboot required     true (/var/run/reboot-required, needrestart (KSTA 3))",
                   "services to restart [cron.service ssh.service]", "service scan whole  true",
                   "ubuntu pro          attached=true ", "units               0"}));
  EXPECT_EQ(lines[4], "architecture        amd64");
  EXPECT_EQ(lines[7], "services to restart [cron.service ssh.service]");
  EXPECT_EQ(lines[9], "ubuntu pro          attached=true ");
  // After this line come network at index 12 and the digest at index 13.
  EXPECT_EQ(lines[11], "collector           containers (withheld by " + dir_.path() +
                           "/policy.toml (absent))");

  const Ran j = Agent("--json");
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string doc = j.out.substr(0, j.out.size() - 1);
  EXPECT_EQ(lines.back(), "facts digest        " + canonical::DigestBytes(doc));
  EXPECT_THAT(
      doc, HasSubstr(R"("distribution":{"codename":"noble","family":"ubuntu","id":"ubuntu",)"
                     R"("prettyName":"Ubuntu 24.04.1 LTS","supported":true,"version":"24.04"})"));
  // One reason comes from reboot-required.pkgs, and one from needrestart's
  // installed-versus-running kernels.
  EXPECT_THAT(doc,
              HasSubstr(R"("reasons":["linux-image-6.8.0-45-generic","kernel 6.8.0-45-generic )"
                        R"(installed, 6.8.0-40-generic running"])"));
  EXPECT_THAT(doc, HasSubstr(R"("subscription":{"applicable":true,"attached":true,"services":)"
                             R"({"esm-infra":"enabled","livepatch":"disabled"}})"));
  // libssl3t64 is marked security because one of its origins is noble-security.
  EXPECT_THAT(doc,
              HasSubstr(R"({"architecture":"amd64","candidateVersion":"3.0.13-0ubuntu3.4",)"
                        R"("currentVersion":"3.0.13-0ubuntu3.1","name":"libssl3t64",)"
                        R"("origins":["Ubuntu:24.04/noble-updates","Ubuntu:24.04/noble-security"],)"
                        R"("security":true})"));
}

TEST_F(FakeUbuntu, OutputThatCannotBeWrittenFailsTheCommand) {
  // Standard output fails in three ways: /dev/full makes the write fail for both JSON and the
  // summary, and `>&-` closes standard output altogether. Each must exit with 1.
  for (const std::string args : {"--json >/dev/full", ">/dev/full", "--json >&-"}) {
    const Ran r = Agent(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_THAT(r.err, HasSubstr("morlend-agent: writing standard output: ")) << args;
  }
}

TEST_F(FakeUbuntu, NoNeedrestartAndNoPro) {
  // Removing the scripts from the overlay's upper directory leaves the namespace without
  // needrestart or pro.
  fs::remove(dir_.path() + "/sbin/needrestart");
  fs::remove(dir_.path() + "/bin/pro");
  const Ran r = Agent("");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = splitLines(r.out);
  // With no services to restart, `value` returns its placeholder. Pro still applies on Ubuntu but
  // is reported as not installed.
  EXPECT_EQ(value(lines, "reboot required"), "true (/var/run/reboot-required)");
  EXPECT_EQ(value(lines, "services to restart"), "<no services to restart line>");
  EXPECT_EQ(value(lines, "service scan whole"), "false");
  EXPECT_EQ(value(lines, "ubuntu pro"), "attached=false ubuntu-advantage-tools is not installed");
}

TEST_F(FakeUbuntu, PolicyDecidesTheContainersSection) {
  const TempDir& dir = dir_;
  // An unclosed table header makes loading fail with a parse error rather than a missing file. The
  // policy is then closed, containers are withheld, and an ERROR entry records the path and the
  // error.
  const std::string broken = dir.Write("broken.toml", "[updates\nallow = 1\n");
  Ran r = Agent("--policy " + broken);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("collector           containers (withheld by closed (policy could "
                               "not be loaded))\n"));
  EXPECT_THAT(r.err,
              HasSubstr(R"("level":"ERROR","msg":"policy could not be read; sections this host )"
                        R"(may decline to report are omitted")"));
  EXPECT_THAT(r.err, HasSubstr(R"("path":")" + broken + R"(","error":"policy: parsing )"));

  // A policy that allows containers makes that collector's line plain, ahead of network, and adds
  // its section to the JSON.
  const std::string open = dir.Write("open.toml", "[containers]\nreport = true\n");
  r = Agent("--policy " + open);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\ncollector           containers\ncollector           network\n"));
  // The `--policy=path` form is accepted as well.
  r = Agent("--json --policy=" + open);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("extra":{"containers":{"containers":[)"));
  EXPECT_THAT(r.out, HasSubstr(R"("scanComplete":)"));
}

TEST_F(FakeUbuntu, ParsingStopsAtTheFirstNonFlag) {
  // --json after the stray word is ignored: the summary is printed.
  const Ran r = Agent("stray --json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("hostname            "));
}

// Needs root. A Fedora os-release fails detection, so the command exits with 1 before gathering
// and writes nothing to standard output.
TEST(FactsCommand, UnsupportedSystemFailsBeforeGathering) {
  MORLEND_SKIP_UNLESS_ROOT();
  TempDir dir;
  dir.Write("os-release", "PRETTY_NAME=\"Fedora Linux 40\"\nID=fedora\n");
  testsupport::MountNamespace ns;
  ns.Bind(dir.File("os-release"), "/etc/os-release");
  const Ran r = exec(ns.Argv({bin(), "facts", "--json"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("morlend-agent: collect: \"Fedora Linux 40\" is not an Ubuntu or "
                               "Debian system (ID=\"fedora\" ID_LIKE=\"\")\n"));
}

}  // namespace
}  // namespace morlend::cmd
