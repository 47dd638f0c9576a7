/*
 * Tests detection, each platform's security-origin rule, reboot and subscription outcomes and the
 * upgrade simulation. The needrestart, pro and apt-get tools are shell scripts written into a
 * temporary directory and named by a Host, so each case sets the tool's output and exit status.
 * The last test runs the machine's own apt-get in a child process that gives up root first.
 */
#include "internal/collect/platform/platform.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/collect/apt.h"
#include "internal/collect/lines.h"
#include "internal/collect/platform/debian.h"
#include "internal/collect/platform/ubuntu.h"
#include "internal/collect/test_util.h"
#include "internal/json/record.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect::platform {
namespace {

using collect::testing::Fixture;
using collect::testing::FixturePath;
using collect::testing::WriteFile;
using collect::testing::WriteScript;

// Field order is id, family, codename, version, pretty name, supported.
const Distribution kNoble{"ubuntu", "ubuntu", "noble", "24.04", "Ubuntu 24.04.1 LTS", true};
const Distribution kBookworm{"debian", "debian", "bookworm", "12", "Debian GNU/Linux 12", true};

// Ubuntu accepts only a release ending in "-security". Debian also accepts a label equal to
// "Debian-Security" in any case, but not a longer label such as "Debian-Securityx".
TEST(SecurityClassifiers, ByPlatform) {
  struct Case {
    std::string origin;
    bool ubuntu, debian;
  } cases[] = {
      {"Ubuntu:22.04/jammy-security", true, true},
      {"Debian-Security:12/stable-security", true, true},
      {"Ubuntu:22.04/jammy-updates", false, false},
      {"Debian-Security:12/updates", false, true},
      {"debian-security:12/updates", false, true},
      {"DEBIAN-SECURITY", false, true},
      {"Debian-Security:12", false, true},
      {"Debian:12.15/oldstable", false, false},
      {"Debian-Security:12/oldstable-security", true, true},
      {"label:noble-security", true, true},
      {"a:b/c/d-security", true, true},
      {"noble-security", false, false},
      {"Debian-Securityx:12/updates", false, false},
      {"", false, false},
  };
  Ubuntu u(kNoble);
  Debian d(kBookworm);
  for (const auto& c : cases) {
    EXPECT_EQ(u.IsSecurityRelease(c.origin), c.ubuntu) << c.origin;
    EXPECT_EQ(d.IsSecurityRelease(c.origin), c.debian) << c.origin;
  }
  Origin o = SplitRelease("Ubuntu:22.04/jammy-security");
  EXPECT_EQ(o.label, "Ubuntu");
  EXPECT_EQ(o.release, "jammy-security");
  o = SplitRelease("a/b:c");
  EXPECT_EQ(o.label, "a");
  EXPECT_EQ(o.release, "b:c");
}

// Covers a family match, a derivative matched through ID_LIKE, a foreign system, a missing file,
// and a family NewFor has no platform for.
TEST(DetectFrom, PicksThePlatformOfTheFamily) {
  auto deb = DetectFrom(FixturePath("os-release-debian12"));
  ASSERT_FALSE(deb.error.has_value()) << deb.error->Message();
  ASSERT_NE(dynamic_cast<Debian*>(deb.platform.get()), nullptr);
  EXPECT_EQ(deb.dist.codename, "bookworm");
  auto id = deb.platform->Identify();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, deb.dist);

  auto ub = DetectFrom(FixturePath("os-release-ubuntu2404"));
  ASSERT_FALSE(ub.error.has_value());
  ASSERT_NE(dynamic_cast<Ubuntu*>(ub.platform.get()), nullptr);
  EXPECT_EQ(ub.dist.family, "ubuntu");

  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // ID_LIKE names ubuntu, so Mint gets the Ubuntu platform but is not marked supported.
  WriteFile(dir + "/mint", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_CODENAME=wilma\n");
  auto mint = DetectFrom(dir + "/mint");
  ASSERT_FALSE(mint.error.has_value());
  EXPECT_NE(dynamic_cast<Ubuntu*>(mint.platform.get()), nullptr);
  EXPECT_FALSE(mint.dist.supported);

  WriteFile(dir + "/fedora", "ID=fedora\nVERSION_ID=40\nPRETTY_NAME=\"Fedora Linux 40\"\n");
  auto fedora = DetectFrom(dir + "/fedora");
  EXPECT_EQ(fedora.platform, nullptr);
  ASSERT_TRUE(fedora.error.has_value());
  EXPECT_EQ(fedora.error->Message(),
            "collect: \"Fedora Linux 40\" is not an Ubuntu or Debian system (ID=\"fedora\" "
            "ID_LIKE=\"\")");
  // The distribution is filled in even though detection failed.
  EXPECT_EQ(fedora.dist.version, "40");

  auto missing = DetectFrom(dir + "/none");
  EXPECT_EQ(missing.platform, nullptr);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(base::Is(*missing.error, base::ErrNotExist));
  // When the file cannot be read, nothing about the distribution is known.
  EXPECT_EQ(missing.dist, Distribution{});

  Distribution other = kNoble;
  other.family = "arch";
  auto none = NewFor(other);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "platform: no implementation for family \"arch\"");
}

// A host whose needrestart is a script printing `output` and exiting with
// `status`, or absent when `output` is null; the marker is present when
// `marker` is.
Host rebootHost(const std::string& dir, const char* output, int status, bool marker) {
  Host h;
  h.reboot_marker = dir + "/reboot-required";
  h.reboot_packages = dir + "/reboot-required.pkgs";
  h.needrestart = dir + "/needrestart";
  h.allowlist = {h.needrestart};
  // All cases share one directory, so the previous case's marker and script are removed first.
  unlink(h.reboot_marker.c_str());
  unlink(h.needrestart.c_str());
  if (marker) WriteFile(h.reboot_marker, "");
  if (output != nullptr) {
    // The C++ "\\n" reaches the script as a literal \n, which printf turns into a newline.
    WriteScript(dir, "needrestart",
                "printf '" + std::string(output) + "'\nexit " + std::to_string(status) + "\n");
  }
  return h;
}

// Both platforms must agree on required and conclusive. They differ only in the source text when
// neither signal exists, and in how they wrap a needrestart failure.
TEST(RebootRequired, OutcomesOnBothPlatforms) {
  const std::string kAdvice =
      "needrestart is not installed and there is no reboot marker; install needrestart for a "
      "reliable answer on Debian";
  struct Case {
    const char* name;
    const char* output;  // null: needrestart absent
    int status;
    bool marker;
    bool required, conclusive;
    std::string ubuntu_source, debian_source;
  } cases[] = {
      {"marker, no needrestart", nullptr, 0, true, true, true, "/var/run/reboot-required",
       "/var/run/reboot-required"},
      {"marker and KSTA 3", "NEEDRESTART-KSTA: 3\\n", 0, true, true, true,
       "/var/run/reboot-required, needrestart (KSTA 3)",
       "/var/run/reboot-required, needrestart (KSTA 3)"},
      {"KSTA 2", "NEEDRESTART-KSTA: 2\\n", 0, false, true, true, "needrestart (KSTA 2)",
       "needrestart (KSTA 2)"},
      {"KSTA 1", "NEEDRESTART-KSTA: 1\\n", 0, false, false, true,
       "needrestart reports no reboot needed", "needrestart reports no reboot needed"},
      {"non-numeric KSTA", "NEEDRESTART-KSTA: x\\n", 0, false, false, true,
       "needrestart reports no reboot needed", "needrestart reports no reboot needed"},
      {"fails without output", "", 1, false, false, false, "needrestart failed",
       "needrestart failed"},
      {"no needrestart, no marker", nullptr, 0, false, false, false,
       "no reboot marker and needrestart is not installed", kAdvice},
  };
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  for (const auto& c : cases) {
    Host h = rebootHost(dir, c.output, c.status, c.marker);
    auto u = Ubuntu(kNoble, h).RebootRequired(base::Context());
    auto d = Debian(kBookworm, h).RebootRequired(base::Context());
    for (const auto* got : {&u, &d}) {
      EXPECT_EQ(got->report.required, c.required) << c.name;
      EXPECT_EQ(got->report.conclusive, c.conclusive) << c.name;
    }
    EXPECT_EQ(u.report.source, c.ubuntu_source) << c.name;
    EXPECT_EQ(d.report.source, c.debian_source) << c.name;
    // Only a needrestart that exists and exits non-zero yields an error.
    if (c.output != nullptr && c.status != 0) {
      ASSERT_TRUE(u.error.has_value()) << c.name;
      ASSERT_TRUE(d.error.has_value()) << c.name;
      EXPECT_EQ(u.error->Message(),
                "platform: needrestart: run: " + h.needrestart + ": exit status 1");
      EXPECT_EQ(d.error->Message(),
                "platform: needrestart is the reliable reboot signal on Debian and it failed: "
                "run: " +
                    h.needrestart + ": exit status 1");
    } else {
      EXPECT_FALSE(u.error.has_value()) << c.name;
      EXPECT_FALSE(d.error.has_value()) << c.name;
    }
  }
}

// The script exits 1 but prints usable lines, so its output is still used and no error is
// reported.
TEST(RebootRequired, ServicesSurviveANonZeroExit) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host h = rebootHost(dir,
                      "NEEDRESTART-KCUR: 6.8.0-40-generic\\nNEEDRESTART-KEXP: "
                      "6.8.0-45-generic\\nNEEDRESTART-KSTA: 3\\nNEEDRESTART-SVC: ssh.service\\n",
                      1, false);
  auto got = Debian(kBookworm, h).RebootRequired(base::Context());
  EXPECT_FALSE(got.error.has_value());
  EXPECT_TRUE(got.report.required);
  // The reason is built from the KEXP and KCUR lines.
  EXPECT_EQ(got.report.reasons, std::vector<std::string>{
                                    "kernel 6.8.0-45-generic installed, 6.8.0-40-generic running"});
  EXPECT_EQ(got.report.services, std::vector<std::string>{"ssh.service"});
  // The scan is complete only when the test itself runs as root.
  EXPECT_EQ(got.report.service_scan_complete, geteuid() == 0);
}

// An Ubuntu host whose pro tool prints `stdout_text` and exits with `status`.
Ubuntu proHost(const std::string& dir, const std::string& stdout_text, int status) {
  Host h;
  h.pro = dir + "/pro";
  h.allowlist = {h.pro};
  WriteFile(dir + "/pro.out", stdout_text);
  // The script exits 9 unless its arguments are exactly "status --format json", so any other
  // argument list would show up as a note.
  WriteScript(dir, "pro",
              "[ \"$*\" = 'status --format json' ] || exit 9\ncat " + dir + "/pro.out\nexit " +
                  std::to_string(status) + "\n");
  return Ubuntu(kNoble, h);
}

// Gives "" when SubscriptionStatus returns an error (which also fails the test), "none" when there
// is no record, and otherwise the compact JSON of the record.
std::string subscriptionJson(const Platform& p) {
  auto sub = p.SubscriptionStatus(base::Context());
  EXPECT_TRUE(sub.has_value());
  if (!sub.has_value()) return "";
  if (!sub->has_value()) return "none";
  auto text = json::EncodeCompact(**sub);
  return text ? *text : "";
}

// The output is parsed only when it is one JSON value of the expected shape. A missing or null
// services key or attached key leaves the defaults. A wrong type anywhere, text that is not JSON,
// two values, or empty output gives the unparsed note.
TEST(SubscriptionStatus, UbuntuReadsTheProTool) {
  const std::string kUnparsed =
      R"({"applicable":true,"attached":false,"note":"pro status returned output this build could not parse"})";
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::string want;
  } cases[] = {
      {"attached", Fixture("pro-status-attached.json"), 0,
       R"({"applicable":true,"attached":true,"services":{"esm-apps":"enabled","esm-infra":"enabled","livepatch":"disabled","ros":"n/a"}})"},
      {"not attached, services listed", Fixture("pro-status-unattached.json"), 0,
       R"({"applicable":true,"attached":false,"services":{"esm-apps":"","esm-infra":"","livepatch":""}})"},
      {"services with statuses while detached",
       R"({"attached":false,"services":[{"name":"esm-infra","status":"disabled"}]})", 0,
       R"({"applicable":true,"attached":false,"services":{"esm-infra":"disabled"}})"},
      {"null services", R"({"attached":true,"services":null})", 0,
       R"({"applicable":true,"attached":true})"},
      {"missing services", R"({"attached":true})", 0, R"({"applicable":true,"attached":true})"},
      {"later entry wins", R"({"services":[{"name":"a","status":"1"},{"name":"a","status":"2"}]})",
       0, R"({"applicable":true,"attached":false,"services":{"a":"2"}})"},
      {"attached as a string", R"({"attached":"yes","services":[{"name":"a","status":"b"}]})", 0,
       kUnparsed},
      {"services as an object", R"({"attached":true,"services":{"a":"b"}})", 0, kUnparsed},
      {"status as a number", R"({"attached":true,"services":[{"name":"a","status":1}]})", 0,
       kUnparsed},
      {"not JSON", "This command must be run as root (try using sudo).\n", 0, kUnparsed},
      {"two values", R"({"attached":true} {"attached":false})", 0, kUnparsed},
      {"empty", "", 0, kUnparsed},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so no script or output file carries over.
    const testsupport::TempDir tmp;
    const std::string& dir = tmp.path();
    EXPECT_EQ(subscriptionJson(proHost(dir, c.output, c.status)), c.want) << c.name;
  }

  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // A non-zero exit gives a note even though the printed JSON is valid; that output is never read.
  Ubuntu failing = proHost(dir, "{}", 1);
  EXPECT_EQ(subscriptionJson(failing),
            R"({"applicable":true,"attached":false,"note":"pro status could not be read: run: )" +
                dir + R"(/pro: exit status 1"})");

  // A pro path that does not exist gives the not-installed note without running anything.
  Host absent;
  absent.pro = dir + "/no-such-pro";
  EXPECT_EQ(
      subscriptionJson(Ubuntu(kNoble, absent)),
      R"({"applicable":true,"attached":false,"note":"ubuntu-advantage-tools is not installed"})");
}

TEST(SubscriptionStatus, DebianHasNone) { EXPECT_EQ(subscriptionJson(Debian(kBookworm)), "none"); }

TEST(UpgradablePackages, ParsesWithThePlatformClassifier) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host h;
  // Each platform classifies the same three lines. Debian accepts line a through its
  // Debian-Security label and line b through the "-security" release. Ubuntu accepts only b.
  h.apt_get = WriteScript(dir, "apt-get",
                          "echo 'Inst a [1] (2 Debian-Security:12/updates [amd64])'\n"
                          "echo 'Inst b [1] (2 Ubuntu:24.04/noble-security [amd64])'\n"
                          "echo 'Inst c [1] (2 Ubuntu:24.04/noble-updates [amd64])'\n");
  h.allowlist = {h.apt_get};
  auto deb = Debian(kBookworm, h).UpgradablePackages(base::Context());
  ASSERT_TRUE(deb.has_value());
  ASSERT_EQ(deb->size(), 3u);
  EXPECT_TRUE((*deb)[0].security);
  EXPECT_TRUE((*deb)[1].security);
  EXPECT_FALSE((*deb)[2].security);
  auto ub = Ubuntu(kNoble, h).UpgradablePackages(base::Context());
  ASSERT_TRUE(ub.has_value());
  EXPECT_FALSE((*ub)[0].security);
  EXPECT_TRUE((*ub)[1].security);

  // Rewrites the same script path, so h.apt_get now names a tool that fails. Its stderr appears in
  // the error.
  WriteScript(dir, "apt-get", "echo 'E: Unable to locate' >&2\nexit 100\n");
  auto failed = Debian(kBookworm, h).UpgradablePackages(base::Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "collect: simulating an upgrade: run: " + h.apt_get +
                                          ": exit status 100 (stderr: E: Unable to locate)");
}

TEST(UpgradablePackages, RecordedDebianSimulation) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host h;
  h.apt_get = WriteScript(dir, "apt-get", "cat " + FixturePath("apt-debian12.txt") + "\n");
  h.allowlist = {h.apt_get};
  auto got = Debian(kBookworm, h).UpgradablePackages(base::Context());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A package must count as security exactly when one of its origins starts with
  // "Debian-Security:". This holds for bookworm's origins.
  for (const auto& p : *got) {
    bool from_security = false;
    for (const auto& o : p.origins) from_security |= o.rfind("Debian-Security:", 0) == 0;
    EXPECT_EQ(p.security, from_security) << p.name;
  }
  auto report = Summarise(*got);
  EXPECT_EQ(report.upgradable_total, 159);
  EXPECT_EQ(report.upgradable_security, 122);
}

// The machine's own package tool, run as an unprivileged user (as the agent
// runs) so that the simulation cannot touch the package caches.
TEST(UpgradablePackages, RealSimulationOnThisMachine) {
  if (access("/usr/bin/apt-get", X_OK) != 0) GTEST_SKIP() << "no apt-get here";
  const auto child = testsupport::RunInChild([&](int fd) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      // The exit codes 10, 11 and 12 tell apart a failed privilege drop, a failed simulation and a
      // failed write. The parent prints child.text when the status is non-zero.
      return 10;
    }
    auto out = SimulateUpgrade(base::Context());
    if (!out) {
      (void)testsupport::WriteAll(fd, out.error().Message());
      return 11;
    }
    return testsupport::WriteAll(fd, *out) ? 0 : 12;
  });
  ASSERT_EQ(child.status, 0) << child.text;
  const std::string& text = child.text;

  std::vector<std::string> inst_names;
  size_t security_lines = 0;
  // Counts the Inst lines independently of ParseSimulation: their package names in order, and how
  // many of them mention Debian-Security.
  ForEachLine(text, kMaxSimulationLine, [&](std::string_view l) {
    if (l.rfind("Inst ", 0) != 0) return;
    std::string_view rest = l.substr(5);
    inst_names.emplace_back(rest.substr(0, rest.find(' ')));
    if (l.find("Debian-Security:") != std::string_view::npos) ++security_lines;
  });
  Debian deb(kBookworm);
  auto got = ParseSimulation(text, [&](std::string_view o) { return deb.IsSecurityRelease(o); });
  // ParseSimulation must yield one package per Inst line, in the same order.
  ASSERT_EQ(got.size(), inst_names.size());
  size_t security = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, inst_names[i]);
    security += got[i].security ? 1 : 0;
  }
  EXPECT_EQ(security, security_lines);
}

}  // namespace
}  // namespace morlend::collect::platform
