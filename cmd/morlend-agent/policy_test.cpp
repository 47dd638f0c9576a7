// End-to-end tests of "morlend-agent policy check": the real executable,
// with the default paths /etc/morlend/policy.toml and /etc/morlend/paused
// placed inside a private mount namespace (an overlay over /etc), so the
// machine's own /etc never changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/morlend-agent/e2e_test.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/mountns.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;

using testsupport::Outcome;
using testsupport::RunProcess;

std::string bin() { return testsupport::AgentBin(); }

// What to place under /etc/morlend inside the namespace.
struct Host {
  std::string policy{};                  // copied to /etc/morlend/policy.toml when set
  bool policy_is_dir = false;            // /etc/morlend/policy.toml is a directory
  std::string paused{};                  // "", "file", "dir" or "dangling"
  std::optional<std::string> signers{};  // /etc/morlend/trusted-signers, when set
  std::string faketime{};                // local time of a frozen clock, when set
  std::vector<std::string> env{};
};

class PolicyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/policy_check_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/ns");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs "morlend-agent policy ARGS..." with `host` set up at the real
  // paths: a tmpfs over ns/ holds the upper layer of an overlay over /etc,
  // fresh for every run.
  Outcome Check(const Host& host, const std::vector<std::string>& args) {
    testsupport::MountNamespace ns;
    ns.Tmpfs(dir_ + "/ns").EtcMorlend(dir_ + "/ns/etc");
    if (!host.policy.empty()) {
      ns.Copy(Write("etc-policy.toml", host.policy), "/etc/morlend/policy.toml");
    }
    if (host.policy_is_dir) ns.MakeDir("/etc/morlend/policy.toml");
    if (host.signers) {
      ns.Copy(Write("etc-trusted-signers", *host.signers), "/etc/morlend/trusted-signers");
    }
    if (host.paused == "file") ns.Shell(": > /etc/morlend/paused");
    if (host.paused == "dir") ns.MakeDir("/etc/morlend/paused");
    if (host.paused == "dangling") ns.Shell("ln -s /etc/morlend/nowhere /etc/morlend/paused");
    std::vector<std::string> command;
    std::vector<std::string> env = host.env;
    if (!host.faketime.empty()) {
      command = {"faketime", "-f", host.faketime};  // a frozen clock
      // libfaketime is preloaded ahead of the sanitizer runtime.
      env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    command.push_back(bin());
    command.push_back("policy");
    command.insert(command.end(), args.begin(), args.end());
    return RunProcess(ns.Argv(command), env);
  }

  std::string dir_;
};

const std::string kDefaultLines =
    "source              /etc/morlend/policy.toml (absent)\n"
    "updates.allow       security\n"
    "updates.auto_apply  true\n"
    "updates.window      always (UTC)\n"
    "updates.reboot      never\n"
    "services.restartable []\n"
    "containers.report   false\n"
    "limits.max_job_age_seconds 900\n";

// The last line wherever /etc/morlend/trusted-signers does not exist.
const std::string kNoSigners =
    "trusted signers     /etc/morlend/trusted-signers does not exist; no destructive job will be "
    "accepted\n";

TEST_F(PolicyCheck, UsageErrors) {
  const std::string usage = "usage: morlend-agent policy check [--policy PATH]\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"CHECK"}, {"show"}}) {
    std::vector<std::string> argv = {bin(), "policy"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = RunProcess(argv);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
  }
  Outcome bad = RunProcess({bin(), "policy", "check", "--nosuch"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("nosuch"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("policy file to validate"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("/etc/morlend/policy.toml"), std::string::npos) << bad.err;

  Outcome help = RunProcess({bin(), "policy", "check", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("policy check"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("policy file to validate"), std::string::npos) << help.err;
}

TEST_F(PolicyCheck, DefaultPathAbsentAndPaused) {
  MORLEND_SKIP_UNLESS_ROOT();
  Outcome absent = Check({}, {"check"});
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out,
            "no policy file at /etc/morlend/policy.toml; the built-in default would be used:\n" +
                kDefaultLines + "paused              false\n" + kNoSigners);
  EXPECT_EQ(absent.err, "");

  for (std::string marker : {"file", "dir"}) {
    Outcome paused = Check({.paused = marker}, {"check"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_NE(paused.out.find(kDefaultLines + "paused              true\n"), std::string::npos)
        << marker << ": " << paused.out;
  }
  Outcome dangling = Check({.paused = "dangling"}, {"check"});
  EXPECT_NE(dangling.out.find("paused              false\n"), std::string::npos) << dangling.out;

  // Nothing leaked out of the namespace.
  EXPECT_FALSE(fs::exists("/etc/morlend/paused"));
}

TEST_F(PolicyCheck, DefaultPathValidAndInvalid) {
  MORLEND_SKIP_UNLESS_ROOT();
  Outcome valid = Check({.policy = "[updates]\nallow = \"all\"\nauto_apply = false\n"
                                   "timezone = \"\"\n[services]\n"
                                   "restartable = [\"nginx.service\", \"app-*.service\"]\n"
                                   "[containers]\nreport = true\n[limits]\n"
                                   "max_job_age_seconds = 120\n",
                         .paused = "file"},
                        {"check"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out,
            "source              /etc/morlend/policy.toml\n"
            "updates.allow       all\n"
            "updates.auto_apply  false\n"
            "updates.window      always (UTC)\n"
            "updates.reboot      never\n"
            "services.restartable [nginx.service app-*.service]\n"
            "containers.report   true\n"
            "limits.max_job_age_seconds 120\n"
            "paused              true\n" +
                kNoSigners);

  Outcome hour = Check({.policy = "[updates]\nwindow = \"sat 25:00-04:00\"\n"}, {"check"});
  EXPECT_EQ(hour.status, 1);
  EXPECT_EQ(hour.out, "");
  EXPECT_EQ(hour.err,
            "/etc/morlend/policy.toml is not valid: policy: parsing /etc/morlend/policy.toml: "
            "updates.window: \"25:00\" has an hour outside 00-23\n"
            "this host would refuse all privileged work until it is fixed\n");

  Outcome unknown = Check({.policy = "[updates]\nalow = \"all\"\n"}, {"check"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "/etc/morlend/policy.toml is not valid: policy: parsing /etc/morlend/policy.toml: "
            "unknown key(s): updates.alow\n"
            "this host would refuse all privileged work until it is fixed\n");

  Outcome dir = Check({.policy_is_dir = true}, {"check"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.out, "");
  EXPECT_EQ(dir.err.rfind("/etc/morlend/policy.toml is not valid: policy: reading "
                          "/etc/morlend/policy.toml: ",
                          0),
            0u)
      << dir.err;
}

// The trusted signers are read from their real path beside the policy. A
// file that cannot be used fails the command with a message that names the
// line; the valid policy is still printed.
TEST_F(PolicyCheck, TrustedSigners) {
  MORLEND_SKIP_UNLESS_ROOT();
  testsupport::TempDir keys;
  const testsupport::OpensslKey ed(keys, "ed25519");
  const testsupport::OpensslKey ec(keys, "p256");
  const std::string ed_line = "ed25519 " + ed.SpkiBase64() + " ops-1\n";
  const std::string ec_key = ec.SpkiBase64();
  const std::string policy_lines =
      "no policy file at /etc/morlend/policy.toml; the built-in default would be used:\n" +
      kDefaultLines + "paused              false\n";
  const std::string no_key =
      "trusted signers     /etc/morlend/trusted-signers holds no key; no destructive job will be "
      "accepted\n";
  const std::string refuses = "this host would refuse every destructive job until it is fixed\n";
  const struct {
    const char* name;
    std::string signers;
    std::string signers_out;  // after the policy's lines
    std::string err;
    int status;
  } cases[] = {
      {"two keys, one with a backend",
       "# offline keys\n\n" + ed_line + "ecdsa-p256 " + ec_key + " ops-2 yubikey\n",
       "trusted signers     /etc/morlend/trusted-signers, 2 key(s):\n"
       "  ops-1                      ed25519\n"
       "  ops-2                      ecdsa-p256 (backend yubikey)\n",
       "", 0},
      {"comments and blank lines only", "# no key yet\n\n", no_key, "", 0},
      {"an empty file", "", no_key, "", 0},
      // An editor or a mail program broke the second key's line after 40
      // characters of its key.
      {"a line wrapped in two",
       "# offline keys\n" + ed_line + "ecdsa-p256 " + ec_key.substr(0, 40) + "\n" +
           ec_key.substr(40) + " ops-2\n",
       "",
       "/etc/morlend/trusted-signers is not valid: signing: /etc/morlend/trusted-signers:3: "
       "expected \"<algorithm> <base64 key> <key-id>\", got 2 field(s)\n" +
           refuses,
       1},
      {"a key id used twice", ed_line + "ecdsa-p256 " + ec_key + " ops-1\n", "",
       "/etc/morlend/trusted-signers is not valid: signing: /etc/morlend/trusted-signers:2: "
       "key-id \"ops-1\" is already used on line 1; the audit log identifies signers by this "
       "field, so it must be unique\n" +
           refuses,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Check({.signers = c.signers}, {"check"});
    EXPECT_EQ(o.out, policy_lines + c.signers_out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }

  // A bad policy and a bad signers file: one run names both, and standard
  // output stays empty.
  const Outcome both = Check(
      {.policy = "[updates]\nalow = \"all\"\n", .signers = "ed25519 " + ed.SpkiBase64() + "\n"},
      {"check"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err,
            "/etc/morlend/policy.toml is not valid: policy: parsing /etc/morlend/policy.toml: "
            "unknown key(s): updates.alow\n"
            "this host would refuse all privileged work until it is fixed\n"
            "/etc/morlend/trusted-signers is not valid: signing: /etc/morlend/trusted-signers:1: "
            "expected \"<algorithm> <base64 key> <key-id>\", got 2 field(s)\n" +
                refuses);
}

TEST_F(PolicyCheck, PolicyFlag) {
  MORLEND_SKIP_UNLESS_ROOT();
  std::string path =
      Write("p.toml", "[updates]\nreboot = \"window\"\nwindow = \"sat 02:00-04:00\"\n");
  // The file named by --policy is used even when the default path has one.
  Outcome o = Check({.policy = "garbage = [", .faketime = "2024-05-31 12:00:00", .env = {"TZ=UTC"}},
                    {"check", "--policy", path, "ignored", "args"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "source              " + path +
                       "\n"
                       "updates.allow       security\n"
                       "updates.auto_apply  true\n"
                       "updates.window      sat 02:00-04:00 (UTC)\n"
                       "updates.reboot      window\n"
                       "services.restartable []\n"
                       "containers.report   false\n"
                       "limits.max_job_age_seconds 900\n"
                       "paused              false\n"
                       "window next opens   2024-06-01T02:00:00Z\n" +
                       kNoSigners);

  // A link to a file that is not there is a policy that cannot be read,
  // not a missing one.
  const std::string link = dir_ + "/link.toml";
  fs::create_symlink(dir_ + "/gone.toml", link);
  Outcome dangling = Check({}, {"check", "--policy", link});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.out, "");
  EXPECT_EQ(dangling.err, link + " is not valid: policy: reading " + link + ": open " + link +
                              ": no such file or directory (a symbolic link to " + dir_ +
                              "/gone.toml)\n"
                              "this host would refuse all privileged work until it is fixed\n");

  Outcome missing = Check({}, {"check", "--policy=" + dir_ + "/none.toml"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out.substr(0, missing.out.find('\n') + 1),
            "no policy file at " + dir_ + "/none.toml; the built-in default would be used:\n");
  EXPECT_NE(missing.out.find("source              " + dir_ + "/none.toml (absent)\n"),
            std::string::npos);
}

TEST_F(PolicyCheck, NextOpeningInZones) {
  MORLEND_SKIP_UNLESS_ROOT();
  // Read in Tokyo, checked from a UTC host: the next opening is in Tokyo time.
  std::string tokyo = Write("tokyo.toml",
                            "[updates]\nwindow = \"sat 02:00-04:00\"\n"
                            "timezone = \"Asia/Tokyo\"\n");
  Outcome t =
      Check({.faketime = "2024-05-31 12:00:00", .env = {"TZ=UTC"}}, {"check", "--policy", tokyo});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("updates.window      sat 02:00-04:00 (Asia/Tokyo)\n"), std::string::npos);
  EXPECT_NE(t.out.find("window next opens   2024-06-01T02:00:00+09:00\n"), std::string::npos)
      << t.out;

  // "Local" is the host's zone; while the window is open the line shows the
  // current time in that zone.
  std::string local = Write("local.toml",
                            "[updates]\nwindow = \"sat 02:00-04:00\"\n"
                            "timezone = \"Local\"\n");
  Outcome open = Check({.faketime = "2024-06-01 03:00:00", .env = {"TZ=America/New_York"}},
                       {"check", "--policy", local});
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_NE(open.out.find("updates.window      sat 02:00-04:00 (Local)\n"), std::string::npos);
  EXPECT_NE(open.out.find("window next opens   2024-06-01T03:00:00-04:00\n"), std::string::npos)
      << open.out;
}

TEST_F(PolicyCheck, ExampleFileIsAccepted) {
  MORLEND_SKIP_UNLESS_ROOT();
  const char* src = std::getenv("MORLEND_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string example = std::string(src) + "/docs/policy.example.toml";
  ASSERT_TRUE(fs::exists(example));
  // The example spells out the defaults, so it prints exactly what no file
  // at all would.
  Outcome o = Check({}, {"check", "--policy", example});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "source              " + example + "\n" +
                       kDefaultLines.substr(kDefaultLines.find('\n') + 1) +
                       "paused              false\n" + kNoSigners);
}

}  // namespace
}  // namespace morlend::cmd
