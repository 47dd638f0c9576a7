/*
 * Exercises the policy module from the outside: the built-in and closed policies, the Allow and
 * RebootMode name tables, Parse on valid text and on text that must fail with an exact message,
 * and LoadFrom on real files in a per-test temporary directory. Failure cases go through
 * parseError, which on any error also runs expectClosed, so each message case also checks that a
 * failed parse falls back to the closed policy rather than the default. The LoadFrom tests
 * separate the one failure that keeps the defaults, an absent file reported as ErrNoPolicyFile,
 * from unreadable, oversized, invalid or non-regular files, which yield the closed policy. Two
 * tests run their check in a child process through EXPECT_EXIT, one to bound a possibly blocking
 * open with alarm and one to drop root privileges.
 */
#include "internal/policy/policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testsupport/testsupport.h"

namespace morlend::policy {
namespace {

namespace fs = std::filesystem;

// The values Default() has, and that Parse yields for a file that sets nothing; the empty window
// string is what makes window().Always() true.
void expectDefaults(const Policy& p) {
  EXPECT_EQ(p.updates.allow, Allow::kSecurity);
  EXPECT_TRUE(p.updates.auto_apply);
  EXPECT_EQ(p.updates.window, "");
  EXPECT_EQ(p.updates.timezone, "UTC");
  EXPECT_EQ(p.updates.reboot, RebootMode::kNever);
  EXPECT_TRUE(p.services.restartable.empty());
  EXPECT_TRUE(p.services.watched.empty());
  EXPECT_FALSE(p.containers.report);
  EXPECT_EQ(p.limits.max_job_age_seconds, 900);
  EXPECT_TRUE(p.window().Always());
}

// The closed policy permits no updates, applies nothing and restarts no service, while the job age
// limit and the always-open window match the defaults; its Source text is fixed rather than a
// path.
void expectClosed(const Policy& p) {
  EXPECT_EQ(p.Source(), "closed (policy could not be loaded)");
  EXPECT_EQ(p.updates.allow, Allow::kNone);
  EXPECT_FALSE(p.updates.auto_apply);
  EXPECT_EQ(p.updates.reboot, RebootMode::kNever);
  EXPECT_TRUE(p.services.restartable.empty());
  EXPECT_EQ(p.limits.max_job_age_seconds, 900);
  EXPECT_TRUE(p.window().Always());
}

// Returns "<no error>" on success, so an expected failure that parses shows up as a readable
// string mismatch; on every error the returned policy is also checked against the closed one.
std::string parseError(std::string_view text) {
  Loaded l = Parse(text);
  if (!l.error) return "<no error>";
  expectClosed(l.policy);
  return l.error->Message();
}

// Default and Closed are told apart by their Source text as well as by their fields.
TEST(Policy, BuiltIn) {
  Policy d = Default();
  expectDefaults(d);
  EXPECT_EQ(d.Source(), "built-in default");
  expectClosed(Closed());
}

// Each Allow value must round-trip through its name. Names are matched exactly, with no case
// folding or trimming, so "All" and " none" are refused. Min returns the more restrictive value,
// ordering none below security below all.
TEST(Allow, NamesAndOrder) {
  for (Allow a : {Allow::kNone, Allow::kSecurity, Allow::kAll}) {
    EXPECT_EQ(ParseAllow(ToString(a)), a) << ToString(a);
  }
  EXPECT_EQ(ToString(Allow::kSecurity), "security");
  for (const char* bad : {"All", "", " none", "everything"}) {
    EXPECT_FALSE(ParseAllow(bad).has_value()) << bad;
  }
  EXPECT_EQ(Min(Allow::kAll, Allow::kSecurity), Allow::kSecurity);
  EXPECT_EQ(Min(Allow::kNone, Allow::kAll), Allow::kNone);
  EXPECT_EQ(ParseRebootMode("window"), RebootMode::kWindow);
  EXPECT_EQ(ToString(RebootMode::kNever), "never");
  EXPECT_FALSE(ParseRebootMode("Never").has_value());
}

TEST(Parse, ValidFiles) {
  // An empty file or one with only comments parses without error and keeps every default; it does
  // not count as a failure.
  for (std::string_view empty : {"", "# only a comment\n\n# and another\n"}) {
    Loaded l = Parse(empty);
    EXPECT_FALSE(l.error.has_value());
    expectDefaults(l.policy);
  }

  Loaded full = Parse(R"(
[updates]
allow = "all"
auto_apply = false
window = "Sat,Sun 02:00-04:00"
timezone = "Europe/Berlin"
reboot = "window"

[services]
restartable = ["nginx.service", "app-*.service"]
watched = ["ssh.service"]

[containers]
report = true

[limits]
max_job_age_seconds = 60
)");
  ASSERT_FALSE(full.error.has_value()) << full.error->Message();
  const Policy& p = full.policy;
  EXPECT_EQ(p.updates.allow, Allow::kAll);
  EXPECT_FALSE(p.updates.auto_apply);
  EXPECT_EQ(p.updates.reboot, RebootMode::kWindow);
  // String() returns the window text as written, and the window carries the zone named by
  // updates.timezone.
  EXPECT_EQ(p.window().String(), "Sat,Sun 02:00-04:00");
  EXPECT_EQ(p.window().zone().name(), "Europe/Berlin");
  // Lists keep their order, and glob patterns are stored as written.
  EXPECT_EQ(p.services.restartable, (std::vector<std::string>{"nginx.service", "app-*.service"}));
  EXPECT_EQ(p.services.watched, std::vector<std::string>{"ssh.service"});
  EXPECT_TRUE(p.containers.report);
  EXPECT_EQ(p.limits.max_job_age_seconds, 60);

  // Keys that differ only in letter case map to the field.
  Loaded folded = Parse("[Updates]\nAllow = \"none\"\n[LIMITS]\nMAX_JOB_AGE_SECONDS = 5\n");
  ASSERT_FALSE(folded.error.has_value()) << folded.error->Message();
  EXPECT_EQ(folded.policy.updates.allow, Allow::kNone);
  EXPECT_EQ(folded.policy.limits.max_job_age_seconds, 5);

  // Dotted keys and inline tables reach the same fields; an empty list
  // replaces the default; an empty zone becomes UTC.
  Loaded dotted = Parse(
      "updates.timezone = \"\"\nservices = { restartable = [] }\nlimits.max_job_age_seconds = 1\n");
  ASSERT_FALSE(dotted.error.has_value()) << dotted.error->Message();
  EXPECT_EQ(dotted.policy.updates.timezone, "UTC");
  EXPECT_EQ(dotted.policy.limits.max_job_age_seconds, 1);

  // "00:00-00:00" is the one equal start and end that ParseWindow accepts: its length of 0 is
  // wrapped to 1440 minutes, a window open all day, and being non-empty it satisfies reboot =
  // "window".
  Loaded window = Parse("[updates]\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n");
  EXPECT_FALSE(window.error.has_value());

  // "Local" selects absl::LocalTimeZone(), and day names are accepted in lower case.
  Loaded local = Parse("[updates]\ntimezone = \"Local\"\nwindow = \"mon 01:00-02:00\"\n");
  ASSERT_FALSE(local.error.has_value());
  EXPECT_EQ(local.policy.window().zone(), absl::LocalTimeZone());
}

// Each case pins the whole message. Value checks produce bare messages, while the TOML reader's
// errors carry "toml: line L". Unknown keys list each enclosing table as well as the key, so
// "[updates.extra]" with k yields both updates.extra and updates.extra.k, and an array of tables
// is named once however many entries it has.
TEST(Parse, Messages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[updates]\nallow = \"Security\"\n",
       R"(updates.allow: "Security" is not one of none, security, all)"},
      {"[updates]\nreboot = \"always\"\n",
       R"(updates.reboot: "always" is not one of never, window)"},
      {"[updates]\nreboot = \"window\"\n",
       "updates.reboot = \"window\" requires updates.window to be set; an empty window is always "
       "open, which would permit a reboot at any time"},
      {"[updates]\nreboot = \"window\"\nwindow = \"   \"\n",
       "updates.reboot = \"window\" requires updates.window to be set; an empty window is always "
       "open, which would permit a reboot at any time"},
      {"[updates]\ntimezone = \"Mars/Base\"\n", "updates.timezone: unknown time zone Mars/Base"},
      {"[updates]\ntimezone = \"/etc/localtime\"\n",
       "updates.timezone: unknown time zone /etc/localtime"},
      {"[updates]\ntimezone = \"file:/etc/localtime\"\n",
       "updates.timezone: unknown time zone file:/etc/localtime"},
      // Two spellings of one table or key: which one was meant is unknowable.
      {"[updates]\nreboot = \"never\"\n[UPDATES]\nallow = \"none\"\n",
       "toml: line 3: updates and UPDATES name the same table"},
      {"[UPDATES]\nx = 1\n[updates]\ny = 2\n",
       "toml: line 3: UPDATES and updates name the same table"},
      {"[updates]\nALLOW = \"none\"\nallow = \"all\"\nAllow = \"none\"\n",
       "toml: line 3: updates.ALLOW and updates.allow name the same key"},
      {"limits.max_job_age_seconds = 10\nLimits.max_job_age_seconds = 20\n",
       "toml: line 2: limits and Limits name the same table"},
      {"[limits]\nmax_job_age_seconds = 10\nMax_Job_Age_Seconds = \"x\"\n",
       "toml: line 3: limits.max_job_age_seconds and limits.Max_Job_Age_Seconds name the same key"},
      {"[updates]\nwindow = \"25:00-01:00\"\n",
       R"(updates.window: "25:00" has an hour outside 00-23)"},
      {"[limits]\nmax_job_age_seconds = 0\n", "limits.max_job_age_seconds: 0 must be positive"},
      {"[limits]\nmax_job_age_seconds = -5\n", "limits.max_job_age_seconds: -5 must be positive"},
      {"[services]\nrestartable = [\"nginx.service\", \"[\"]\n",
       R"(services.restartable: "[" is not a valid pattern: syntax error in pattern)"},
      {"[services]\nrestartable = [\"a*\"]\nwatched = [\"x\\\\\"]\n",
       R"(services.watched: "x\\" is not a valid pattern: syntax error in pattern)"},
      // Checks run in order and stop at the first failure.
      {"[updates]\nallow = \"x\"\nreboot = \"y\"\n",
       R"(updates.allow: "x" is not one of none, security, all)"},
      // Unknown keys, in document order, quoted where needed.
      {"[updates]\nalow = \"all\"\n[misc]\nx = 1\n", "unknown key(s): updates.alow, misc, misc.x"},
      {"window = \"sat 01:00-02:00\"\nsource = \"me\"\n[updates]\nallow = \"all\"\n",
       "unknown key(s): window, source"},
      {"[updates]\n\"a b\" = 1\n\"\" = 2\n\"ü\" = 3\n",
       R"(unknown key(s): updates."a b", updates."", updates."ü")"},
      {"[updates.extra]\nk = 1\n[[jobs]]\nid = 1\n[[jobs]]\nid = 2\n",
       "unknown key(s): updates.extra, updates.extra.k, jobs, jobs.id"},
      {"limits.max_job_age_seconds = 10\nlimits.burst.size = 3\n",
       "unknown key(s): limits.burst, limits.burst.size"},
      // Unknown keys are reported even when the values would not validate.
      {"[updates]\nallow = \"x\"\nextra = 1\n", "unknown key(s): updates.extra"},
  };
  // Streaming the input means a failing case shows which text produced the wrong message.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(parseError(text), message) << text;
  }
}

// Matched by substring, since messages from the TOML library carry a column and a description
// whose wording is not pinned here.
TEST(Parse, ReaderErrors) {
  struct Case {
    std::string text;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"[containers]\nreport = \"yes\"\n",
       "line 2: containers.report: expected boolean, found string"},
      {"[limits]\nmax_job_age_seconds = 1.5\n",
       "limits.max_job_age_seconds: expected integer, found float"},
      {"[services]\nrestartable = \"nginx.service\"\n",
       "services.restartable: expected array of strings, found string"},
      {"[services]\nrestartable = [\"a\", 1]\n",
       "services.restartable: expected array of strings, found array"},
      {"updates = 3\n", "updates: expected table, found integer"},
      {"[[updates]]\nallow = \"all\"\n", "updates: expected table, found array"},
      {"[updates\nallow = 1\n", "toml: line 1"},
      {"allow = \n", "toml: line 1"},
      {"[updates]\nallow = \"a\"\nallow = \"b\"\n", "toml: line 3"},
      {std::string("\x00\xff\xfe garbage\x01", 12), "toml: line 1"},
      {std::string(100000, '['), "toml: line 1"},
      // Inputs that once reached assertions or undefined behaviour inside
      // the TOML reader.
      {"[[[", "toml: line 1"},
      {"[[ [", "toml: line 1"},
      {"[uph\xef\xbb\xb7upha\"ndowi)n\"apap", "toml: line 1"},
      {"[a \xc2\xa1]", "toml: line 1"},
      {"a \xe3\x80\x81 = 1", "toml: line 1"},
  };
  // Key paths too deep for the reader's recursive tree walk are refused
  // before it runs; legitimate depths pass through to the usual checks.
  std::string dotted, header = "[", inline_tables = "x = ";
  // 200000 repetitions of "a." give a dotted key of 200001 levels, far past kMaxTomlKeyDepth of
  // 128; the header case reaches the same depth inside brackets, and 100 inline tables of "{ a.b =
  // " nest 200 levels.
  for (int i = 0; i < 200000; ++i) dotted += "a.";
  for (int i = 0; i < 200000; ++i) header += "a.";
  for (int i = 0; i < 100; ++i) inline_tables += "{ a.b = ";
  const std::string deep = "keys nested more than 128 levels deep";
  EXPECT_EQ(parseError(dotted + "b = 1\n"), "toml: line 1: " + deep);
  EXPECT_EQ(parseError("# note\n" + header + "b]\n"), "toml: line 2: " + deep);
  EXPECT_EQ(parseError(inline_tables + "1"), "toml: line 1: " + deep);
  // The same deep dotted text inside a multi-line string is not a key path and must not trip the
  // depth limit; the later table and dotted key are only four levels deep, so parsing reaches the
  // unknown-key check, which names s and each prefix of the 100-letter table path.
  EXPECT_EQ(
      parseError("s = \"\"\"\n" + dotted + "\"\"\"\n[" + std::string(100, 'a') + ".b]\nc.d = 1\n"),
      "unknown key(s): s, " + std::string(100, 'a') + ", " + std::string(100, 'a') + ".b, " +
          std::string(100, 'a') + ".b.c, " + std::string(100, 'a') + ".b.c.d");
  for (const Case& c : cases) {
    std::string message = parseError(c.text);
    EXPECT_NE(message.find(c.contains), std::string::npos)
        << c.text.substr(0, 60) << " -> " << message;
  }
  // A type error wins over unknown keys.
  EXPECT_EQ(parseError("[containers]\nreport = 1\nextra = 2\n"),
            "toml: line 2: containers.report: expected boolean, found integer");
}

// "app.service" fails "app-*.service" because the hyphen is literal; the default's empty
// restartable list matches no unit.
TEST(Policy, RestartableAllows) {
  Loaded l = Parse("[services]\nrestartable = [\"app-*.service\", \"nginx.service\"]\n");
  ASSERT_FALSE(l.error.has_value());
  EXPECT_TRUE(l.policy.RestartableAllows("app-web.service"));
  EXPECT_TRUE(l.policy.RestartableAllows("nginx.service"));
  EXPECT_FALSE(l.policy.RestartableAllows("app.service"));
  EXPECT_FALSE(Default().RestartableAllows("nginx.service"));
}

// Each test gets a fresh temporary directory. dir_ is declared after tmp_, so tmp_ is constructed
// first and its path is ready when dir_ is initialised. Write opens in binary mode so bytes such
// as NUL reach the file unchanged, and the temporary stream is closed at the end of its statement,
// before the path is returned for reading.
class LoadFromTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// An absent file is the only failure that keeps the defaults: the error is ErrNoPolicyFile and
// Source marks the path as absent.
TEST_F(LoadFromTest, Absent) {
  std::string path = dir_ + "/policy.toml";
  Loaded l = LoadFrom(path);
  ASSERT_TRUE(l.error.has_value());
  EXPECT_TRUE(base::Is(*l.error, ErrNoPolicyFile));
  EXPECT_EQ(l.error->Message(), "policy: no policy file at " + path);
  expectDefaults(l.policy);
  EXPECT_EQ(l.policy.Source(), path + " (absent)");
}

// Source is the path that was read, and an empty file loads without error.
TEST_F(LoadFromTest, Valid) {
  std::string path = Write("p.toml", "[updates]\nallow = \"all\"\n");
  Loaded l = LoadFrom(path);
  ASSERT_FALSE(l.error.has_value()) << l.error->Message();
  EXPECT_EQ(l.policy.Source(), path);
  EXPECT_EQ(l.policy.updates.allow, Allow::kAll);
  Loaded empty = LoadFrom(Write("empty.toml", ""));
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.policy.Source(), dir_ + "/empty.toml");
}

TEST_F(LoadFromTest, Unusable) {
  // Parse errors are wrapped as "policy: parsing PATH: " and yield the closed policy, not the
  // default. Comparing rfind(prefix, 0) with 0 below checks only that a message starts with the
  // prefix.
  std::string path = Write("bad.toml", "[updates]\nallow = \"Security\"\n");
  Loaded invalid = LoadFrom(path);
  ASSERT_TRUE(invalid.error.has_value());
  EXPECT_FALSE(base::Is(*invalid.error, ErrNoPolicyFile));
  EXPECT_EQ(invalid.error->Message(), "policy: parsing " + path +
                                          ": updates.allow: \"Security\" is not one of none, "
                                          "security, all");
  expectClosed(invalid.policy);

  // A directory at the path fails while reading, under the "policy: reading PATH: " prefix.
  Loaded dir = LoadFrom(dir_);
  ASSERT_TRUE(dir.error.has_value());
  EXPECT_EQ(dir.error->Message().rfind("policy: reading " + dir_ + ": ", 0), 0u)
      << dir.error->Message();
  EXPECT_FALSE(base::Is(*dir.error, ErrNoPolicyFile));
  expectClosed(dir.policy);

  // A path through a regular file is not "missing": it is unusable.
  Loaded notdir = LoadFrom(path + "/policy.toml");
  ASSERT_TRUE(notdir.error.has_value());
  EXPECT_FALSE(base::Is(*notdir.error, ErrNoPolicyFile));
  expectClosed(notdir.policy);

  // A symbolic link to nothing is not "no file": the owner put something
  // there, and the default would allow more than the closed policy.
  const std::string link = dir_ + "/link.toml";
  // The message names the link's target after the open error.
  ASSERT_EQ(symlink((dir_ + "/nowhere.toml").c_str(), link.c_str()), 0);
  Loaded dangling = LoadFrom(link);
  ASSERT_TRUE(dangling.error.has_value());
  EXPECT_FALSE(base::Is(*dangling.error, ErrNoPolicyFile));
  EXPECT_EQ(dangling.error->Message(), "policy: reading " + link + ": open " + link +
                                           ": no such file or directory (a symbolic link to " +
                                           dir_ + "/nowhere.toml)");
  expectClosed(dangling.policy);
  // Through a link to a file that is there, the file counts.
  const std::string good = dir_ + "/good-link.toml";
  // The file behind the link is parsed, and the message names the link path, not the target.
  ASSERT_EQ(symlink(path.c_str(), good.c_str()), 0);
  Loaded linked = LoadFrom(good);
  ASSERT_TRUE(linked.error.has_value());
  EXPECT_EQ(linked.error->Message().rfind("policy: parsing " + good + ": updates.allow: ", 0), 0u);

  // Tens of MiB are refused before parsing.
  std::string huge = Write("huge.toml", "# " + std::string(size_t{20} << 20, 'x') + "\n");
  Loaded big = LoadFrom(huge);
  ASSERT_TRUE(big.error.has_value());
  EXPECT_EQ(big.error->Message().rfind("policy: reading " + huge + ": ", 0), 0u);
  expectClosed(big.policy);

  // The literal is split after "\x7f" because the hex escape would otherwise also consume the E
  // and F; the length of 9 keeps the two trailing NUL bytes.
  Loaded garbage = LoadFrom(Write("garbage.toml", std::string("\x7f"
                                                              "ELF\x02\x01\x01\0\0",
                                                              9)));
  ASSERT_TRUE(garbage.error.has_value());
  EXPECT_EQ(garbage.error->Message().rfind("policy: parsing ", 0), 0u);
  expectClosed(garbage.policy);

  // 5000 unknown keys are reported in document order; only the start of the long list is compared.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "k" + std::to_string(i) + " = 1\n";
  Loaded unknown = LoadFrom(Write("unknown.toml", many));
  ASSERT_TRUE(unknown.error.has_value());
  EXPECT_EQ(unknown.error->Message().rfind(
                "policy: parsing " + dir_ + "/unknown.toml: unknown key(s): k0, k1, k2, ", 0),
            0u);
  expectClosed(unknown.policy);
}

// A FIFO (or any file that is not regular) at the path is refused at once:
// opening it for reading would wait for a writer for ever.
TEST_F(LoadFromTest, NotARegularFile) {
  const std::string path = dir_ + "/policy.toml";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // EXPECT_EXIT runs the block in a child, so alarm kills only the child if LoadFrom blocks on the
  // FIFO, and the test fails on the signal rather than hanging. std::_Exit ends the child without
  // destructors or exit handlers, with its status carrying the result.
  EXPECT_EXIT(
      {
        alarm(10);  // a loader that blocks fails here instead of hanging
        Loaded l = LoadFrom(path);
        bool ok = l.error &&
                  l.error->Message() ==
                      "policy: reading " + path + ": read " + path + ": not a regular file" &&
                  l.policy.updates.allow == Allow::kNone;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Root reads any file, so the permission case runs as another user in a
// child process.
TEST_F(LoadFromTest, Unreadable) {
  // The file is made 0600 and the directory 0755 so that another user can reach the file but not
  // read it. As root, the child sets all three user ids to 65534, so it cannot regain root and the
  // open fails with permission denied; status 3 marks a failed drop.
  std::string path = Write("secret.toml", "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
        Loaded l = LoadFrom(path);
        bool ok = l.error &&
                  l.error->Message() ==
                      "policy: reading " + path + ": open " + path + ": permission denied" &&
                  l.policy.updates.allow == Allow::kNone;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morlend::policy
