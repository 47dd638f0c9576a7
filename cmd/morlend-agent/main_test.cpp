// End-to-end tests of the executable: dispatch, usage and version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {
namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the process did not exit normally
};

// Runs the built binary with `args`, collecting its standard output and
// standard error until both close.
Outcome RunAgent(const std::vector<std::string>& args) {
  const char* bin = std::getenv("MORLEND_AGENT_BIN");
  if (!bin) {
    ADD_FAILURE() << "MORLEND_AGENT_BIN is not set";
    return {};
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// The usage text, written out here byte for byte rather than taken from the
// code under test.
std::string ExpectedUsage() {
  return "morlend-agent " + buildinfo::String() + "\n" +
         "\n"
         "usage:\n"
         "  morlend-agent run             run the agent in the foreground, as systemd does\n"
         "  morlend-agent facts           collect and print exactly what this host would report\n"
         "  morlend-agent policy check    validate /etc/morlend/policy.toml and print the "
         "effective policy\n"
         "  morlend-agent doctor          check this host's privileged path from the agent's own "
         "account\n"
         "  morlend-agent version         print the version\n"
         "\n"
         "The agent connects outbound only. It has no listening port and no server-to-agent "
         "channel.\n";
}

TEST(Usage, TenLinesWithDescriptionsAtColumn33) {
  Outcome o = RunAgent({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  ASSERT_EQ(o.err, ExpectedUsage());

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = o.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(o.err.substr(start, nl - start));
  }
  EXPECT_EQ(start, o.err.size()) << "the last line must end in a line feed";
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 3; i <= 7; ++i) {
    ASSERT_GT(lines[i].size(), 33u) << lines[i];
    EXPECT_TRUE(lines[i].starts_with("  morlend-agent ")) << lines[i];
    EXPECT_EQ(lines[i][31], ' ') << lines[i];
    EXPECT_NE(lines[i][32], ' ') << "description must begin at the 33rd character: " << lines[i];
  }
}

TEST(Dispatch, UsageErrorsAndHelp) {
  const std::string usage = ExpectedUsage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--h"}, 0, usage},
      {{"-h", "version"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"--verbose=1", "version"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"--"}, 2, usage},
      {{"help"}, 2, "morlend-agent: unknown command \"help\"\n\n" + usage},
      {{"Version"}, 2, "morlend-agent: unknown command \"Version\"\n\n" + usage},
      {{"RUN"}, 2, "morlend-agent: unknown command \"RUN\"\n\n" + usage},
      {{"policy-check"}, 2, "morlend-agent: unknown command \"policy-check\"\n\n" + usage},
      {{"ver\"si\\on"}, 2, "morlend-agent: unknown command \"ver\\\"si\\\\on\"\n\n" + usage},
      {{"a\x01z\n"}, 2, "morlend-agent: unknown command \"a\\x01z\\n\"\n\n" + usage},
      {{"bad\xff"}, 2, "morlend-agent: unknown command \"bad\\xff\"\n\n" + usage},
      {{""}, 2, "morlend-agent: unknown command \"\"\n\n" + usage},
      {{"-"}, 2, "morlend-agent: unknown command \"-\"\n\n" + usage},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    Outcome o = RunAgent(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, "") << label << ": nothing may go to standard output";
    EXPECT_EQ(o.err, c.err) << label;
  }
}

TEST(Version, PrintsTheVersionLine) {
  const std::string line = "morlend-agent " + buildinfo::String() + "\n";
  // "morlend-agent X.Y.Z (COMMIT)\n" with a three-number version.
  ASSERT_TRUE(line.starts_with("morlend-agent ")) << line;
  const std::string version = line.substr(14, line.find(' ', 14) - 14);
  EXPECT_EQ(version, buildinfo::Version);
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_TRUE(line.ends_with(")\n")) << line;
  const std::vector<std::string> cases[] = {
      {"version"},
      {"version", "extra", "args"},
      {"version", "--bogus"},
      {"--", "version"},
  };
  for (const auto& args : cases) {
    Outcome o = RunAgent(args);
    EXPECT_EQ(o.status, 0) << args.size();
    EXPECT_EQ(o.out, line);
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace morlend::cmd
