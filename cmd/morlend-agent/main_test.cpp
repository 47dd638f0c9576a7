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

#include "cmd/morlend-agent/e2e_test.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {
namespace {

using testsupport::Outcome;

// Runs the built binary with `args`.
Outcome runAgent(const std::vector<std::string>& args) {
  // The binary path goes first as argv[0]; RunProcess returns the exit status and both captured
  // streams.
  std::vector<std::string> argv = {testsupport::AgentBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv);
}

// The usage text, written out here byte for byte rather than taken from the
// code under test.
std::string expectedUsage() {
  // Only the version line is built from buildinfo; every other byte is fixed, so a change to the
  // usage text must be made here too.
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

// With no arguments the usage goes to standard error with status 2, and nothing goes to standard
// output.
TEST(Usage, TenLinesWithDescriptionsAtColumn33) {
  Outcome o = runAgent({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  ASSERT_EQ(o.err, expectedUsage());

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = o.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(o.err.substr(start, nl - start));
  }
  // start equals the size only when the text ends in a line feed; otherwise a trailing fragment is
  // left unsplit.
  EXPECT_EQ(start, o.err.size()) << "the last line must end in a line feed";
  ASSERT_EQ(lines.size(), 10u);
  // Entries 3 through 7 are the five command lines, after the version line, a blank line and
  // "usage:".
  for (size_t i = 3; i <= 7; ++i) {
    ASSERT_GT(lines[i].size(), 33u) << lines[i];
    EXPECT_TRUE(lines[i].starts_with("  morlend-agent ")) << lines[i];
    // A blank at index 31 and a non-blank at index 32 put each description at column 33, e.g.
    // after "  morlend-agent run" padded with spaces.
    EXPECT_EQ(lines[i][31], ' ') << lines[i];
    EXPECT_NE(lines[i][32], ' ') << "description must begin at the 33rd character: " << lines[i];
  }
}

TEST(Dispatch, UsageErrorsAndHelp) {
  const std::string usage = expectedUsage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Every help spelling, even before a command word, prints usage with status 0; undefined flags
  // are reported in single-dash form; a lone "--" leaves no command word; unknown words are
  // quoted, with escapes for quotes, backslashes, control bytes and invalid bytes.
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
    // Brackets make empty arguments and arguments with whitespace visible in failure messages.
    for (const std::string& a : c.args) label += "[" + a + "]";
    Outcome o = runAgent(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, "") << label << ": nothing may go to standard output";
    EXPECT_EQ(o.err, c.err) << label;
  }
}

TEST(Version, PrintsTheVersionLine) {
  const std::string line = "morlend-agent " + buildinfo::String() + "\n";
  // "morlend-agent X.Y.Z (COMMIT)\n" with a three-number version.
  ASSERT_TRUE(line.starts_with("morlend-agent ")) << line;
  // Offset 14 is the length of "morlend-agent "; the version runs to the next space, before the
  // parenthesised commit.
  const std::string version = line.substr(14, line.find(' ', 14) - 14);
  EXPECT_EQ(version, buildinfo::Version);
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_TRUE(line.ends_with(")\n")) << line;
  // version ignores extra words and unknown flags after it, and a leading "--" is consumed by the
  // global parser.
  const std::vector<std::string> cases[] = {
      {"version"},
      {"version", "extra", "args"},
      {"version", "--bogus"},
      {"--", "version"},
  };
  for (const auto& args : cases) {
    Outcome o = runAgent(args);
    EXPECT_EQ(o.status, 0) << args.size();
    EXPECT_EQ(o.out, line);
    EXPECT_EQ(o.err, "");
  }
}

// Output that could not be written is a failed command, whether standard
// output is full or was closed before the program started.
TEST(Output, AFailedWriteToStandardOutputFailsTheCommand) {
  // /dev/full fails writes with no space left; >&- starts the agent with standard output closed,
  // which the entry point fills with a read-only /dev/null, so the write fails with a bad
  // descriptor.
  const struct {
    std::string redirect, error;
  } outputs[] = {
      {">/dev/full", "morlend-agent: writing standard output: no space left on device\n"},
      {">&-", "morlend-agent: writing standard output: bad file descriptor\n"},
  };
  // The policy check reads a path that does not exist, which is not an error: it still has the
  // built-in default to print, so only the write can fail it.
  const std::vector<std::string> commands[] = {
      {"version"},
      {"policy", "check", "--policy", "/nonexistent/policy.toml"},
  };
  for (const auto& out : outputs) {
    for (const auto& command : commands) {
      // sh -c sets $0 to the binary path given after the script; exec lets the redirect apply to
      // the agent itself and makes its status the shell's.
      std::string script = "exec \"$0\"";
      for (const std::string& arg : command) script += " " + arg;
      const Outcome o = testsupport::RunProcess({"sh", "-c", script + " " + out.redirect, testsupport::AgentBin()});
      EXPECT_EQ(o.status, 1) << command[0] << " " << out.redirect;
      EXPECT_EQ(o.err, out.error) << command[0] << " " << out.redirect;
    }
  }
}

}  // namespace
}  // namespace morlend::cmd
