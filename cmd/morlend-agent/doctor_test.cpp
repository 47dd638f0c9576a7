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
#include <sstream>
#include <string>
#include <vector>

#include "internal/run/run.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::cmd {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORLEND_SKIP_UNLESS_ROOT();
    const char* bin = std::getenv("MORLEND_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "MORLEND_AGENT_BIN is not set";
    bin_ = bin;
    helper_ = "/usr/bin/python3 " +
              testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py");
    char tmpl[] = "/tmp/doctor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `doctor ARGS` as nobody with helpers started from `helpers`
  // (BEHAVIOUR@PATH entries; none when empty). With `terminate`,
  // SIGTERM reaches doctor a second after it started.
  Outcome RunDoctor(const std::string& helpers, const std::string& args = "",
                    bool terminate = false) {
    const std::string out = (dir_ / "out").string();
    const std::string err = (dir_ / "err").string();
    std::ofstream script(dir_ / "run.sh");
    script << "set -e\n"
           << "mount -t tmpfs -o mode=0755 tmpfs /run\n"
           << "mkdir -m 0755 /run/morlend\n"
           << "pid=\n";
    if (!helpers.empty()) {
      script << "pid=$(" << helper_ << " --lifetime 120 --owner $$ " << helpers << " 2>"
             << (dir_ / "helper-err").string() << ")\n";
    }
    script << "set +e\n"
           << "setpriv --reuid=nobody --regid=nogroup --clear-groups " << bin_ << " doctor " << args
           << " >" << out << " 2>" << err << " </dev/null";
    if (terminate) {
      script << " &\ndoctor=$!\nsleep 1\nkill -TERM $doctor\nwait $doctor";
    }
    script << "\necho $? >" << (dir_ / "status").string() << "\n"
           << "if [ -n \"$pid\" ]; then kill -TERM -$pid; fi\n";
    script.close();
    const std::string cmd =
        "unshare --mount --propagation private sh " + (dir_ / "run.sh").string();
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    Outcome o;
    o.out = readAll(out);
    o.err = readAll(err);
    const std::string status = readAll(dir_ / "status");
    if (!status.empty()) o.status = std::stoi(status);
    return o;
  }

  // The whole standard output, given the three probe lines.
  static std::string ExpectedOutput(const std::vector<std::string>& probe_lines, bool intact) {
    std::string out = "running as        uid 65534\n";
    out += "programs this build may start, and no others:\n";
    for (const auto& p : run::Allowlist()) out += "  " + p + "\n";
    out += "privileged path:\n";
    for (const auto& l : probe_lines) out += l + "\n";
    out +=
        "intents that have a privileged route:\n"
        "  host.reboot                /run/morlend/reboot-host.sock\n"
        "  packages.applyAll          /run/morlend/apply-updates.sock\n"
        "  packages.applySecurity     /run/morlend/apply-updates.sock\n"
        "  service.restart            /run/morlend/restart-unit.sock\n"
        "  service.start              /run/morlend/restart-unit.sock\n"
        "  service.stop               /run/morlend/restart-unit.sock\n";
    if (intact) out += "\nthe privileged path is intact\n";
    return out;
  }

  std::string bin_;
  std::string helper_;
  fs::path dir_;
};

constexpr const char* kAdvice =
    "\nThis host reports fine and cannot be patched, restarted or rebooted by the control\n"
    "plane. Check that the three morlend-*.socket units are enabled and running, and that\n"
    "this account is in the morlend group.\n";

// The apply-updates path is 31 characters long: two blanks follow it.
constexpr const char* kApplyGood =
    "  /run/morlend/apply-updates.sock  reachable, and refuses what it does not serve";
constexpr const char* kRestartGood =
    "  /run/morlend/restart-unit.sock   reachable, and refuses what it does not serve";
constexpr const char* kRebootGood =
    "  /run/morlend/reboot-host.sock    reachable, and refuses what it does not serve";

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
    const bool intact =
        c.lines[0] == kApplyGood && c.lines[1] == kRestartGood && c.lines[2] == kRebootGood;
    const Outcome o = RunDoctor(c.helpers);
    EXPECT_EQ(o.out, ExpectedOutput(c.lines, intact));
    EXPECT_EQ(o.err, intact ? "" : kAdvice);
    EXPECT_EQ(o.status, intact ? 0 : 1);
  }
}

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
  EXPECT_LT(took, std::chrono::seconds(9));  // did not sit out the 10-second limit
}

TEST_F(DoctorTest, OptionsEndTheCommandBeforeAnyProbe) {
  const Outcome bad = RunDoctor("", "-bogus");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Usage of doctor:"), std::string::npos) << bad.err;

  for (const char* help : {"-h", "--help"}) {
    const Outcome o = RunDoctor("", help);
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_EQ(o.out, "") << help;
    EXPECT_NE(o.err.find("Usage of doctor:"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace morlend::cmd
