/*
 * Tests the parsing of simulated upgrade output, the report summary, the stderr truncation and the
 * run of the tool itself. The ParseSimulation cases cover the line shapes the tool prints, lines
 * that must be ignored, raw bytes, an overlong line that stops the parse, and recorded Debian and
 * Ubuntu outputs. SimulateUpgradeOn is driven against shell scripts written to a temporary
 * directory and listed in the host allowlist, so the arguments, environment, working directory and
 * error text can be checked. The last test runs the public entry against the real tool path, with
 * a script bind-mounted over it inside a forked child's private mount namespace.
 */
#include "internal/collect/apt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/collect/lines.h"
#include "internal/collect/test_util.h"
#include "internal/json/record.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using testing::WriteScript;

// An origin counts as security when it ends in the nine bytes "-security".
bool endsWithSecurity(std::string_view origin) {
  return origin.size() >= 9 && origin.substr(origin.size() - 9) == "-security";
}

TEST(ParseSimulation, WorkedExample) {
  auto got = ParseSimulation(
      "Inst openssl [3.0.13-0ubuntu3.1] (3.0.13-0ubuntu3.4 Ubuntu:24.04/noble-updates, "
      "Ubuntu:24.04/noble-security [amd64])\n",
      endsWithSecurity);
  ASSERT_EQ(got.size(), 1u);
  // By position these are name, installed version, candidate version, origins, security and
  // architecture, as the other cases use them. Only the second origin ends in "-security", and
  // that is enough for true.
  EXPECT_EQ(got[0], (Package{"openssl",
                             "3.0.13-0ubuntu3.1",
                             "3.0.13-0ubuntu3.4",
                             {"Ubuntu:24.04/noble-updates", "Ubuntu:24.04/noble-security"},
                             true,
                             "amd64"}));
}

// The regex stops at the first ')', so text after it, such as "[]", is ignored, and an empty
// bracket gives an empty installed version. A line that misses a delimiter, or that does not begin
// with "Inst", yields nothing.
TEST(ParseSimulation, LineShapes) {
  struct Case {
    std::string line;
    std::vector<Package> want;
  } cases[] = {
      // Newly installed: no bracketed installed version.
      {"Inst linux-image-6.8.0-45 (6.8.0-45.45 Ubuntu:24.04/noble-security [amd64])",
       {{"linux-image-6.8.0-45",
         "",
         "6.8.0-45.45",
         {"Ubuntu:24.04/noble-security"},
         true,
         "amd64"}}},
      // No trailing architecture.
      {"Inst tzdata [2024a] (2024b Debian:12/stable)",
       {{"tzdata", "2024a", "2024b", {"Debian:12/stable"}, false, ""}}},
      // Only a version.
      {"Inst foo [1] (2)", {{"foo", "1", "2", {}, false, ""}}},
      {"Inst foo [1] (2 [arm64])", {{"foo", "1", "2", {}, false, "arm64"}}},
      // Irregular commas and spaces; empty pieces dropped.
      {"Inst foo [1] (2 a-security ,, b ,c,   [ i386 ])",
       {{"foo", "1", "2", {"a-security", "b", "c"}, true, "i386"}}},
      // An empty bracket and trailing text after the parentheses.
      {"Inst foo [] (2 x) []", {{"foo", "", "2", {"x"}, false, ""}}},
      {"Inst\tfoo\t[1]\t(2 x)", {{"foo", "1", "2", {"x"}, false, ""}}},
      // Not upgrade lines.
      {"Conf foo (2 Debian:12/stable [amd64])", {}},
      {"Remv foo [1]", {}},
      {" Inst foo [1] (2)", {}},
      {"Inst foo [1] 2)", {}},
      {"Inst foo [1 (2)", {}},
      {"Inst foo [1] (2", {}},
      {"Inst", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSimulation(c.line, endsWithSecurity), c.want) << c.line;
}

TEST(ParseSimulation, WithoutClassifierNothingIsSecurity) {
  auto got = ParseSimulation("Inst a [1] (2 Debian-Security:12/stable-security)\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].security);
  EXPECT_EQ(got[0].origins, std::vector<std::string>{"Debian-Security:12/stable-security"});
}

TEST(ParseSimulation, ArbitraryBytes) {
  // NUL and invalid UTF-8 are only bytes inside the fields.
  static const char kLine[] = "Inst a\0b [1\xff] (2\xc3 o\0rigin [amd64])\n";
  // sizeof counts the array's closing NUL, so one byte is taken off; the embedded NULs survive
  // because the length is given explicitly.
  std::string nul(kLine, sizeof kLine - 1);
  auto got = ParseSimulation(nul);
  ASSERT_EQ(got.size(), 1u);
  // NUL is not whitespace, so \S+ keeps "a\0b" as one name.
  EXPECT_EQ(got[0].name, std::string("a\0b", 3));
  EXPECT_EQ(got[0].current_version, "1\xff");
  EXPECT_EQ(got[0].candidate_version, "2\xc3");
  EXPECT_EQ(got[0].origins, std::vector<std::string>{std::string("o\0rigin", 7)});
  // The record still encodes: invalid bytes become U+FFFD.
  EXPECT_TRUE(json::EncodeCompact(got[0]).has_value());
}

TEST(ParseSimulation, OverlongLineEndsTheParseKeepingEarlierPackages) {
  // 9 MiB in all with one 2 MiB line in the middle.
  std::string out;
  for (int i = 0; i < 3; ++i) out += "Inst before" + std::to_string(i) + " [1] (2 x)\n";
  // This line is 2 MiB, over kMaxSimulationLine, so parsing stops here and "after" is never
  // reached.
  out += "Inst huge [1] (" + std::string(size_t{2} << 20, 'v') + ")\n";
  out += "Inst after [1] (2 x)\n";
  // Pads with one long unterminated run of 'z' until the text is exactly 9 MiB.
  out += std::string((size_t{9} << 20) - out.size(), 'z');
  auto got = ParseSimulation(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].name, "before2");

  // A line of exactly 1 MiB is still read.
  std::string edge = "Inst edge [1] (2 x)";
  // Pads with spaces to exactly kMaxSimulationLine bytes. The regex still matches the start of the
  // line, so both lines parse.
  edge += std::string(kMaxSimulationLine - edge.size(), ' ');
  EXPECT_EQ(ParseSimulation(edge + "\nInst next [1] (2)\n").size(), 2u);
}

// The expected numbers come straight from the fixture: lines that start with "Inst ", and those
// among them naming a "Debian-Security:" origin.
TEST(ParseSimulation, RecordedDebianOutputFindsEveryInstLine) {
  std::string out = Fixture("apt-debian12.txt");
  size_t inst = 0, security = 0;
  ForEachLine(out, kMaxSimulationLine, [&](std::string_view l) {
    // rfind at position 0 is a starts-with test.
    if (l.rfind("Inst ", 0) == 0) {
      ++inst;
      if (l.find("Debian-Security:") != std::string_view::npos) ++security;
    }
  });
  ASSERT_GT(inst, 0u);
  auto got = ParseSimulation(out, endsWithSecurity);
  EXPECT_EQ(got.size(), inst);
  EXPECT_EQ(static_cast<size_t>(
                std::count_if(got.begin(), got.end(), [](const Package& p) { return p.security; })),
            security);
  for (const auto& p : got) {
    EXPECT_FALSE(p.candidate_version.empty()) << p.name;
    EXPECT_FALSE(p.architecture.empty()) << p.name;
    EXPECT_FALSE(p.origins.empty()) << p.name;
  }
}

TEST(ParseSimulation, RecordedUbuntuOutput) {
  auto got = ParseSimulation(Fixture("apt-ubuntu2404.txt"), endsWithSecurity);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "linux-modules-6.8.0-45-generic");
  // The first Ubuntu package is a new install, so it has no installed version.
  EXPECT_EQ(got[0].current_version, "");
  EXPECT_EQ(got[4].name, "libssl3t64");
  EXPECT_EQ(got[4].architecture, "amd64");
  EXPECT_TRUE(got[4].security);
  EXPECT_EQ(got[5].name, "tzdata");
  EXPECT_EQ(got[5].architecture, "all");
  EXPECT_FALSE(got[5].security);
}

TEST(Summarise, CountsTheWholeListAndKeepsFiveHundred) {
  std::vector<Package> list;
  for (int i = 0; i < 501; ++i) {
    // Security falls on the 251 even indices from 0 to 500. The count includes p500, even though
    // the kept list stops at p499.
    list.push_back(Package{"p" + std::to_string(i), "", "1", {}, i % 2 == 0 || i == 500, ""});
  }
  auto r = Summarise(list);
  EXPECT_EQ(r.upgradable_total, 501);
  EXPECT_EQ(r.upgradable_security, 251);
  ASSERT_EQ(r.packages.size(), 500u);
  EXPECT_EQ(r.packages.back().name, "p499");
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.incomplete);

  list.resize(500);
  EXPECT_FALSE(Summarise(list).truncated);
  // An empty report encodes only the two counts. For one package, the empty installed version,
  // origins and architecture are left out, while security=false is still written.
  auto empty = json::EncodeCompact(Summarise({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"upgradableSecurity":0,"upgradableTotal":0})");
  auto one = json::EncodeCompact(Summarise({Package{"a", "", "2", {}, false, ""}}));
  EXPECT_EQ(
      *one,
      R"({"upgradableSecurity":0,"upgradableTotal":1,"packages":[{"name":"a","candidateVersion":"2","security":false}]})");
}

TEST(TruncateForError, TrimsAndCutsAtFourHundredBytes) {
  EXPECT_EQ(TruncateForError(std::nullopt), "");
  run::Execution r;
  r.stderr_text = "  \n E: broken \n\n";
  EXPECT_EQ(TruncateForError(r), "E: broken");
  r.stderr_text = std::string(400, 'x');
  EXPECT_EQ(TruncateForError(r), std::string(400, 'x'));
  // The cut counts bytes and may split a character.
  r.stderr_text = std::string(399, 'x') + "\u00e9tail";
  EXPECT_EQ(TruncateForError(r), std::string(399, 'x') + "\xc3" + "\u2026");
}

TEST(SimulateUpgrade, RunsTheToolWithItsFixedArgumentsAndEnvironment) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host host;
  // The fake tool writes its arguments, environment and working directory to files beside itself,
  // then prints one Inst line.
  host.apt_get = WriteScript(dir, "apt-get",
                             "printf '%s\\n' \"$@\" > " + dir +
                                 "/args\n"
                                 "env > " +
                                 dir + "/env\npwd > " + dir +
                                 "/pwd\n"
                                 "echo 'Inst a [1] (2 x)'\n");
  host.allowlist = {host.apt_get};
  auto got = SimulateUpgradeOn(host, base::Context());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "Inst a [1] (2 x)\n");
  EXPECT_EQ(*base::ReadFile(dir + "/args"),
            "--just-print\n--quiet\n-o\nAPT::Get::Show-User-Simulation-Note=false\ndist-upgrade\n");
  std::string env = *base::ReadFile(dir + "/env");
  std::vector<std::string> vars;
  ForEachLine(env, 1 << 20, [&](std::string_view l) {
    // PWD and OLDPWD are set by the shell itself. Everything else must be exactly the three fixed
    // variables, so nothing from this process's environment passes through.
    if (l.rfind("PWD=", 0) != 0 && l.rfind("OLDPWD=", 0) != 0) vars.emplace_back(l);
  });
  std::sort(vars.begin(), vars.end());
  EXPECT_THAT(vars, ElementsAre("DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8",
                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  // The tool must run with / as its working directory.
  EXPECT_EQ(*base::ReadFile(dir + "/pwd"), "/\n");
}

TEST(SimulateUpgrade, FailureCarriesTheCauseAndTrimmedStderr) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host host;
  // The script prints an Inst line, then a stderr line padded with 500 zeros, and exits with 100.
  // The message must carry the exit status and the trimmed stderr cut to 400 bytes plus an
  // ellipsis.
  host.apt_get = WriteScript(dir, "apt-get",
                             "echo 'Inst a [1] (2 x)'\n"
                             "printf '  E: Could not get lock %0500d\\n' 0 >&2\nexit 100\n");
  host.allowlist = {host.apt_get};
  auto got = SimulateUpgradeOn(host, base::Context());
  ASSERT_FALSE(got.has_value());
  std::string want_stderr = ("E: Could not get lock " + std::string(500, '0')).substr(0, 400);
  EXPECT_EQ(got.error().Message(), "collect: simulating an upgrade: run: " + host.apt_get +
                                       ": exit status 100 (stderr: " + want_stderr + "\u2026)");

  // A path that does not exist gives an exec error and empty captured stderr.
  host.apt_get = dir + "/missing";
  host.allowlist = {host.apt_get};
  auto missing = SimulateUpgradeOn(host, base::Context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "collect: simulating an upgrade: run: " + host.apt_get +
                                           ": exec " + host.apt_get +
                                           ": no such file or directory (stderr: )");

  // Through the fixed list, any other path is refused.
  Host other;
  // With the allowlist left at its default, /bin/true is refused as run::ErrNotAllowed.
  other.apt_get = "/bin/true";
  auto refused = SimulateUpgradeOn(other, base::Context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), run::ErrNotAllowed));
}

// The public entry against the real path: a private mount namespace puts a
// script over /usr/bin/apt-get, in a forked child so this process's view of
// the file system never changes.
TEST(SimulateUpgrade, EndToEndOverTheRealPathInAPrivateMountNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (access("/usr/bin/apt-get", F_OK) != 0) GTEST_SKIP() << "no /usr/bin/apt-get to cover";
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // The script exits with 9 unless it gets exactly the fixed arguments; with them it prints the
  // Ubuntu fixture.
  std::string script =
      WriteScript(dir, "apt-get",
                  "[ \"$*\" = '--just-print --quiet -o APT::Get::Show-User-Simulation-Note=false "
                  "dist-upgrade' ] || exit 9\ncat " +
                      testing::FixturePath("apt-ubuntu2404.txt") + "\n");
  const auto child = testsupport::RunInChild([&](int fd) {
    // Making / recursively private keeps the bind mount from reaching other namespaces. Setup
    // failures return 10 and a failed write returns 11, so the two are told apart.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(script.c_str(), "/usr/bin/apt-get", nullptr, MS_BIND, nullptr) != 0) {
      return 10;
    }
    auto got = SimulateUpgrade(base::Context());
    // The child sends back the output, or "ERROR" and the message, so that a failure still reaches
    // the comparison below.
    return testsupport::WriteAll(fd, got ? *got : "ERROR " + got.error().Message()) ? 0 : 11;
  });
  ASSERT_EQ(child.status, 0) << "namespace setup failed";
  const std::string& text = child.text;
  // The output must match the fixture byte for byte.
  EXPECT_EQ(text, Fixture("apt-ubuntu2404.txt"));
  EXPECT_EQ(ParseSimulation(text, endsWithSecurity).size(), 6u);
}

}  // namespace
}  // namespace morlend::collect
