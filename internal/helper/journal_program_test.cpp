// The journal of jobs in the morlend-helper executable itself, one process
// per connection as systemd starts them, with the real paths of the host
// inside a mount namespace of each process's own: the policy in an overlay
// over /etc, /var/lib/morlend-helper bound to a directory of the test (so
// the journal outlives each process, as on a host), and the stand-in
// package tools over /usr/bin/apt-get and /usr/bin/dpkg.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/reader.h"
#include "internal/privsep/client.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::PackageTools;
using testsupport::RequestFor;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One helper process serving one connection, and the agent's side of it.
class Connection {
 public:
  // Runs `argv` (argv[0] looked up in PATH) with the connection as its
  // standard input and its output in the file `stderr_path`.
  Connection(std::vector<std::string> argv, const std::string& stderr_path) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = base::UniqueFd(fds[0]);
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The connection is standard input, the other handover systemd has.
      if (err < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(fds[1], 0) < 0) _exit(126);
      unsetenv("LISTEN_FDS");
      unsetenv("LISTEN_PID");
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(fds[1]);
  }
  ~Connection() { Kill(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `req` and reads the reply, as the agent does.
  base::Result<privsep::Response> Ask(const privsep::Request& req) {
    privsep::Client client([this](const base::Context&, const std::string&) {
      return base::Result<base::UniqueFd>(base::UniqueFd(::dup(peer_.get())));
    });
    base::CancelScope bound = base::WithTimeout(base::Context(), absl::Seconds(60));
    auto reply = client.InvokeOn(bound.context(), "helper", req);
    peer_.Reset();
    return reply;
  }
  // The helper's exit status once it has ended; when it has not within
  // half a minute of its reply, the test fails, the helper is killed and
  // the status is -1.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!testsupport::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                              std::chrono::seconds(30),
                              "helper process " + std::to_string(pid_) + " to end")) {
      Kill();
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() { testsupport::KillAndReap(pid_); }

 private:
  pid_t pid_ = -1;
  base::UniqueFd peer_;
};

class JournalProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORLEND_SKIP_UNLESS_ROOT();
    dir_.Write("policy.toml", "[updates]\nallow = \"all\"\n");
    std::filesystem::create_directory(dir_.File("state"));
    dir_.Write("state/host-id", std::string(testsupport::OwnerKey::kHostID) + "\n");
    ::chmod(dir_.File("state/host-id").c_str(), 0600);
  }

  // What one helper process for `req` answered, and its audit line.
  struct Asked {
    base::Result<privsep::Response> reply = base::Fail("not asked");
    int status = -1;
    std::string audit;
  };

  std::unique_ptr<Connection> Start() {
    const std::string run = dir_.File("run" + std::to_string(++runs_));
    std::filesystem::create_directory(run);
    testsupport::MountNamespace ns;
    ns.EtcMorlend(run + "/etc-up")
        .Copy(dir_.File("policy.toml"), "/etc/morlend/policy.toml")
        .Copy(owner_.SignersPath(), "/etc/morlend/trusted-signers")
        .Tmpfs("/var/lib")
        .MakeDir("/var/lib/morlend-helper")
        .Bind(dir_.File("state"), "/var/lib/morlend-helper")
        .Bind(tools_.dir().File("bin/apt-get"), "/usr/bin/apt-get")
        .Bind(tools_.dir().File("bin/dpkg"), "/usr/bin/dpkg");
    return std::make_unique<Connection>(ns.Argv({MORLEND_HELPER_BIN, "apply-updates"}),
                                        run + "/stderr");
  }
  [[nodiscard]] std::string AuditOf(int run) const {
    return testsupport::ReadBytes(dir_.File("run" + std::to_string(run) + "/stderr"));
  }
  Asked Ask(const privsep::Request& plain) {
    const privsep::Request req = signed_(plain);
    std::unique_ptr<Connection> c = Start();
    Asked out;
    out.reply = c->Ask(req);
    out.status = c->Wait();
    out.audit = AuditOf(runs_);
    return out;
  }

  // The request as the agent sends it: with its job, signed by the owner.
  privsep::Request signed_(const privsep::Request& req) {
    if (!req.job.empty() || !testsupport::Destructive(req.intent)) return req;
    auto it = signed_requests_.find(req.job_id);
    if (it == signed_requests_.end())
      it = signed_requests_.emplace(req.job_id, owner_.Sign(req)).first;
    return it->second;
  }

  testsupport::TempDir dir_;
  testsupport::OwnerKey owner_;
  std::map<std::string, privsep::Request> signed_requests_;
  PackageTools tools_;
  int runs_ = 0;
};

TEST_F(JournalProgramTest, SecondConnectionWithTheSameRequestGetsTheRecordedReply) {
  const privsep::Request req = RequestFor("packages.applyAll", "{}");
  const Asked first = Ask(req);
  ASSERT_TRUE(first.reply.has_value()) << first.reply.error().Message() << first.audit;
  ASSERT_EQ(first.reply->exit_code, privsep::ExitCode::kSucceeded)
      << first.reply->error << first.audit;
  const Asked second = Ask(req);
  ASSERT_TRUE(second.reply.has_value()) << second.reply.error().Message() << second.audit;
  EXPECT_EQ(*second.reply, *first.reply);
  EXPECT_EQ(second.status, 0);

  EXPECT_EQ(countOf(tools_.record(), "dist-upgrade"), 1u) << tools_.record();
  EXPECT_THAT(first.audit, Not(HasSubstr(R"("repeat")")));
  EXPECT_THAT(second.audit, HasSubstr(R"("outcome":"succeeded","exit_code":0,"repeat":true,)"));
  EXPECT_EQ(testsupport::ModeOf(dir_.File("state/jobs")), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir_.File("state/jobs/job0001.json")), 0600u);
}

TEST_F(JournalProgramTest, HelperKilledDuringTheUpgradeLeavesAJobAnsweredAsUnknownWithDpkgsState) {
  // The full upgrade announces its start and waits to be let go, as a long
  // dpkg run would.
  const PackageTools& t = tools_;
  t.HoldStep("dist-upgrade");
  t.dir().Write("output.audit",
                "The following packages are only half configured, probably due to problems\n"
                "configuring them the first time.  The configuration should be retried using\n"
                "dpkg --configure <package> or the configure menu option in dselect:\n"
                " libssl3:amd64        Secure Sockets Layer toolkit - shared libraries\n");
  const privsep::Request req = RequestFor("packages.applyAll", "{}");

  std::unique_ptr<Connection> working = Start();
  const int working_run = runs_;
  base::Result<privsep::Response> cut = base::Fail("not asked");
  std::thread agent([&] { cut = working->Ask(signed_(req)); });
  const bool started = testsupport::WaitFor(
      [&] { return std::filesystem::exists(t.Marker("started")); }, std::chrono::seconds(30),
      "the full upgrade to start", [&] { return AuditOf(working_run); });
  if (!started) {
    // The agent's thread waits for a reply: end the helper before giving up.
    working->Kill();
    agent.join();
    return;
  }

  const Asked meanwhile = Ask(req);
  ASSERT_TRUE(meanwhile.reply.has_value()) << meanwhile.reply.error().Message();
  EXPECT_EQ(meanwhile.reply->exit_code, privsep::ExitCode::kInProgress);
  EXPECT_THAT(meanwhile.reply->error,
              StartsWith("helper: job job0001 is still being carried out (started "));

  working->Kill();
  agent.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "privsep: the helper closed the connection without replying");
  testsupport::WriteBytes(t.Marker("release"), "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(t.Marker("finished")); },
                                   std::chrono::seconds(30), "the cut-off upgrade to finish",
                                   [&] { return tools_.record(); }));

  const Asked after = Ask(req);
  ASSERT_TRUE(after.reply.has_value()) << after.reply.error().Message();
  EXPECT_EQ(after.reply->exit_code, privsep::ExitCode::kFailed);
  EXPECT_THAT(after.reply->error,
              StartsWith("helper: the helper stopped while carrying out this job (started "));
  EXPECT_THAT(after.reply->error,
              HasSubstr("); its outcome is unknown; dpkg --audit lists packages left unfinished"));
  EXPECT_THAT(after.reply->output, HasSubstr(" libssl3:amd64 "));
  EXPECT_THAT(after.audit, HasSubstr(R"("outcome":"outcome_unknown")"));

  const Asked later = Ask(req);
  ASSERT_TRUE(later.reply.has_value());
  EXPECT_EQ(*later.reply, *after.reply);
  EXPECT_THAT(later.audit, HasSubstr(R"("repeat":true)"));

  // One run of each step up to the one cut off, then only the look at
  // dpkg's state.
  const std::string ran = tools_.record();
  EXPECT_EQ(countOf(ran, "--configure -a"), 1u) << ran;
  EXPECT_EQ(countOf(ran, "dist-upgrade"), 1u) << ran;
  EXPECT_EQ(countOf(ran, "dpkg --audit"), 1u) << ran;
}

}  // namespace
}  // namespace morlend::helper
