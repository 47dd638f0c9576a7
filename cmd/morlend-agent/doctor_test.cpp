// End-to-end tests of `doctor`: the real binary, run as an unprivileged
// account in a private mount namespace whose /run is a fresh tmpfs, with
// stand-in helper processes on the real socket paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/run/run.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;

// What one doctor run left behind: its standard output and standard error as read back from the
// redirect files, and the exit status the script wrote; status stays -1 when the status file is
// empty, for instance when the helper failed to start and the script exited before recording it.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so a missing
// out, err or status file reads as empty instead of failing here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line doctor prints when /etc/morlend/trusted-signers is absent, which is the case by default
// because RunDoctor copies no file when Signers::text is unset.
constexpr const char* kNoSigners =
    "trusted signers     /etc/morlend/trusted-signers does not exist; no destructive job will be "
    "accepted\n";

// What /etc/morlend/trusted-signers holds in the namespace, and its mode.
struct Signers {
  // Unset means no copy step runs, so the namespace's /etc/morlend has no trusted-signers file at
  // all.
  std::optional<std::string> text{};  // no file when unset
  // Applied to the host-side file before `cp -p`, which keeps it; 0600 on a root-owned file leaves
  // the account nobody unable to read it.
  fs::perms mode = fs::perms(0644);
};

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mount namespaces and setpriv need root; MORLEND_AGENT_BIN must name the binary under test.
    MORLEND_SKIP_UNLESS_ROOT();
    const char* bin = std::getenv("MORLEND_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "MORLEND_AGENT_BIN is not set";
    bin_ = bin;
    helper_ = "/usr/bin/python3 " +
              testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py");
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    char tmpl[] = "/tmp/doctor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes everything a test left, including the ns directory and the out, err and status files.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `doctor ARGS` as nobody with helpers started from `helpers`
  // (BEHAVIOUR@PATH entries; none when empty), in a namespace with its own
  // /run/morlend and /etc/morlend. With `terminate`, SIGTERM reaches doctor
  // a second after it started.
  Outcome RunDoctor(const std::string& helpers, const std::string& args = "",
                    bool terminate = false, const Signers& signers = {}) {
    const std::string out = (dir_ / "out").string();
    const std::string err = (dir_ / "err").string();
    testsupport::MountNamespace ns;
    // The ns directory this names is created just before the script runs.
    ns.RunMorlend().Tmpfs((dir_ / "ns").string()).EtcMorlend((dir_ / "ns/etc").string());
    if (signers.text) {
      const std::string file = (dir_ / "trusted-signers").string();
      testsupport::WriteBytes(file, *signers.text);
      fs::permissions(file, signers.mode);
      // Copied inside the namespace, where /etc/morlend is the namespace's own, as root; -p keeps
      // the mode set above.
      ns.Shell("cp -p " + testsupport::ShellQuote(file) + " /etc/morlend/trusted-signers");
    }
    // pid starts empty so that the final kill is skipped when no helpers were asked for.
    std::string script = "pid=\n";
    if (!helpers.empty()) {
      // The helper puts itself in the background and prints its process group, captured into pid;
      // `|| exit 1` ends the script if it fails, leaving no status file, so status stays -1 and
      // the EXPECT on the script's status reports helper-err.
      script += "pid=$(" + helper_ + " --lifetime 120 --owner $$ " + helpers + " 2>" +
                (dir_ / "helper-err").string() + ") || exit 1\n";
    }
    // doctor runs as nobody with no supplementary groups and stdin from /dev/null, so it sees the
    // sockets exactly as that account would.
    script += "setpriv --reuid=nobody --regid=nogroup --clear-groups " + bin_ + " doctor " + args +
              " >" + out + " 2>" + err + " </dev/null";
    // With terminate, doctor runs in the background, the shell sleeps one second and sends
    // SIGTERM, and `wait` makes $? doctor's own exit status.
    if (terminate) script += " &\ndoctor=$!\nsleep 1\nkill -TERM $doctor\nwait $doctor";
    // Records doctor's status either way, then `kill -TERM -$pid` signals the helper's whole
    // process group.
    script += "\necho $? >" + (dir_ / "status").string() + "\n" +
              "if [ -n \"$pid\" ]; then kill -TERM -$pid; fi\n";
    fs::create_directories(dir_ / "ns");
    const testsupport::Finished f = testsupport::RunToEnd(
        {.argv = ns.Argv({"sh", "-c", script}), .stderr_path = (dir_ / "setup-err").string()});
    // The script's own status is that of its last command, the helper kill, so this checks the
    // set-up only; doctor's status comes from the status file.
    EXPECT_EQ(f.status, 0) << f.error << testsupport::ReadBytes((dir_ / "setup-err").string());
    Outcome o;
    o.out = readAll(out);
    o.err = readAll(err);
    const std::string status = readAll(dir_ / "status");
    // stoi stops at the trailing newline echo wrote.
    if (!status.empty()) o.status = std::stoi(status);
    return o;
  }

  // The whole standard output, given the three probe lines and the trusted
  // signers' lines (by default, those of a host without the file).
  static std::string ExpectedOutput(const std::vector<std::string>& probe_lines, bool intact,
                                    const std::string& signers = kNoSigners) {
    // 65534 is the uid of nobody, the account setpriv switches doctor to.
    std::string out = "running as        uid 65534\n";
    out += "programs this build may start, and no others:\n";
    // Taken from the same run library the binary is built with, so the expected list follows it.
    for (const auto& p : run::Allowlist()) out += "  " + p + "\n";
    out += "privileged path:\n";
    for (const auto& l : probe_lines) out += l + "\n";
    // Six intents map onto three sockets, listed in the order doctor walks intent::Names.
    out +=
        "intents that have a privileged route:\n"
        "  host.reboot                /run/morlend/reboot-host.sock\n"
        "  packages.applyAll          /run/morlend/apply-updates.sock\n"
        "  packages.applySecurity     /run/morlend/apply-updates.sock\n"
        "  service.restart            /run/morlend/restart-unit.sock\n"
        "  service.start              /run/morlend/restart-unit.sock\n"
        "  service.stop               /run/morlend/restart-unit.sock\n";
    out += signers;
    // doctor prints this closing line only when neither a probe nor the signers check failed.
    if (intact) out += "\nthe privileged path is intact\n";
    return out;
  }

  std::string bin_;
  std::string helper_;
  fs::path dir_;
};

// Must match doctor's own advice text byte for byte, since stderr is compared whole.
constexpr const char* kAdvice =
    "\nThis host reports fine and cannot be patched, restarted or rebooted by the control\n"
    "plane. Check that the three morlend-*.socket units are enabled and running, and that\n"
    "this account is in the morlend group.\n";

// The apply-updates path is 31 characters long: two blanks follow it.
constexpr const char* kApplyGood =
    "  /run/morlend/apply-updates.sock  reachable, and refuses what it does not serve";
// The restart-unit path is 30 characters: %-32s pads it with two blanks and the format adds one,
// giving three.
constexpr const char* kRestartGood =
    "  /run/morlend/restart-unit.sock   reachable, and refuses what it does not serve";
// The reboot-host path is 29 characters, so four blanks follow it.
constexpr const char* kRebootGood =
    "  /run/morlend/reboot-host.sock    reachable, and refuses what it does not serve";

// Each case starts a fresh set of BEHAVIOUR@PATH helpers and runs doctor once against them.
TEST_F(DoctorTest, Verdicts) {
  const struct {
    const char* name;
    std::string helpers;
    std::vector<std::string> lines;
  } cases[] = {
      {"all refuse the probe",
       "refuse,mode=0666@/run/morlend/apply-updates.sock "
       "refuse,mode=0666@/run/morlend/restart-unit.sock "
       "refuse,mode=0666@/run/morlend/reboot-host.sock",
       {kApplyGood, kRestartGood, kRebootGood}},
      {"the reboot socket is missing",
       "refuse,mode=0666@/run/morlend/apply-updates.sock "
       "refuse,mode=0666@/run/morlend/restart-unit.sock",
       {kApplyGood, kRestartGood,
        "  /run/morlend/reboot-host.sock    unreachable: privsep: the helper socket could not be "
        "reached: /run/morlend/reboot-host.sock: connect: no such file or directory"}},
      {"a helper answers 0 and a socket the account may not open",
       "refuse,mode=0600@/run/morlend/apply-updates.sock "
       "exit=0,mode=0666@/run/morlend/restart-unit.sock "
       "refuse,mode=0666@/run/morlend/reboot-host.sock",
       {"  /run/morlend/apply-updates.sock  unreachable: privsep: the helper socket could not be "
        "reached: /run/morlend/apply-updates.sock: connect: permission denied",
        "  /run/morlend/restart-unit.sock   ANSWERED an intent nothing serves; this build is wrong",
        kRebootGood}},
      {"replies that are empty or too large",
       "close,mode=0666@/run/morlend/apply-updates.sock "
       "over,mode=0666@/run/morlend/restart-unit.sock "
       "twice,mode=0666@/run/morlend/reboot-host.sock",
       {"  /run/morlend/apply-updates.sock  unreachable: privsep: the helper closed the "
        "connection without replying",
        "  /run/morlend/restart-unit.sock   unreachable: privsep: reply exceeds 1048576 bytes",
        "  /run/morlend/reboot-host.sock    unreachable: privsep: the helper's reply could not be "
        "decoded: invalid character '{' after top-level value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run is intact only when all three probe lines are the good ones; e.g. the missing reboot
    // socket makes the third line differ, so the case expects no closing line, kAdvice on stderr
    // and status 1.
    const bool intact =
        c.lines[0] == kApplyGood && c.lines[1] == kRestartGood && c.lines[2] == kRebootGood;
    // Every run reuses dir_, overwriting out, err and status, so each case reads only its own
    // results.
    const Outcome o = RunDoctor(c.helpers);
    EXPECT_EQ(o.out, ExpectedOutput(c.lines, intact));
    EXPECT_EQ(o.err, intact ? "" : kAdvice);
    EXPECT_EQ(o.status, intact ? 0 : 1);
  }
}

// doctor's signers advice, expected on stderr after any broken-path advice.
constexpr const char* kSignersAdvice =
    "\nThis host refuses every destructive job until /etc/morlend/trusted-signers is fixed:\n"
    "correct the line named above (each key stays on one line of its own) or remove it.\n";

// The trusted signers, read as the agent's account reads them: a file that
// cannot be used disables destructive jobs, so the path is not intact.
TEST_F(DoctorTest, TrustedSigners) {
  testsupport::TempDir keys;
  const testsupport::OpensslKey ed(keys, "ed25519");
  const testsupport::OpensslKey ec(keys, "p256");
  const std::string ed_line = "ed25519 " + ed.SpkiBase64() + " ops-1\n";
  // Base64 SPKI of the P-256 key, cut in two below to simulate a wrapped line.
  const std::string ec_key = ec.SpkiBase64();
  const std::string all_refuse =
      "refuse,mode=0666@/run/morlend/apply-updates.sock "
      "refuse,mode=0666@/run/morlend/restart-unit.sock "
      "refuse,mode=0666@/run/morlend/reboot-host.sock";
  const std::vector<std::string> good = {kApplyGood, kRestartGood, kRebootGood};
  const std::string wrapped = "# offline keys\n" + ed_line + "ecdsa-p256 " + ec_key.substr(0, 40) +
                              "\n" + ec_key.substr(40) + " ops-2\n";
  const std::string wrapped_line =
      "trusted signers     /etc/morlend/trusted-signers is not valid: signing: "
      "/etc/morlend/trusted-signers:3: expected \"<algorithm> <base64 key> <key-id>\", got 2 "
      "field(s)\n";
  // A missing file or one with no key is a choice, not a fault, so those cases stay intact; only
  // an unusable file fails the check.
  const struct {
    const char* name;
    Signers signers;
    std::string lines;
    bool intact;
  } cases[] = {
      {"two keys",
       {.text = ed_line + "ecdsa-p256 " + ec_key + " ops-2 yubikey\n"},
       "trusted signers     /etc/morlend/trusted-signers, 2 key(s):\n"
       "  ops-1                      ed25519\n"
       "  ops-2                      ecdsa-p256 (backend yubikey)\n",
       true},
      {"no file", {}, kNoSigners, true},
      {"no key",
       {.text = "# none yet\n"},
       "trusted signers     /etc/morlend/trusted-signers holds no key; no destructive job will be "
       "accepted\n",
       true},
      {"a line wrapped in two", {.text = wrapped}, wrapped_line, false},
      // Root can read it; the agent's account cannot, and neither can the
      // agent.
      {"a file the account may not read",
       {.text = ed_line, .mode = fs::perms(0600)},
       "trusted signers     /etc/morlend/trusted-signers is not valid: signing: opening "
       "/etc/morlend/trusted-signers: open /etc/morlend/trusted-signers: permission denied\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every helper refuses the probe, so only the signers decide the verdict.
    const Outcome o = RunDoctor(all_refuse, "", false, c.signers);
    EXPECT_EQ(o.out, ExpectedOutput(good, c.intact, c.lines));
    EXPECT_EQ(o.err, c.intact ? "" : kSignersAdvice);
    EXPECT_EQ(o.status, c.intact ? 0 : 1);
  }

  // A missing socket and a wrapped line: both are reported, each with its
  // advice.
  const Outcome both = RunDoctor(
      "refuse,mode=0666@/run/morlend/apply-updates.sock "
      "refuse,mode=0666@/run/morlend/restart-unit.sock",
      "", false, {.text = wrapped});
  EXPECT_EQ(both.out,
            ExpectedOutput({kApplyGood, kRestartGood,
                            "  /run/morlend/reboot-host.sock    unreachable: privsep: the helper "
                            "socket could not be reached: /run/morlend/reboot-host.sock: connect: "
                            "no such file or directory"},
                           false, wrapped_line));
  // Both advices appear, the broken-path one first, in the order doctor writes them.
  EXPECT_EQ(both.err, std::string(kAdvice) + kSignersAdvice);
  EXPECT_EQ(both.status, 1);
}

// The stalling helper never replies; its neighbours answer at once, so nearly all of the run's
// time is the 10-second probe limit.
TEST_F(DoctorTest, AHelperThatNeverAnswersIsGivenTenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = RunDoctor(
      "refuse,mode=0666@/run/morlend/apply-updates.sock "
      "stall,mode=0666@/run/morlend/restart-unit.sock "
      "refuse,mode=0666@/run/morlend/reboot-host.sock");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.out, ExpectedOutput({kApplyGood,
                                   "  /run/morlend/restart-unit.sock   unreachable: privsep: "
                                   "reading the reply: context deadline exceeded",
                                   kRebootGood},
                                  false));
  EXPECT_EQ(o.err, kAdvice);
  EXPECT_EQ(o.status, 1);
  // The limit, not a hang: well before the helper's own minute runs out.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(40));
}

// SIGTERM one second in cancels the shared context: the stalled read fails, and the two later
// probes, given a context derived from it, fail at connect, yet each still prints its line.
TEST_F(DoctorTest, ATerminationSignalEndsTheWaitingProbeAndTheRestStillReport) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = RunDoctor(
      "stall,mode=0666@/run/morlend/apply-updates.sock "
      "refuse,mode=0666@/run/morlend/restart-unit.sock "
      "refuse,mode=0666@/run/morlend/reboot-host.sock",
      "", true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.out,
            ExpectedOutput({"  /run/morlend/apply-updates.sock  unreachable: privsep: reading the "
                            "reply: context canceled",
                            "  /run/morlend/restart-unit.sock   unreachable: privsep: the helper "
                            "socket could not be reached: /run/morlend/restart-unit.sock: context "
                            "canceled",
                            "  /run/morlend/reboot-host.sock    unreachable: privsep: the helper "
                            "socket could not be reached: /run/morlend/reboot-host.sock: context "
                            "canceled"},
                           false));
  EXPECT_EQ(o.err, kAdvice);
  EXPECT_EQ(o.status, 1);
  // Well under the 10 s limit, so the signal, not the timeout, ended the wait.
  EXPECT_LT(took, std::chrono::seconds(9));  // did not sit out the 10-second limit
}

TEST_F(DoctorTest, OptionsEndTheCommandBeforeAnyProbe) {
  // An unknown option exits 2 before any output, so no helpers are needed.
  const Outcome bad = RunDoctor("", "-bogus");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Usage of doctor:"), std::string::npos) << bad.err;

  // Both spellings of help print the usage on stderr and exit 0 without probing.
  for (const char* help : {"-h", "--help"}) {
    const Outcome o = RunDoctor("", help);
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_EQ(o.out, "") << help;
    EXPECT_NE(o.err.find("Usage of doctor:"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace morlend::cmd
