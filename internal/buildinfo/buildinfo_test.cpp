#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace morlend::buildinfo {
namespace {

// True when `s` is non-empty and every character is in `allowed`.
bool allOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Three dot-separated decimal numbers.
bool isVersion(std::string_view s) {
  int parts = 0;
  for (size_t start = 0;; ++parts) {
    size_t dot = s.find('.', start);
    if (!allOf(s.substr(start, dot - start), "0123456789")) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 2;
}

std::string sourceDir() {
  const char* dir = std::getenv("MORLEND_SOURCE_DIR");
  return dir ? dir : "";
}

// Runs a shell command; its stdout and whether it exited with status 0.
std::optional<std::string> shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(BuildInfo, VersionIsTheProjectVersion) {
  std::ifstream in(sourceDir() + "/CMakeLists.txt");
  ASSERT_TRUE(in) << "MORLEND_SOURCE_DIR must name the source tree";
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string marker = "project(morlend-agent VERSION ";
  size_t at = s.find(marker);
  ASSERT_NE(at, std::string::npos);
  at += marker.size();
  EXPECT_EQ(Version, s.substr(at, s.find_first_not_of("0123456789.", at) - at));
  EXPECT_TRUE(isVersion(Version)) << Version;
}

TEST(BuildInfo, StringAndUserAgent) {
  EXPECT_EQ(String(), std::string(Version) + " (" + std::string(Commit) + ")");
  EXPECT_EQ(UserAgent(), "morlend-agent/" + std::string(Version));
}

TEST(BuildInfo, RevisionFromMetadata) {
  const std::string full = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  const Setting with_revision[] = {
      {"build.compiler", "GNU 12"}, {"vcs", "git"}, {"vcs.revision", full}};
  const Setting short_revision[] = {{"vcs.revision", "0a1b2c"}};
  const Setting seven[] = {{"vcs.revision", "abcdef1"}};
  // The first qualifying setting wins; a short one before it is skipped.
  const Setting short_then_long[] = {{"vcs.revision", "abc"}, {"vcs.revision", full}};
  const Setting near_miss_keys[] = {
      {"VCS.revision", full}, {"vcs.revision ", full}, {"vcs.rev", full}};
  struct Case {
    const char* name;
    std::string_view commit;
    std::optional<std::span<const Setting>> settings;
    std::string want;
  };
  const Case cases[] = {
      {"40-char revision", "unknown", with_revision, "0a1b2c3"},
      {"6-char revision", "unknown", short_revision, "unknown"},
      {"exactly 7", "unknown", seven, "abcdef1"},
      {"short then long", "unknown", short_then_long, "0a1b2c3"},
      {"keys must match exactly", "unknown", near_miss_keys, "unknown"},
      {"no metadata", "unknown", std::nullopt, "unknown"},
      {"empty metadata", "unknown", std::span<const Setting>(), "unknown"},
      {"commit set wins", "9f8e7d6", with_revision, "9f8e7d6"},
      {"commit set, no metadata", "9f8e7d6", std::nullopt, "9f8e7d6"},
      {"only exactly unknown falls back", "Unknown", with_revision, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RevisionFrom(c.commit, c.settings), c.want) << c.name;
  }
}

TEST(BuildInfo, RevisionUsesTheEmbeddedRecord) {
  EXPECT_EQ(Revision(), RevisionFrom(Commit, BuildSettings()));
  // String() never consults the metadata.
  EXPECT_TRUE(String().ends_with("(" + std::string(Commit) + ")"));
}

// The record names the revision of the checkout this binary was built from:
// 40 lower-case hex digits, and HEAD or one of its ancestors (other commits
// may have landed since the build).
TEST(BuildInfo, EmbeddedRevisionMatchesTheCheckout) {
  auto head = shell("git -C '" + sourceDir() + "' rev-parse --verify HEAD 2>/dev/null");
  auto settings = BuildSettings();
  ASSERT_TRUE(settings.has_value());
  std::vector<std::string> revisions;
  for (const Setting& s : *settings) {
    if (s.key == "vcs.revision") revisions.emplace_back(s.value);
  }
  if (!head) {
    EXPECT_TRUE(revisions.empty()) << "no git checkout, yet the record names a revision";
    return;
  }
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].size(), 40u);
  EXPECT_TRUE(allOf(revisions[0], "0123456789abcdef")) << revisions[0];
  EXPECT_TRUE(
      shell("git -C '" + sourceDir() + "' merge-base --is-ancestor " + revisions[0] + " HEAD"))
      << revisions[0] << " is not in the history of HEAD";
  if (Commit == "unknown") {
    EXPECT_EQ(Revision(), revisions[0].substr(0, 7));
  }
}

}  // namespace
}  // namespace morlend::buildinfo
