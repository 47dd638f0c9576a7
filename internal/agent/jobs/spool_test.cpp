/*
 * Tests the spool: how job ids become file paths, what SpoolResult writes and with which modes,
 * and the errors it reports, including system calls made to fail at each step of a write. They
 * also cover which files PendingResults returns, logs, removes or keeps, and the bounds that
 * MeasureSpool, Full and LoadPending apply. Each test uses its own TempDir as the state directory.
 */
#include "internal/agent/jobs/spool.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agent/jobs/encoding.h"
#include "internal/base/faults_test.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent::jobs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testsupport::HeldResult;
using testsupport::LogCapture;
using testsupport::ModeOf;
using testsupport::Names;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WithFailingSyscalls;
using testsupport::WriteBytes;

TEST(SpoolPath, OnlyIdentifiersNameAFile) {
  // Sixty-four characters is the longest id accepted; id65 is one character too long and appears
  // among the refused ids.
  const std::string id64(64, 'a');
  const std::string id65 = id64 + "b";
  EXPECT_EQ(*SpoolPath("/var/lib/morlend", "J1"), "/var/lib/morlend/pending-results/J1.json");
  EXPECT_EQ(*SpoolPath("/var/lib/morlend", id64),
            "/var/lib/morlend/pending-results/" + id64 + ".json");
  EXPECT_EQ(SpoolPath("/s", "").error().Message(),
            "agent: a result needs a job id; results are keyed by it");
  // Each refused id is paired with the way the error quotes it: a newline is shown as \n, while
  // UTF-8 bytes appear unchanged.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {id65, "\"" + id65 + "\""},
      {"../etc/passwd", R"("../etc/passwd")"},
      {"a/b", R"("a/b")"},
      {"a.b", R"("a.b")"},
      {".", R"(".")"},
      {"job-1", R"("job-1")"},
      {"j\n1", R"("j\n1")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [id, quoted] : refused) {
    auto path = SpoolPath("/s", id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error().Message(), "agent: job id " + quoted +
                                          " is not an identifier: letters and digits only, at most "
                                          "64 of them");
  }
}

TEST(SpoolResult, WritesTheIndentedRecordWithItsModes) {
  TempDir root;
  const std::string state = root.File("var/lib/morlend");  // nothing of it exists yet
  // With umask 077 the group bits would be stripped, so 0750 and 0640 can only appear if the code
  // sets the modes itself.
  const mode_t old_umask = ::umask(077);
  protocol::ResultRequest r = HeldResult("J1");
  r.output = "line\n";
  ASSERT_TRUE(SpoolResult(state, r).has_value());
  ::umask(old_umask);

  EXPECT_EQ(ModeOf(state + "/pending-results"), 0750u);
  // The state directory did not exist, so MkdirAll created it too, with the spool directory's
  // mode.
  EXPECT_EQ(ModeOf(state), 0750u);
  const std::string file = state + "/pending-results/J1.json";
  EXPECT_EQ(ModeOf(file), 0640u);
  // Two-space indentation with a trailing newline. The field values are the ones HeldResult fills
  // in.
  EXPECT_EQ(ReadBytes(file), R"({
  "jobId": "J1",
  "status": "succeeded",
  "startedAt": "2026-12-15T12:00:00Z",
  "finishedAt": "2026-12-15T12:00:01.5Z",
  "exitCode": 0,
  "output": "line\n"
}
)");

  // A later result for the same job replaces the file; nothing else is
  // left in the directory.
  ASSERT_TRUE(SpoolResult(state, HeldResult("J1", "failed")).has_value());
  EXPECT_THAT(ReadBytes(file), ::testing::HasSubstr(R"("status": "failed")"));
  // Replacing the file through a rename leaves no temporary file behind.
  EXPECT_THAT(Names(state + "/pending-results"), ElementsAre("J1.json"));
}

TEST(SpoolResult, Errors) {
  TempDir root;
  auto bad_id = SpoolResult(root.path(), HeldResult("a/b"));
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().Message(),
            "agent: job id \"a/b\" is not an identifier: letters and digits only, at most 64 of "
            "them");

  // The state directory is a regular file, so creating the spool directory under it fails with
  // ENOTDIR.
  WriteBytes(root.File("file"), "");
  auto not_dir = SpoolResult(root.File("file"), HeldResult("J1"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Message(), "agent: creating " + root.File("file") +
                                           "/pending-results: mkdir " + root.File("file") +
                                           ": not a directory");
}

// Kernel failures at each step of a spool write give an error naming the
// step, and never a half-written or stray file.
TEST(SpoolResult, InjectedFaultsAreReported) {
  struct Case {
    std::vector<int> calls;
    int err;
    std::string prefix;  // DIR is the spool directory
    std::string errno_text;
  };
  // One case per step of the write: mkdir, opening the temporary file, write, fsync and rename.
  // Each lists the older call and its *at or variant form, so the step fails whichever one the C
  // library uses.
  const std::vector<Case> cases = {
      {{__NR_mkdir, __NR_mkdirat}, EACCES, "agent: creating DIR: mkdir DIR: ", "permission denied"},
      {{__NR_open, __NR_openat},
       EMFILE,
       "agent: creating a temporary file in DIR",
       "too many open files"},
      {{__NR_write},
       ENOSPC,
       "agent: writing DIR/J1.json: write DIR/.morlend-",
       "no space left on device"},
      {{__NR_fsync, __NR_fdatasync},
       EIO,
       "agent: syncing DIR/J1.json: sync DIR/.morlend-",
       "input/output error"},
      {{__NR_rename, __NR_renameat, __NR_renameat2},
       EROFS,
       "agent: renaming into place at DIR/J1.json: rename DIR/.morlend-",
       "read-only file system"},
  };
  for (const Case& c : cases) {
    TempDir state;
    const std::string dir = state.File("pending-results");
    const std::string out = WithFailingSyscalls(c.calls, c.err, [&] {
      auto r = SpoolResult(state.path(), HeldResult("J1"));
      return r ? std::string("ok") : r.error().Message();
    });
    std::string want = c.prefix;
    // Replaces every DIR placeholder, since some prefixes name the spool directory twice.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir);
    EXPECT_THAT(out, StartsWith(want)) << c.prefix;
    EXPECT_THAT(out, EndsWith(c.errno_text)) << c.prefix;
    // After a failure at any step, no partial or temporary file is left in the spool directory.
    EXPECT_EQ(Names(dir).size(), 0u) << c.prefix;
  }
}

TEST(PendingResults, ListsJsonFilesInNameOrderAndSkipsTheRest) {
  TempDir state;
  const std::string dir = state.File("pending-results");
  // Runs before any write, while the spool directory does not exist yet.
  EXPECT_TRUE(PendingResults(state.path())->empty()) << "no directory is no results";

  ASSERT_TRUE(SpoolResult(state.path(), HeldResult("b")).has_value());
  ASSERT_TRUE(SpoolResult(state.path(), HeldResult("a")).has_value());
  ASSERT_TRUE(SpoolResult(state.path(), HeldResult("B")).has_value());
  // Skipped for three different reasons: notes.txt lacks the suffix, c.json is a directory whose
  // contents are never visited, and the temporary file has no .json suffix.
  WriteBytes(dir + "/notes.txt", *JsonRecord(HeldResult("notes")));
  fs::create_directory(dir + "/c.json");
  WriteBytes(dir + "/c.json/d.json", *JsonRecord(HeldResult("d")));
  WriteBytes(dir + "/.morlend-x1y2", "{\"jobId\":");  // a temporary file a crash left

  LogCapture logs;
  auto got = PendingResults(state.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.job_id);
  // "B" comes before "a" because names are ordered bytewise, and uppercase ASCII letters sort
  // before lowercase ones.
  EXPECT_THAT(ids, ElementsAre("B", "a", "b"));
  EXPECT_EQ((*got)[1].finished_at.RFC3339(), "2026-12-15T12:00:01.5Z");
  // Names that are skipped are not logged.
  EXPECT_TRUE(logs.Lines().empty());
  // Nothing that was skipped is removed.
  EXPECT_THAT(Names(dir),
              ElementsAre(".morlend-x1y2", "B.json", "a.json", "b.json", "c.json", "notes.txt"));
}

TEST(PendingResults, DiscardsUndecodableFilesAndKeepsUnreadableOnes) {
  TempDir state;
  const std::string dir = state.File("pending-results");
  ASSERT_TRUE(SpoolResult(state.path(), HeldResult("ok1")).has_value());
  // The truncated JSON fails to decode, so this file is removed.
  WriteBytes(dir + "/bad.json", "{\"jobId\": \"bad\", \"status\": ");
  // Valid JSON, but an array rather than a record, so this file is removed as well.
  WriteBytes(dir + "/null.json", "[1, 2]");
  fs::create_directory_symlink(dir + "/../", dir + "/link.json");  // read fails: a directory
  fs::create_symlink(dir + "/nowhere", dir + "/gone.json");        // read fails: dangling
  // Filed under a name that is not the job it holds: delivering it would
  // remove another file, so it would be sent again at every pass.
  WriteBytes(dir + "/other.json", *JsonRecord(HeldResult("ok1")));
  // Never listed, because "x-y" fails ValidJobID.
  WriteBytes(dir + "/x-y.json", *JsonRecord(HeldResult("x-y")));  // not a job id: not ours

  LogCapture logs;
  auto got = PendingResults(state.path());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].job_id, "ok1");
  // The log lines follow the ascending order of the names: bad, gone, link, null, other. ok1.json
  // produces no line.
  EXPECT_THAT(
      logs.Messages(),
      ElementsAre("WARN a pending result is unreadable and will be discarded",
                  "WARN could not read a pending result", "WARN could not read a pending result",
                  "WARN a pending result is unreadable and will be discarded",
                  "WARN a pending result is filed under another job's name and is left "
                  "alone"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["path"], dir + "/bad.json");
  EXPECT_FALSE(lines[0]["error"].get<std::string>().empty());
  EXPECT_EQ(lines[1]["path"], dir + "/gone.json");
  EXPECT_THAT(lines[1]["error"].get<std::string>(), EndsWith("no such file or directory"));
  EXPECT_EQ(lines[2]["path"], dir + "/link.json");
  EXPECT_EQ(lines[4]["job"], "ok1");
  // Only bad.json and null.json, the two that did not decode, are gone.
  EXPECT_THAT(Names(dir),
              ElementsAre("gone.json", "link.json", "ok1.json", "other.json", "x-y.json"));
}

TEST(PendingResults, UnlistableDirectoryIsAnError) {
  TempDir state;
  // The spool path exists but is not a directory, so listing fails with something other than
  // not-exist and becomes an error.
  WriteBytes(state.File("pending-results"), "not a directory");
  auto got = PendingResults(state.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "agent: reading " + state.File("pending-results") + ": open " +
                                       state.File("pending-results") + ": not a directory");
}

// What counts toward the spool's bounds, and the bound on one file: a
// record too large to read back is never written, and a file that large is
// not read whole and is kept.
TEST(SpoolBounds, CountsResultsAndRefusesOversizedRecords) {
  TempDir state;
  const std::string dir = state.File("pending-results");
  auto empty = MeasureSpool(state.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->files, 0u);
  EXPECT_FALSE(empty->Full());

  ASSERT_TRUE(SpoolResult(state.path(), HeldResult("A")).has_value());
  const uint64_t small = fs::file_size(dir + "/A.json");
  // Sparse: large in size, nothing on disk.
  WriteBytes(dir + "/Big.json", "");
  // One byte past the per-file limit: 8388609 bytes in apparent size.
  fs::resize_file(dir + "/Big.json", kMaxSpoolFileBytes + 1);
  WriteBytes(dir + "/notes.txt", std::string(4096, 'n'));
  fs::create_directory(dir + "/sub.json");
  auto usage = MeasureSpool(state.path());
  ASSERT_TRUE(usage.has_value());
  // notes.txt and the directory sub.json are not counted; only A.json and Big.json are.
  EXPECT_EQ(usage->files, 2u);
  // The sizes add up to small + 8388609, which is well under 64 MiB.
  EXPECT_EQ(usage->bytes, small + kMaxSpoolFileBytes + 1);
  EXPECT_FALSE(usage->Full());

  // Each bound is checked at its edge. One below both bounds is not full, and reaching either one
  // is, because Full compares with >=.
  for (const auto& [u, full] : std::vector<std::pair<SpoolUsage, bool>>{
           {{kMaxSpoolFiles - 1, kMaxSpoolBytes - 1}, false},
           {{kMaxSpoolFiles, 0}, true},
           {{1, kMaxSpoolBytes}, true},
       }) {
    EXPECT_EQ(u.Full(), full) << u.files << " files, " << u.bytes << " bytes";
  }

  {
    LogCapture logs;
    EXPECT_FALSE(LoadPending(state.path(), "Big.json").has_value());
    EXPECT_THAT(logs.Messages(), ElementsAre("WARN could not read a pending result"));
    // 8388608 is kMaxSpoolFileBytes, which is 8 << 20.
    EXPECT_EQ(logs.Lines()[0]["error"],
              "read " + dir + "/Big.json: file is larger than 8388608 bytes");
  }
  EXPECT_EQ(fs::file_size(dir + "/Big.json"), kMaxSpoolFileBytes + 1) << "kept as it was";

  protocol::ResultRequest huge = HeldResult("H");
  // The output alone fills the limit, so the encoded record with its other fields and JSON framing
  // goes over it.
  huge.output = std::string(kMaxSpoolFileBytes, 'x');
  auto refused = SpoolResult(state.path(), huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("agent: the result of job H is "));
  EXPECT_THAT(refused.error().Message(), EndsWith(" bytes, more than the spool keeps (8388608)"));
  // H.json was never written, and Big.json is still there.
  EXPECT_THAT(Names(dir), ElementsAre("A.json", "Big.json", "notes.txt", "sub.json"));
}

}  // namespace
}  // namespace morlend::agent::jobs
