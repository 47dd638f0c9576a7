/*
 * Tests LoadState and Save on real files in temporary directories. They check the fields read, the
 * directory kept exactly as given, the distinct message for each kind of failure, and that a saved
 * record loads back.
 */
#include "internal/agent/identity/state.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/results.h"

namespace morlend::agent::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;
using testsupport::WriteBytes;

TEST(LoadState, ReadsTheRecordAndKeepsTheDirectoryAsGiven) {
  TempDir dir;
  WriteBytes(dir.File("agent.json"),
             R"({"serverUrl": "https://cp.example", "hostId": "h-1",
                 "enrolledAt": "2026-01-02T03:04:05.5+01:00", "extra": [1, 2]})");
  auto state = LoadState(dir.path());
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->server_url, "https://cp.example");
  EXPECT_EQ(state->host_id, "h-1");
  EXPECT_EQ(state->enrolled_at.RFC3339(), "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(state->Dir(), dir.path());
  EXPECT_EQ(state->Path("nonces.json"), dir.path() + "/nonces.json");

  // A relative directory stays relative.
  const std::string cwd = std::filesystem::current_path();
  // The working directory is changed so that "sub" resolves, and it is restored before any
  // assertion can end the test early.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory("sub");
  WriteBytes("sub/agent.json", R"({"serverUrl": "u", "hostId": "h"})");
  auto relative = LoadState("sub");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().Message();
  EXPECT_EQ(relative->Dir(), "sub");
  EXPECT_EQ(relative->Path("online-key"), "sub/online-key");
  // An omitted enrolledAt decodes to the zero timestamp.
  EXPECT_TRUE(relative->enrolled_at.IsZero());
}

TEST(LoadState, EachFailureHasItsOwnMessage) {
  TempDir dir;
  const std::string file = dir.File("agent.json");
  auto missing = LoadState(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "agent: this host is not enrolled; run `morlend enroll`: open " + file +
                ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // A directory in place of the file lets the open succeed and the read fail, which reaches the
  // second message.
  std::filesystem::create_directory(file);
  auto unreadable = LoadState(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(),
            "agent: reading enrolment state: read " + file + ": is a directory");
  std::filesystem::remove(file);

  struct Case {
    std::string content, message;
  };
  // "null" decodes to an empty record and counts as incomplete, while "[]" is not an object and is
  // unreadable.
  const std::vector<Case> cases = {
      {"{}", "agent: enrolment state is incomplete"},
      {R"({"serverUrl": "u"})", "agent: enrolment state is incomplete"},
      {R"({"hostId": "h"})", "agent: enrolment state is incomplete"},
      {R"({"serverUrl": "", "hostId": "h"})", "agent: enrolment state is incomplete"},
      {"null", "agent: enrolment state is incomplete"},
      {"", "agent: enrolment state is unreadable: "},
      {"{\"serverUrl\": ", "agent: enrolment state is unreadable: "},
      {"[]", "agent: enrolment state is unreadable: "},
      {R"({"serverUrl": 1, "hostId": "h"})", "agent: enrolment state is unreadable: "},
      {R"({"serverUrl": "u", "hostId": "h", "enrolledAt": "yesterday"})",
       "agent: enrolment state is unreadable: "},
  };
  for (const Case& c : cases) {
    WriteBytes(file, c.content);
    auto state = LoadState(dir.path());
    ASSERT_FALSE(state.has_value()) << c.content;
    // A message ending in a space is a prefix: the cause after it comes from the JSON layer and
    // must only be non-empty.
    if (c.message.back() == ' ') {
      EXPECT_THAT(state.error().Message(), StartsWith(c.message)) << c.content;
      EXPECT_GT(state.error().Message().size(), c.message.size()) << c.content;
    } else {
      EXPECT_EQ(state.error().Message(), c.message) << c.content;
    }
  }
  // Month 13 fails to decode, and the error must name the field.
  WriteBytes(file, R"({"serverUrl": "u", "hostId": "h", "enrolledAt": "2026-13-01T00:00:00Z"})");
  EXPECT_THAT(LoadState(dir.path()).error().Message(), HasSubstr("enrolledAt"));
}

TEST(State, SaveWritesWhatLoadReads) {
  TempDir dir;
  WriteBytes(dir.File("agent.json"), R"({"serverUrl": "u", "hostId": "h",
      "enrolledAt": "2026-01-02T03:04:05-07:00"})");
  auto state = LoadState(dir.path());
  ASSERT_TRUE(state.has_value());
  TempDir other;
  ASSERT_TRUE(state->Save(other.File("agent.json")).has_value());
  auto again = LoadState(other.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->host_id, "h");
  // The timestamp, offset included, must survive the save and the second load.
  EXPECT_EQ(again->enrolled_at, state->enrolled_at);
}

}  // namespace
}  // namespace morlend::agent::identity
