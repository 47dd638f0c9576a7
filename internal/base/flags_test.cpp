/*
 * Tests the option parser by defining the options of a long-running command on a FlagSet whose
 * messages and help go to an in-memory file, parsing argument lists and comparing the resulting
 * values, the leftover arguments, the exit status and the exact text written. Each case builds a
 * fresh RunFlags, so values and output never carry over from one case to the next. The tables
 * cover value syntax, where parsing stops, help requests, each kind of error message, and a custom
 * usage function that replaces the option listing.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace morlend::base::flags {
namespace {

// Returns everything written to `fd` so far, so the tests can compare the whole help or message
// text at once.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // The writes have left the offset at the end, so the file is rewound first; otherwise read would
  // return nothing.
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The options of a long-running command, plus an int, writing to a memfd.
struct RunFlags {
  // An anonymous in-memory file gives each FlagSet its own output that the test can read back.
  int out = ::memfd_create("flags", 0);
  FlagSet fs{"run", out};
  std::string* policy = fs.String("policy", "/etc/morlend/policy.toml", "policy file to read");
  std::string* state_dir =
      fs.String("state-dir", "/var/lib/morlend", "directory holding enrolment state");
  // The check turns zero and negative intervals into errors; the error cases expect its text "must
  // be positive" after the value.
  absl::Duration* interval =
      fs.Duration("report-interval", absl::Minutes(15),
                  "how often an unenrolled agent re-reads and reports local state",
                  [](const absl::Duration& d) -> Result<void> {
                    if (d <= absl::ZeroDuration()) return Fail("must be positive");
                    return {};
                  });
  bool* no_jitter = fs.Bool("no-startup-jitter", false,
                            "contact the control plane immediately instead of waiting a random "
                            "delay");
  // Has no check, so only parse and range errors can reject a count.
  int64_t* count = fs.Int("count", 3, "how many");

  // The FlagSet does not own `out`, so the test closes it.
  ~RunFlags() { ::close(out); }
  std::string Output() const { return readAll(out); }
};

// The expected help for RunFlags. Options are listed by name, not in the order they were defined.
// Each help line is indented with four spaces and a tab. Defaults are printed for every type,
// including "false" for a bool.
const char kRunHelp[] =
    "Usage of run:\n"
    "  -count int\n"
    "    \thow many (default 3)\n"
    "  -no-startup-jitter bool\n"
    "    \tcontact the control plane immediately instead of waiting a random delay "
    "(default false)\n"
    "  -policy string\n"
    "    \tpolicy file to read (default \"/etc/morlend/policy.toml\")\n"
    "  -report-interval duration\n"
    "    \thow often an unenrolled agent re-reads and reports local state (default 15m0s)\n"
    "  -state-dir string\n"
    "    \tdirectory holding enrolment state (default \"/var/lib/morlend\")\n";

// Checks that Usage() returns the help text and that PrintUsage writes the same text to the set's
// output.
TEST(Flags, HelpListsEveryOptionInNameOrder) {
  RunFlags f;
  EXPECT_EQ(f.fs.Usage(), kRunHelp);
  f.fs.PrintUsage();
  EXPECT_EQ(f.Output(), kRunHelp);

  int out = ::memfd_create("flags", 0);
  FlagSet none("doctor", out);
  // Parsing stops at "stray", so the undefined "-x" after it is never examined and no error is
  // reported.
  EXPECT_TRUE(none.Parse(std::vector<std::string>{"stray", "-x"}).ok());
  EXPECT_EQ(none.Usage(), "Usage of doctor:\n");
  // A help text with a newline gives one indented line per line. The empty default of a string
  // option prints no "(default ...)" part.
  none.String("note", "", "first line\nsecond line");
  // An empty help text still gets its own line, holding only the default.
  none.Bool("q", true, "");
  EXPECT_EQ(none.Usage(),
            "Usage of doctor:\n"
            "  -note string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -q bool\n"
            "    \t(default true)\n");
  ::close(out);
}

// Every case must succeed. The options it does not mention keep their defaults, and the arguments
// after the point where parsing stopped must be left as they were.
TEST(Flags, ParsesValuesAndStops) {
  struct Want {
    std::string policy = "/etc/morlend/policy.toml";
    std::string state_dir = "/var/lib/morlend";
    absl::Duration interval = absl::Minutes(15);
    bool no_jitter = false;
    int64_t count = 3;
    std::vector<std::string> rest;
  };
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  // Builds a Want from the defaults, changed only by `edit`, so each case states just what
  // differs.
  auto w = [](auto edit) {
    Want want;
    edit(want);
    return want;
  };
  const Case cases[] = {
      {{}, Want{}},
      {{"-policy", "/p"}, w([](Want& x) { x.policy = "/p"; })},
      {{"--policy", "/p"}, w([](Want& x) { x.policy = "/p"; })},
      {{"-policy=/p"}, w([](Want& x) { x.policy = "/p"; })},
      {{"--policy=/a=b"}, w([](Want& x) { x.policy = "/a=b"; })},
      {{"--policy="}, w([](Want& x) { x.policy = ""; })},
      // The next argument is the value even when it looks like an option.
      {{"-policy", "-state-dir", "/s"}, w([](Want& x) {
         // "-state-dir" is taken as the value of -policy, so "/s" is the first argument that is
         // not an option and parsing stops there.
         x.policy = "-state-dir";
         x.rest = {"/s"};
       })},
      {{"-policy", "/a", "--policy", "/b"}, w([](Want& x) { x.policy = "/b"; })},
      {{"-no-startup-jitter"}, w([](Want& x) { x.no_jitter = true; })},
      {{"--no-startup-jitter=true"}, w([](Want& x) { x.no_jitter = true; })},
      {{"--no-startup-jitter", "--no-startup-jitter=false"}, Want{}},
      {{"-no-startup-jitter=1"}, w([](Want& x) { x.no_jitter = true; })},
      {{"-no-startup-jitter=T"}, w([](Want& x) { x.no_jitter = true; })},
      {{"-no-startup-jitter=TRUE"}, w([](Want& x) { x.no_jitter = true; })},
      {{"-no-startup-jitter=t", "-no-startup-jitter=FALSE"}, Want{}},
      {{"-no-startup-jitter=True", "-no-startup-jitter=0"}, Want{}},
      {{"-no-startup-jitter=true", "-no-startup-jitter=f"}, Want{}},
      // A bool never takes the next argument.
      {{"-no-startup-jitter", "false"}, w([](Want& x) {
         x.no_jitter = true;
         x.rest = {"false"};
       })},
      {{"--report-interval", "90s"}, w([](Want& x) { x.interval = absl::Seconds(90); })},
      {{"-report-interval=1h30m"}, w([](Want& x) { x.interval = absl::Minutes(90); })},
      {{"-report-interval=1.5s"}, w([](Want& x) { x.interval = absl::Milliseconds(1500); })},
      {{"-count=-7"}, w([](Want& x) { x.count = -7; })},
      {{"-count", "+12"}, w([](Want& x) { x.count = 12; })},
      {{"--", "-policy", "/p"}, w([](Want& x) {
         x.rest = {"-policy", "/p"};
       })},
      {{"-count=1", "--", "--"}, w([](Want& x) {
         // The first "--" ends parsing and is consumed; the second is kept as an ordinary
         // argument.
         x.count = 1;
         x.rest = {"--"};
       })},
      {{"stray", "--policy", "/p"}, w([](Want& x) {
         x.rest = {"stray", "--policy", "/p"};
       })},
      {{"-", "-policy=/p"}, w([](Want& x) {
         // A lone "-" is not an option, so parsing stops before it.
         x.rest = {"-", "-policy=/p"};
       })},
      {{"", "-policy=/p"}, w([](Want& x) {
         // An empty argument is not an option either.
         x.rest = {"", "-policy=/p"};
       })},
      {{"-state-dir=/s", "check", "-nosuch"}, w([](Want& x) {
         x.state_dir = "/s";
         // Parsing stops at the subcommand word "check", so "-nosuch" is left for that subcommand
         // instead of being rejected here.
         x.rest = {"check", "-nosuch"};
       })},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    RunFlags f;
    Parsed parsed = f.fs.Parse(c.args);
    ASSERT_TRUE(parsed.ok()) << label << ": " << f.Output();
    EXPECT_EQ(*f.policy, c.want.policy) << label;
    EXPECT_EQ(*f.state_dir, c.want.state_dir) << label;
    EXPECT_EQ(*f.interval, c.want.interval) << label;
    EXPECT_EQ(*f.no_jitter, c.want.no_jitter) << label;
    EXPECT_EQ(*f.count, c.want.count) << label;
    EXPECT_EQ(std::vector<std::string>(f.fs.Args().begin(), f.fs.Args().end()), c.want.rest)
        << label;
    // Messages are written only on errors or help.
    EXPECT_EQ(f.Output(), "") << label << ": success writes nothing";
  }
}

// Each case must end parsing with the given status. The output is the message line, if any,
// followed by the full help.
TEST(Flags, ErrorsAndHelpEndWithAStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the help; empty for help alone
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-policy=/p", "-h", "-nosuch"}, 0, ""},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, 2, "flag provided but not defined: -nosuch"},
      {{"-Policy", "/p"}, 2, "flag provided but not defined: -Policy"},
      {{"-policy"}, 2, "flag needs an argument: -policy"},
      {{"-policy=/p", "--report-interval"}, 2, "flag needs an argument: -report-interval"},
      {{"-report-interval", "x"}, 2, "invalid value \"x\" for flag -report-interval: parse error"},
      {{"-report-interval=15"}, 2, "invalid value \"15\" for flag -report-interval: parse error"},
      {{"-report-interval="}, 2, "invalid value \"\" for flag -report-interval: parse error"},
      {{"-report-interval=0s"},
       2,
       "invalid value \"0s\" for flag -report-interval: must be positive"},
      {{"-report-interval=-5m"},
       2,
       "invalid value \"-5m\" for flag -report-interval: must be positive"},
      {{"-count=12x"}, 2, "invalid value \"12x\" for flag -count: parse error"},
      {{"-count=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-no-startup-jitter=yes"},
       2,
       "invalid boolean value \"yes\" for -no-startup-jitter: parse error"},
      {{"-no-startup-jitter="},
       2,
       "invalid boolean value \"\" for -no-startup-jitter: parse error"},
      {{"---policy=/p"}, 2, "bad flag syntax: ---policy=/p"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-report-interval=\x01\n"},
       2,
       "invalid value \"\\x01\\n\" for flag -report-interval: parse error"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    RunFlags f;
    Parsed parsed = f.fs.Parse(c.args);
    EXPECT_FALSE(parsed.ok()) << label;
    EXPECT_EQ(parsed.exit_status(), c.status) << label;
    // Help alone writes no message line.
    std::string want = c.message.empty() ? kRunHelp : c.message + "\n" + kRunHelp;
    EXPECT_EQ(f.Output(), want) << label;
  }
}

// Shows two things. A command that defines "help" itself receives it as an ordinary bool. A usage
// function replaces the option listing for help and for errors.
TEST(Flags, DefinedHelpOptionAndCustomUsage) {
  int out = ::memfd_create("flags", 0);
  FlagSet fs("morlend-agent", out);
  bool* help = fs.Bool("help", false, "a command may define its own help option");
  int usage_calls = 0;
  fs.SetUsage([&] { ++usage_calls; });
  // "--help" is now a defined option, so it only sets *help; parsing goes on and stops at "run".
  EXPECT_TRUE(fs.Parse(std::vector<std::string>{"--help", "run"}).ok());
  EXPECT_TRUE(*help);
  EXPECT_EQ(usage_calls, 0);

  // "-h" is still undefined here, so it requests help; the same set can be parsed again.
  Parsed p = fs.Parse(std::vector<std::string>{"-h"});
  EXPECT_EQ(p.exit_status(), 0);
  p = fs.Parse(std::vector<std::string>{"-x"});
  EXPECT_EQ(p.exit_status(), 2);
  EXPECT_EQ(usage_calls, 2) << "the custom usage replaces the option listing";
  // The custom usage writes nothing, so only the error line reaches the output.
  EXPECT_EQ(readAll(out), "flag provided but not defined: -x\n");
  ::close(out);
}

TEST(Flags, ParseBoolForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(f);
    ASSERT_TRUE(r.has_value()) << f;
    EXPECT_FALSE(*r) << f;
  }
  // Only the exact spellings are accepted: mixed case such as "tRUE" is rejected and whitespace is
  // not trimmed.
  for (const char* bad : {"", "yes", "no", "tRUE", "2", " true", "true "}) {
    EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morlend::base::flags
