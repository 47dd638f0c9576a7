// The morlend-helper executable as systemd starts it for one connection:
// the connection on fd 3 (LISTEN_FDS) or on standard input.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/reader.h"
#include "internal/privsep/client.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Ran {
  int status = -1;
  std::string stderr_text;
  base::Result<privsep::Response> reply = base::Fail("not run");
};

enum class Handover { kListenFds, kStdin, kNone };

// What the test does on its end of the connection.
using Peer = std::function<void(int fd, Ran& out)>;

// The agent's doctor: a probe through the agent's own client.
void probe(int fd, Ran& out) {
  privsep::Client client([&](const base::Context&, const std::string&) {
    return base::Result<base::UniqueFd>(base::UniqueFd(::dup(fd)));
  });
  base::CancelScope bound = base::WithTimeout(base::Context(), absl::Seconds(30));
  out.reply = client.Probe(bound.context(), "pair");
}

// Starts the helper with `args`, hands it one end of a socket pair as
// systemd would, and runs `peer` on the other end.
Ran runHelper(const std::vector<std::string>& args, Handover how, const Peer& peer = probe) {
  testsupport::TempDir dir;
  const std::string err_path = dir.File("stderr");
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<std::string> argv = {MORLEND_HELPER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    if (how == Handover::kListenFds) {
      dup2(fds[1], 3);
      setenv("LISTEN_FDS", "1", 1);
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    } else if (how == Handover::kStdin) {
      dup2(fds[1], 0);
    }
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  Ran out;
  if (how != Handover::kNone) peer(fds[0], out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.stderr_text = testsupport::ReadBytes(err_path);
  return out;
}

TEST(ProgramTest, AnswersTheProbeOnEitherHandoverAndWritesTheAuditLine) {
  for (Handover how : {Handover::kListenFds, Handover::kStdin}) {
    const Ran ran = runHelper({"reboot-host"}, how);
    EXPECT_EQ(ran.status, 0) << ran.stderr_text;
    ASSERT_TRUE(ran.reply.has_value()) << ran.reply.error().Message();
    EXPECT_EQ(ran.reply->exit_code, 4);
    EXPECT_EQ(ran.reply->error,
              "helper: reboot-host does not serve the intent \"morlend.unroutable.probe\"");
    auto line = json::Parse(ran.stderr_text);
    ASSERT_TRUE(line.has_value()) << ran.stderr_text;
    EXPECT_EQ(line->Find("msg")->text(), "helper request");
    EXPECT_EQ(line->Find("component")->text(), "helper");
    EXPECT_EQ(line->Find("outcome")->text(), "unsupported_intent");
    EXPECT_EQ(line->Find("peer_uid")->text(), std::to_string(geteuid()));
  }
}

// A peer that sends its request and goes away before the answer: the
// reply cannot be written, the audit line says so, and the exit status
// tells systemd that this connection failed.
TEST(ProgramTest, ReplyThatCannotBeSentExitsOneWithRepliedFalse) {
  const Ran ran = runHelper({"restart-unit"}, Handover::kListenFds, [](int fd, Ran&) {
    privsep::Request req;
    req.intent = std::string(privsep::kProbeIntent);
    auto text = privsep::EncodeRequest(req);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(testsupport::WriteAll(fd, *text));
    // Ends the request and, in the same call, refuses anything sent back.
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  });
  EXPECT_EQ(ran.status, 1) << ran.stderr_text;
  auto line = json::Parse(ran.stderr_text);
  ASSERT_TRUE(line.has_value()) << ran.stderr_text;
  EXPECT_EQ(line->Find("msg")->text(), "helper request");
  EXPECT_EQ(line->Find("intent")->text(), privsep::kProbeIntent);
  EXPECT_EQ(line->Find("exit_code")->text(), "4");
  EXPECT_FALSE(line->Find("replied")->as_bool());
}

TEST(ProgramTest, WrongCommandLineOrNoConnectionFails) {
  struct Case {
    std::vector<std::string> args;
    Handover how;
    int status;
    std::string stderr_has;
  };
  const std::vector<Case> cases = {
      {{}, Handover::kNone, 2, "usage: morlend-helper apply-updates|restart-unit|reboot-host"},
      {{"apply-updates", "extra"}, Handover::kNone, 2, "usage: "},
      {{"restart-units"}, Handover::kNone, 2, "unknown socket restart-units"},
      {{"restart-unit"}, Handover::kNone, 1, "expected a connected unix stream socket"},
  };
  for (const Case& c : cases) {
    const Ran ran = runHelper(c.args, c.how);
    EXPECT_EQ(ran.status, c.status) << ran.stderr_text;
    EXPECT_THAT(ran.stderr_text, HasSubstr(c.stderr_has));
  }
}

}  // namespace
}  // namespace morlend::helper
