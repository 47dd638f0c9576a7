/*
 * Tests os-release reading end to end. It covers DecodeOSReleaseValue's quoting and escape rules,
 * ParseOSRelease on files in a temporary directory (skipped lines, trimming, last key wins, error
 * texts and the line-length limit), and DistributionFromOSRelease's choice of family, codename and
 * support. It also checks its error for other systems, the String and JSON forms of Distribution,
 * and two recorded release files.
 */
#include "internal/collect/osrelease.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/collect/test_util.h"
#include "internal/json/record.h"

namespace morlend::collect {
namespace {

using testing::WriteFile;

// Each row follows one branch of the decoder: a literal with valid escapes decodes, back quotes
// keep the text raw, and anything else only loses its outer quote characters, so a bad escape
// keeps its backslash.
TEST(DecodeOSReleaseValue, QuotingAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\"Ubuntu\"", "Ubuntu"},
      {"'single quoted'", "single quoted"},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"\"tab\\there\"", "tab\there"},
      {"\"back\\\\slash\"", "back\\slash"},
      {"\"oct\\101\\x42\\u00e9\\U0001F600\"", "octAB\u00e9\U0001F600"},
      {"`raw \\n kept`", "raw \\n kept"},
      // An escape outside the list: quotes stripped, backslashes kept.
      {"\"bad \\q escape\"", "bad \\q escape"},
      {"\"bad \\400 octal\"", "bad \\400 octal"},
      {"\"lone surrogate \\ud800\"", "lone surrogate \\ud800"},
      // An unescaped quote inside is not one literal.
      {"\"a\"b\"", "a\"b"},
      {"\"unterminated", "unterminated"},
      {"\"\"", ""},
      {"\"", ""},
      {"'\"mixed\"'", "mixed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeOSReleaseValue(c.in), c.want) << c.in;
}

// The file mixes every skipped kind of line with trimming: spaces and CR around ID go, the
// single-quoted second NAME wins, an empty value and the empty key are kept, and a last line
// without a newline still counts.
TEST(ParseOSRelease, SkipsCommentsBlankAndMalformedLinesAndKeepsTheLastKey) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  WriteFile(dir + "/os-release",
            "# comment\n"
            "   # indented comment\n"
            "\n"
            "no equals sign here\n"
            "  ID = ubuntu  \r\n"
            "NAME=\"First\"\n"
            "NAME='Second'\n"
            "EMPTY=\n"
            "=novalue\n"
            "LAST=\"no newline at end\"");
  auto got = ParseOSRelease(dir + "/os-release");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::map<std::string, std::string> want = {{"ID", "ubuntu"},
                                             {"NAME", "Second"},
                                             {"EMPTY", ""},
                                             {"", "novalue"},
                                             {"LAST", "no newline at end"}};
  EXPECT_EQ(*got, want);
}

// The read error is wrapped after "collect: reading PATH:", and the wrapped cause still matches
// base::ErrNotExist.
TEST(ParseOSRelease, UnreadableFileAndOverlongLineAreErrors) {
  auto missing = ParseOSRelease("/nonexistent/os-release");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "collect: reading /nonexistent/os-release: open /nonexistent/os-release: no such "
            "file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // "X=" plus 65536 x makes a line two bytes over the limit, and the valid ID line before it does
  // not save the parse.
  WriteFile(dir + "/long", "ID=debian\nX=" + std::string(kMaxOSReleaseLine, 'x') + "\n");
  auto long_line = ParseOSRelease(dir + "/long");
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().Message(),
            "collect: reading " + dir + "/long: line longer than 65536 bytes");

  // Exactly at the limit is fine.
  WriteFile(dir + "/edge", "X=" + std::string(kMaxOSReleaseLine - 2, 'x'));
  // "X=" plus kMaxOSReleaseLine - 2 x is exactly 65536 bytes, with no newline.
  EXPECT_TRUE(ParseOSRelease(dir + "/edge").has_value());

  // Reading a directory fails; only the message prefix is checked.
  auto dir_itself = ParseOSRelease(dir);
  ASSERT_FALSE(dir_itself.has_value());
  EXPECT_EQ(dir_itself.error().Message().rfind("collect: reading " + dir + ": ", 0), 0u);
}

// Distribution fields run id, family, codename, version, pretty_name, supported. IDs and codenames
// are lower-cased, and supported is true only for a listed codename under a direct ubuntu or
// debian ID.
TEST(DistributionFromOSRelease, FamiliesCodenamesAndSupport) {
  struct Case {
    std::map<std::string, std::string> in;
    Distribution want;
  } cases[] = {
      {{{"ID", "Ubuntu"}, {"VERSION_CODENAME", "Noble"}, {"VERSION_ID", "24.04"}},
       {"ubuntu", "ubuntu", "noble", "24.04", "", true}},
      {{{"ID", "ubuntu"}, {"UBUNTU_CODENAME", "jammy"}},
       {"ubuntu", "ubuntu", "jammy", "", "", true}},
      {{{"ID", "ubuntu"}, {"VERSION_CODENAME", "focal"}},
       {"ubuntu", "ubuntu", "focal", "", "", false}},
      {{{"ID", "ubuntu"}, {"VERSION_CODENAME", "resolute"}},
       {"ubuntu", "ubuntu", "resolute", "", "", true}},
      {{{"ID", "debian"}, {"VERSION_CODENAME", "bookworm"}, {"PRETTY_NAME", "Debian 12"}},
       {"debian", "debian", "bookworm", "", "Debian 12", true}},
      {{{"ID", "debian"}, {"VERSION_CODENAME", "trixie"}},
       {"debian", "debian", "trixie", "", "", true}},
      {{{"ID", "debian"}, {"VERSION_CODENAME", "bullseye"}},
       {"debian", "debian", "bullseye", "", "", false}},
      // Derivatives are never supported, whatever their codename.
      {{{"ID", "linuxmint"}, {"ID_LIKE", "ubuntu debian"}, {"VERSION_CODENAME", "noble"}},
       {"linuxmint", "ubuntu", "noble", "", "", false}},
      {{{"ID", "pop"}, {"ID_LIKE", "  Debian\tUBUNTU "}}, {"pop", "ubuntu", "", "", "", false}},
      {{{"ID", "raspbian"}, {"ID_LIKE", "debian"}, {"VERSION_CODENAME", "bookworm"}},
       {"raspbian", "debian", "bookworm", "", "", false}},
      // "ubuntuish" is not the word ubuntu.
      {{{"ID", "x"}, {"ID_LIKE", "ubuntuish debian"}}, {"x", "debian", "", "", "", false}},
  };
  for (const auto& c : cases) {
    auto got = DistributionFromOSRelease(c.in);
    // The streamed message is built only when the expectation fails, that is, when an error is
    // present.
    EXPECT_FALSE(got.error.has_value()) << got.error->Message();
    EXPECT_EQ(got.dist, c.want) << c.want.id << " " << c.want.codename;
  }
}

// An unknown system still gets id and version, lower-cased in the message, and an empty family;
// ID_LIKE appears in the message as written.
TEST(DistributionFromOSRelease, OtherSystemsFailWithThePartlyFilledRecord) {
  auto fedora = DistributionFromOSRelease(
      {{"ID", "Fedora"}, {"PRETTY_NAME", "Fedora Linux 40"}, {"VERSION_ID", "40"}});
  ASSERT_TRUE(fedora.error.has_value());
  EXPECT_EQ(fedora.error->Message(),
            "collect: \"Fedora Linux 40\" is not an Ubuntu or Debian system (ID=\"fedora\" "
            "ID_LIKE=\"\")");
  EXPECT_EQ(fedora.dist.id, "fedora");
  EXPECT_EQ(fedora.dist.version, "40");
  EXPECT_EQ(fedora.dist.family, "");

  auto like = DistributionFromOSRelease({{"ID", "rocky"}, {"ID_LIKE", "RHEL centos fedora"}});
  ASSERT_TRUE(like.error.has_value());
  EXPECT_EQ(like.error->Message(),
            "collect: \"\" is not an Ubuntu or Debian system (ID=\"rocky\" ID_LIKE=\"RHEL centos "
            "fedora\")");

  // An empty map names no family and so fails too.
  auto empty = DistributionFromOSRelease({});
  ASSERT_TRUE(empty.error.has_value());
}

// String prefers the pretty name, and without it builds "id version (codename)". A default
// Distribution encodes every field, empty or false.
TEST(Distribution, StringAndJson) {
  Distribution d{"ubuntu", "ubuntu", "noble", "24.04", "", true};
  EXPECT_EQ(d.String(), "ubuntu 24.04 (noble)");
  d.pretty_name = "Ubuntu 24.04.1 LTS";
  EXPECT_EQ(d.String(), "Ubuntu 24.04.1 LTS");
  auto text = json::EncodeCompact(Distribution{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"id":"","family":"","codename":"","version":"","prettyName":"","supported":false})");
}

// Whole recorded files from both supported families give complete records with no error.
TEST(DistributionFromOSRelease, RecordedReleaseFiles) {
  auto deb = ParseOSRelease(testing::FixturePath("os-release-debian12"));
  ASSERT_TRUE(deb.has_value());
  auto d = DistributionFromOSRelease(*deb);
  EXPECT_FALSE(d.error.has_value());
  EXPECT_EQ(d.dist, (Distribution{"debian", "debian", "bookworm", "12",
                                  "Debian GNU/Linux 12 (bookworm)", true}));

  auto ub = ParseOSRelease(testing::FixturePath("os-release-ubuntu2404"));
  ASSERT_TRUE(ub.has_value());
  auto u = DistributionFromOSRelease(*ub);
  EXPECT_FALSE(u.error.has_value());
  EXPECT_EQ(u.dist,
            (Distribution{"ubuntu", "ubuntu", "noble", "24.04", "Ubuntu 24.04.1 LTS", true}));
}

}  // namespace
}  // namespace morlend::collect
