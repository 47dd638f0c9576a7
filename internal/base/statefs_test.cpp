#include "internal/base/statefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/faultfs_test.h"
#include "internal/base/file.h"
#include "internal/testsupport/files.h"

namespace morlend::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Names;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The order of WriteFileAtomic's steps is what makes it atomic and durable,
// and what every crash point of its callers counts on; a step that fails
// leaves the target as it was (only a failed directory sync comes after
// the new content is in place), and no temporary file behind.
TEST(StateFs, WriteFileAtomicStepsAndTheirFailures) {
  struct Case {
    size_t step;
    std::string target_after;
  };
  for (const Case& c : std::vector<Case>{{1, "old"}, {2, "old"}, {3, "old"}, {4, "new"}}) {
    const TempDir dir;
    const std::string target = dir.File("state.json");
    WriteBytes(target, "old");
    FaultFs faults;
    faults.FailAt(c.step, ENOSPC);
    auto r = WriteFileAtomic(faults, target, "new", 0640);
    ASSERT_FALSE(r.has_value()) << c.step;
    EXPECT_THAT(r.error().Message(), HasSubstr("no space left on device")) << c.step;
    EXPECT_EQ(ReadBytes(target), c.target_after) << c.step;
    EXPECT_THAT(Names(dir.path()), ElementsAre("state.json")) << c.step;
    EXPECT_THAT(faults.Trace()[c.step - 1],
                StartsWith(std::vector<std::string>{"write-temp", "sync-file", "rename",
                                                    "sync-dir"}[c.step - 1]))
        << c.step;
  }
  const TempDir dir;
  FaultFs faults;
  ASSERT_TRUE(WriteFileAtomic(faults, dir.File("f"), "x", 0604).has_value());
  ASSERT_EQ(faults.Steps(), 4u);
  EXPECT_THAT(faults.Trace()[2], HasSubstr(" " + dir.File("f")));
  EXPECT_EQ(faults.Trace()[3], "sync-dir " + dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// What a power cut during a replacement leaves, for each number of the
// unsynced operations it keeps: never a target that is neither the old
// content nor the new, and a temporary file only where the agent's start
// removes it.
TEST(FaultFs, PowerCutDuringAReplacement) {
  struct Case {
    std::string name;
    size_t crash_at;
    size_t kept;
    bool existed;
    std::optional<std::string> target;  // nullopt: absent
    std::optional<std::string> temp;    // what the one temporary file holds
  };
  const std::vector<Case> cases = {
      {"before the file sync, nothing kept", 2, 0, true, "old", std::nullopt},
      // A file whose content was never synced may come back empty.
      {"before the file sync, the creation kept", 2, 1, true, "old", ""},
      {"before the directory sync, nothing kept", 4, 0, true, "old", std::nullopt},
      {"before the directory sync, the rename undone", 4, 1, true, "old", "new"},
      {"before the directory sync, all kept", 4, 2, true, "new", std::nullopt},
      {"a new file, before the directory sync", 4, 0, false, std::nullopt, std::nullopt},
      {"a new file, after the directory sync", 5, 0, false, "new", std::nullopt},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const std::string target = dir.File("state.json");
    if (c.existed) WriteBytes(target, "old");
    FaultFs faults;
    faults.CrashAt(c.crash_at);
    (void)WriteFileAtomic(faults, target, "new", 0600);
    EXPECT_TRUE(faults.Crashed() || c.crash_at > 4) << c.name;
    faults.PowerCut(c.kept);
    if (c.target) {
      EXPECT_EQ(ReadBytes(target), *c.target) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    std::vector<std::string> temps;
    for (const std::string& n : Names(dir.path())) {
      if (n != "state.json") temps.push_back(n);
    }
    if (c.temp) {
      ASSERT_EQ(temps.size(), 1u) << c.name;
      EXPECT_EQ(ReadBytes(dir.File(temps[0])), *c.temp) << c.name;
      EXPECT_THAT(RemoveStaleTemporaries(dir.path()).removed, ElementsAre(temps[0])) << c.name;
    } else {
      EXPECT_TRUE(temps.empty()) << c.name;
    }
  }
}

// A removal is durable once its directory is synced, and only its own
// directory's sync counts.
TEST(FaultFs, PowerCutUndoesARemovalItsDirectoryNeverSynced) {
  const TempDir dir;
  std::filesystem::create_directories(dir.File("sub"));
  const std::string kept = dir.File("sub/kept.json");
  const std::string gone = dir.File("sub/gone.json");
  WriteBytes(kept, "still here");
  ::chmod(kept.c_str(), 0640);
  WriteBytes(gone, "x");
  FaultFs faults;
  ASSERT_TRUE(RemoveDurably(faults, gone).has_value());
  ASSERT_TRUE(faults.Remove(kept).has_value());
  ASSERT_TRUE(faults.SyncDir(dir.path()).has_value());  // the parent, not sub/
  EXPECT_TRUE(RemoveDurably(faults, dir.File("sub/never-there")).has_value());
  EXPECT_EQ(faults.Unsynced(), 1u);
  faults.PowerCut(0);
  EXPECT_THAT(Names(dir.File("sub")), ElementsAre("kept.json"));
  EXPECT_EQ(ReadBytes(kept), "still here");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace morlend::base
