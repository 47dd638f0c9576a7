// The journal of jobs on its own, with real processes holding the locks,
// and through the server against the stand-in package tools.
#include "internal/helper/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/reader.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::helper {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RequestFor;
using testsupport::ServerFixture;

privsep::Request requestFor(const std::string& id, const std::string& params = "{}") {
  privsep::Request r = RequestFor("packages.applyAll", params, absl::FromUnixSeconds(1797000000));
  r.job_id = id;
  return r;
}

privsep::Response replyOf(int64_t code, const std::string& output) {
  privsep::Response r;
  r.exit_code = code;
  r.output = output;
  return r;
}

// A process of the test's own that claims a job as a helper at work does
// and keeps the claim, with its lock, until it is killed.
class Holder {
 public:
  Holder(const JournalConfig& config, const privsep::Request& req) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto claim = ClaimJob(config, req, absl::Now(), absl::Now());
      const char state = claim ? static_cast<char>('0' + static_cast<int>(claim->state())) : 'E';
      (void)!write(fds[1], &state, 1);
      while (true) pause();
    }
    close(fds[1]);
    char state = 0;
    EXPECT_EQ(read(fds[0], &state, 1), 1);
    close(fds[0]);
    state_ = state;
  }
  ~Holder() { Kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // What the journal told the holder, as '0' + JobState, or 'E'.
  [[nodiscard]] char state() const { return state_; }
  void Kill() { testsupport::KillAndReap(pid_); }

 private:
  pid_t pid_ = -1;
  char state_ = 0;
};

constexpr char kNewState = '0' + static_cast<int>(JobState::kNew);

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { config_.dir = dir_.File("var/jobs"); }
  base::Result<JobClaim> claim(const privsep::Request& req, absl::Time at = absl::Now(),
                               absl::Time valid_until = absl::InfinitePast()) {
    return ClaimJob(config_, req, at, valid_until);
  }
  [[nodiscard]] std::string RecordOf(const std::string& id) const {
    return testsupport::ReadBytes(config_.dir + "/" + id + ".json");
  }
  void age(const std::string& name, absl::Duration by) const {
    const timespec at = absl::ToTimespec(absl::Now() - by);
    const timespec times[2] = {at, at};
    ASSERT_EQ(utimensat(AT_FDCWD, (config_.dir + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW),
              0)
        << name;
  }
  // Beside the job `real` + N, finished with its start at `at`: records
  // that are not the helper's own, "dangle" + N (a dangling link), "link" + N (a link to real's
  // record) and "wide" + N (a copy of real's record with mode 0644).
  void PlantForeignRecords(const std::string& n, absl::Time at = absl::Now()) {
    const std::string& dir = config_.dir;
    finished("real" + n, at);
    ASSERT_EQ(symlink("/nonexistent/x.json", (dir + "/dangle" + n + ".json").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/real" + n + ".json").c_str(), (dir + "/link" + n + ".json").c_str()),
              0);
    dir_.Write("var/jobs/wide" + n + ".json", RecordOf("real" + n));
    ASSERT_EQ(chmod((dir + "/wide" + n + ".json").c_str(), 0644), 0);
  }
  // A job that started at `at` and whose window ends at `valid_until`.
  void finished(const std::string& id, absl::Time at = absl::Now(),
                absl::Time valid_until = absl::InfinitePast()) {
    auto c = claim(requestFor(id), at, valid_until);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ASSERT_EQ(c->state(), JobState::kNew);
    ASSERT_TRUE(c->Finish(replyOf(0, id), absl::Now()).has_value());
  }

  testsupport::TempDir dir_;
  JournalConfig config_;
};

TEST_F(JournalTest, NewJobIsRecordedStartedThenItsReplyIsWhatAnotherAskingGets) {
  const privsep::Request req = requestFor("job42", R"({"rebootIfRequired":true})");
  auto first = claim(req);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->state(), JobState::kNew);
  EXPECT_EQ(testsupport::ModeOf(config_.dir), 0700u);
  EXPECT_EQ(testsupport::ModeOf(config_.dir + "/job42.json"), 0600u);
  auto started = json::Parse(RecordOf("job42"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Find("params")->text(), R"({"rebootIfRequired":true})");
  EXPECT_EQ(started->Find("issuedAt")->text(), "2026-12-11T14:40:00Z");
  EXPECT_TRUE(started->Find("reply")->is_null());

  privsep::Response done = replyOf(0, "upgraded 3 packages\n");
  done.output_truncated = true;
  done.error = "with a note";
  ASSERT_TRUE(first->Finish(done, absl::Now()).has_value());

  const auto asked_again = [&] {
    auto again = claim(req);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->state(), JobState::kFinished);
    ASSERT_TRUE(again->record().reply.has_value());
    EXPECT_EQ(*again->record().reply, done);
    EXPECT_FALSE(again->Finish(replyOf(1, ""), absl::Now()).has_value());
  };
  asked_again();  // while the first claim still holds the lock
  first = base::Fail("let go");
  asked_again();
  EXPECT_THAT(RecordOf("job42"), HasSubstr("upgraded 3 packages"));
}

TEST_F(JournalTest, SameJobIdForAnotherRequestIsToldApartAndLeavesTheRecord) {
  finished("job7");
  const std::string before = RecordOf("job7");
  privsep::Request other_intent = requestFor("job7");
  other_intent.intent = "packages.applySecurity";
  privsep::Request other_params = requestFor("job7", R"({"rebootIfRequired":false})");
  privsep::Request other_time = requestFor("job7");
  other_time.issued_at.instant += absl::Seconds(1);
  // The same instant written in another offset is another request too: the
  // agent always sends a job's time as it was signed.
  privsep::Request other_offset = requestFor("job7");
  other_offset.issued_at.offset_seconds = 3600;
  for (const privsep::Request& req : {other_intent, other_params, other_time, other_offset}) {
    auto c = claim(req);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->state(), JobState::kOtherRequest) << req.intent << " " << req.params;
    EXPECT_EQ(c->record().intent, "packages.applyAll");
  }
  EXPECT_EQ(RecordOf("job7"), before);
}

TEST_F(JournalTest, JobOfALiveProcessIsRunningAndOfAKilledOneInterrupted) {
  const privsep::Request req = requestFor("job9");
  Holder helper(config_, req);
  ASSERT_EQ(helper.state(), kNewState);

  auto running = claim(req);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state(), JobState::kRunning);
  EXPECT_FALSE(running->record().started_at.IsZero());
  EXPECT_FALSE(running->Finish(replyOf(0, ""), absl::Now()).has_value());

  helper.Kill();
  auto gone = claim(req);
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->state(), JobState::kInterrupted);
  EXPECT_EQ(gone->record().started_at, running->record().started_at);
  // Its reply is recorded as final: the job is not taken up again.
  ASSERT_TRUE(gone->Finish(replyOf(1, "unknown"), absl::Now()).has_value());
  auto after = claim(req);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state(), JobState::kFinished);
  EXPECT_EQ(after->record().reply, std::optional(replyOf(1, "unknown")));
}

// A process that holds the lock and has not written its record yet.
TEST_F(JournalTest, LockHeldBeforeAnyRecordIsRunningWithoutAStart) {
  dir_.Write("var/jobs/job5.lock", "");
  const testsupport::LockHolder lock(config_.dir + "/job5.lock");
  ASSERT_TRUE(lock.held());
  auto c = claim(requestFor("job5"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state(), JobState::kRunning);
  EXPECT_TRUE(c->record().started_at.IsZero());
  EXPECT_THAT(testsupport::Names(config_.dir), ElementsAre("job5.lock"));
}

// Of several helper processes asked for one new job id at the same moment,
// exactly one carries it out.
TEST_F(JournalTest, ProcessesAskingForOneNewJobAtOnceGetOneNewAndTheRestRunning) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 5; ++round) {
    const privsep::Request req = requestFor("race" + std::to_string(round));
    int go[2];
    int states[2];
    int release[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(states, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(go[1]);
        close(release[1]);
        char c;
        (void)!read(go[0], &c, 1);  // end of file: everyone starts
        auto claim = ClaimJob(config_, req, absl::Now(), absl::Now());
        const char state = claim ? static_cast<char>('0' + static_cast<int>(claim->state())) : 'E';
        (void)!write(states[1], &state, 1);
        (void)!read(release[0], &c, 1);  // the winner keeps its claim until all have asked
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(release[0]);
    close(states[1]);
    close(go[1]);
    std::string got;
    char buf[kProcesses];
    for (ssize_t n; got.size() < kProcesses && (n = read(states[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    close(states[0]);
    close(release[1]);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    std::sort(got.begin(), got.end());
    const char running = '0' + static_cast<int>(JobState::kRunning);
    EXPECT_EQ(got, std::string(1, kNewState) + std::string(kProcesses - 1, running))
        << "round " << round;
  }
}

TEST_F(JournalTest, RecordThatCannotBeReadBackIsNeverTakenForANewJob) {
  ASSERT_TRUE(base::MkdirAll(config_.dir, 0700).has_value());
  finished("good1");
  const std::string good = RecordOf("good1");
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not JSON", "started\n"},
      {"an array", "[]\n"},
      {"unknown member", with(R"("jobId")", R"("extra": 1, "jobId")")},
      {"another job's record", with(R"("jobId": "good1")", R"("jobId": "good2")")},
      {"no start", with(R"("startedAt")", R"("startedAtX")")},
      {"exit code as text", with(R"("exitCode": 0)", R"("exitCode": "0")")},
  };
  for (const Case& c : cases) {
    const std::string path = config_.dir + "/bad1.json";
    testsupport::WriteBytes(path, c.content);
    for (int pass = 0; pass < 2; ++pass) {
      auto got = claim(requestFor("bad1"));
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->state(), JobState::kUnreadable) << c.name;
      EXPECT_THAT(got->unreadable(), HasSubstr("bad1.json")) << c.name;
    }
    EXPECT_EQ(testsupport::ReadBytes(path), c.content) << c.name;
  }
  // Something that is not a regular file is refused without blocking.
  std::filesystem::remove(config_.dir + "/bad1.json");
  ASSERT_EQ(mkfifo((config_.dir + "/bad1.json").c_str(), 0600), 0);
  auto fifo = claim(requestFor("bad1"));
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->state(), JobState::kUnreadable);
}

TEST_F(JournalTest, IdThatIsNoIdentifierOrAJournalThatCannotBeMadeRecordsNothing) {
  for (const std::string& id :
       std::vector<std::string>{"job-1", "../job1", "job1/x", std::string(65, 'a'), "j\xc3\xa9"}) {
    auto c = claim(requestFor(id));
    ASSERT_FALSE(c.has_value()) << id;
    EXPECT_THAT(c.error().Message(), StartsWith("helper: job id ")) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(config_.dir));

  dir_.Write("file", "");
  config_.dir = dir_.File("file/jobs");
  auto c = claim(requestFor("job1"));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Message(), StartsWith("helper: creating the journal "));
}

TEST_F(JournalTest, PastTheCountTheFirstToLapseGoFirstExceptOneWhoseLockIsHeld) {
  Holder at_work(config_, requestFor("old0"));
  ASSERT_EQ(at_work.state(), kNewState);
  const absl::Time now = absl::Now();
  // The names sort otherwise than the windows, and the files' times say
  // nothing: the order is the windows'.
  finished("old3", now, now + absl::Hours(10));
  finished("old1", now, now + absl::Hours(20));
  finished("old2", now, now + absl::Hours(30));
  finished("old4", now, now + absl::Hours(40));
  age("old4.json", absl::Hours(1000));
  config_.max_records = 3;

  auto c = claim(requestFor("new1"));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->state(), JobState::kNew);
  EXPECT_THAT(testsupport::Names(config_.dir), ElementsAre("new1.json", "new1.lock", "old0.json",
                                                           "old0.lock", "old4.json", "old4.lock"));
}

// A record goes once its window plus the keep has passed, judged by what it
// says and not by the file's time; never by a clock further ahead of the
// newest start than the keep.
TEST_F(JournalTest, RecordsGoByTheirWindowNotByTheirFilesTime) {
  const absl::Time now = absl::Now();
  finished("lapsed1", now - config_.keep - absl::Hours(3), now - config_.keep - absl::Hours(2));
  finished("young1", now - absl::Hours(1), now + absl::Hours(1));
  finished("oldfile1", now, now + absl::Hours(1));
  age("oldfile1.json", absl::Hours(24 * 400));
  ASSERT_TRUE(base::MkdirAll(config_.dir, 0700).has_value());
  dir_.Write("var/jobs/.morlend-123", "half");
  dir_.Write("var/jobs/.morlend-456", "being written");
  dir_.Write("var/jobs/notes.txt", "an operator's");
  age(".morlend-123", absl::Hours(2));

  auto c = claim(requestFor("new2"));
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(testsupport::Names(config_.dir),
              ElementsAre(".morlend-456", "new2.json", "new2.lock", "notes.txt", "oldfile1.json",
                          "oldfile1.lock", "young1.json", "young1.lock"));

  // A job recorded while the clock is a month ahead prunes nothing the
  // true clock still needs.
  auto ahead = claim(requestFor("ahead1"), now + absl::Hours(24 * 31));
  ASSERT_TRUE(ahead.has_value());
  ASSERT_EQ(ahead->state(), JobState::kNew);
  EXPECT_TRUE(std::filesystem::exists(config_.dir + "/young1.json"));
  EXPECT_TRUE(std::filesystem::exists(config_.dir + "/oldfile1.json"));
}

// A record that is a link (dangling or not), another uid's, or not 0600 is
// not the journal's: it reads as unreadable, never as "never seen".
TEST_F(JournalTest, RecordsThatAreNotTheHelpersOwnAreNotTrusted) {
  PlantForeignRecords("1");
  const std::string dir = config_.dir;
  for (const char* id : {"dangle1", "link1", "wide1"}) {
    auto c = claim(requestFor(id));
    ASSERT_TRUE(c.has_value()) << id;
    EXPECT_EQ(c->state(), JobState::kUnreadable) << id;
  }
  // A lookup says the same, and changes nothing.
  const privsep::Response r = LookupJob(config_, "dangle1", "packages.applyAll");
  EXPECT_EQ(r.journal, "outcome_unknown");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangle1.json"));
}

// A journal written by an older helper: records without keepUntil, each
// file with the time it was written. They are kept until their start plus
// thirty days, and once read their files carry that date, so that the next
// pruning need not read them again.
TEST_F(JournalTest, RecordsOfAnOlderHelperAreKeptByTheirStartAndRead) {
  const absl::Time now = absl::Now();
  finished("older1", now - absl::Hours(24 * 20));
  finished("older2", now - absl::Hours(24 * 31));
  finished("recent1", now - absl::Hours(1));
  for (const char* id : {"older1", "older2"}) {
    std::string text = RecordOf(id);
    const size_t at = text.find(",\n  \"keepUntil\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, text.find('\n', at + 2) - at);
    testsupport::WriteBytes(config_.dir + "/" + id + ".json", text);
    ASSERT_EQ(chmod((config_.dir + "/" + id + ".json").c_str(), 0600), 0);
  }
  age("older1.json", absl::Hours(24 * 20));
  age("older1.lock", absl::Hours(24 * 20));

  auto c = claim(requestFor("new3"));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->state(), JobState::kNew);
  EXPECT_THAT(testsupport::Names(config_.dir),
              ElementsAre("new3.json", "new3.lock", "older1.json", "older1.lock", "recent1.json",
                          "recent1.lock"));
  auto older = claim(requestFor("older1"));
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->state(), JobState::kFinished);
  struct stat st {};
  ASSERT_EQ(stat((config_.dir + "/older1.json").c_str(), &st), 0);
  EXPECT_EQ(absl::TimeFromTimespec(st.st_mtim),
            older->record().started_at.instant + absl::Hours(30 * 24));
}

// Pruning picks records by their files' times but acts only on what the
// records say: a record it cannot read stays however old its file looks,
// and no file time (a lock file's that claims a start far ahead, say)
// moves the clock guard.
TEST_F(JournalTest, PruningActsOnWhatTheRecordsSayNotOnTheirFilesTimes) {
  const absl::Time now = absl::Now();
  PlantForeignRecords("2", now - absl::Hours(48));
  const std::string dir = config_.dir;
  for (const char* name : {"dangle2.json", "link2.json", "wide2.json"}) {
    age(name, absl::Hours(24 * 400));
  }
  // real2's lock says it started a month ahead; its record says two days ago.
  const timespec ahead = absl::ToTimespec(now + absl::Hours(24 * 31));
  const timespec times[2] = {ahead, ahead};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/real2.lock").c_str(), times, 0), 0);

  auto c = claim(requestFor("ahead2"), now + absl::Hours(24 * 31));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->state(), JobState::kNew);
  EXPECT_THAT(testsupport::Names(dir),
              ElementsAre("ahead2.json", "ahead2.lock", "dangle2.json", "link2.json", "real2.json",
                          "real2.lock", "wide2.json"));
}

// A request while the clock is more than the keep past the newest start
// removes nothing at all, not even records that lapse before the newest
// start plus the keep: they may still be inside their windows by the true
// clock.
TEST_F(JournalTest, ClockFarAheadOfTheNewestStartPrunesNothing) {
  const absl::Time now = absl::Now();
  finished("days2", now - absl::Hours(48));
  finished("hour1", now - absl::Hours(1));
  auto ahead = claim(requestFor("ahead3"), now + absl::Hours(24 * 31));
  ASSERT_TRUE(ahead.has_value());
  ASSERT_EQ(ahead->state(), JobState::kNew);
  EXPECT_THAT(testsupport::Names(config_.dir),
              ElementsAre("ahead3.json", "ahead3.lock", "days2.json", "days2.lock", "hour1.json",
                          "hour1.lock"));

  // With the clock right again, the one past its keep goes.
  finished("lapsed3", now - config_.keep - absl::Hours(2));
  auto c = claim(requestFor("new4"), now);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(std::filesystem::exists(config_.dir + "/lapsed3.json"));
  EXPECT_TRUE(std::filesystem::exists(config_.dir + "/days2.json"));
}

// The newest start is the one the records hold, not when their files were
// written: records written just now of jobs that started weeks before the
// request's clock are not pruned by it.
TEST_F(JournalTest, TheNewestStartIsWhatTheRecordsSayNotWhenTheyWereWritten) {
  const absl::Time now = absl::Now();
  finished("weeks1", now - absl::Hours(24 * 20));
  finished("weeks2", now - absl::Hours(24 * 16));
  auto c = claim(requestFor("new5"), now + absl::Hours(24));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->state(), JobState::kNew);
  EXPECT_THAT(testsupport::Names(config_.dir),
              ElementsAre("new5.json", "new5.lock", "weeks1.json", "weeks1.lock", "weeks2.json",
                          "weeks2.lock"));
}

// Through the server, against the stand-in package tools.
class JournalServerTest : public ::testing::Test {
 protected:
  JournalServerTest() { f_.WritePolicy("[updates]\nallow = \"all\"\n"); }
  base::Result<privsep::Response> invoke(const privsep::Request& req) { return f_.Invoke(req); }
  [[nodiscard]] std::vector<json::Value> AuditLines() const {
    std::vector<json::Value> out;
    std::string text = f_.audit();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto line = json::Parse(std::string_view(text).substr(at, end - at));
      EXPECT_TRUE(line.has_value());
      if (line) out.push_back(std::move(*line));
    }
    return out;
  }
  ServerFixture f_;
};

TEST_F(JournalServerTest, JobAskedAgainGetsItsRecordedReplyAndRunsOnce) {
  const privsep::Request req = RequestFor("packages.applyAll", "{}");
  auto first = invoke(req);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->exit_code, privsep::ExitCode::kSucceeded) << first->error;
  const std::string ran = f_.tools().record();
  EXPECT_THAT(ran, HasSubstr("dist-upgrade"));

  // The policy no longer allows it: the job was decided when it ran.
  f_.WritePolicy("[updates]\nallow = \"none\"\n");
  auto second = invoke(req);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(f_.tools().record(), ran);

  privsep::Request other = req;
  other.params = R"({"rebootIfRequired":true})";
  auto refused = invoke(other);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->exit_code, privsep::ExitCode::kFailed);
  EXPECT_THAT(refused->error, StartsWith("helper: job id job0001 was already used for another "
                                         "request (packages.applyAll, issued "));
  EXPECT_EQ(f_.tools().record(), ran);

  const std::vector<json::Value> lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Find("repeat"), nullptr);
  ASSERT_NE(lines[1].Find("repeat"), nullptr);
  EXPECT_TRUE(lines[1].Find("repeat")->as_bool());
  EXPECT_EQ(lines[1].Find("outcome")->text(), "succeeded");
  EXPECT_EQ(lines[2].Find("outcome")->text(), "job_id_reused");
}

// A refusal is not recorded: a flood of refused job ids leaves the journal
// as it was, and a job refused by policy runs, once, when the policy later
// allows it within its window.
TEST_F(JournalServerTest, RefusalsAreNotRecordedAndCannotPushAFinishedJobOut) {
  f_.config().journal.max_records = 3;
  const privsep::Request done = RequestFor("packages.applyAll", "{}");
  auto first = invoke(done);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->exit_code, privsep::ExitCode::kSucceeded) << first->error;

  f_.WritePolicy("[updates]\nallow = \"none\"\n");
  for (int i = 0; i < 10; ++i) {
    privsep::Request refused = RequestFor("packages.applyAll", "{}");
    refused.job_id = "flood" + std::to_string(i);
    auto r = invoke(refused);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, privsep::ExitCode::kRefusedByPolicy);
  }
  EXPECT_THAT(testsupport::Names(f_.config().journal.dir), ::testing::Contains("job0001.json"));
  for (const std::string& name : testsupport::Names(f_.config().journal.dir)) {
    EXPECT_THAT(name, ::testing::Not(StartsWith("flood"))) << name;
  }
  f_.WritePolicy("[updates]\nallow = \"all\"\n");
  const std::string runs = f_.tools().record();
  auto again = invoke(done);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->exit_code, privsep::ExitCode::kSucceeded);
  EXPECT_EQ(f_.tools().record(), runs);  // the finished job did not run again
}

TEST_F(JournalServerTest, EveryRequestNeedsAJobIdAndRefusalsLeaveNoRecord) {
  privsep::Request no_id = RequestFor("packages.applyAll", "{}");
  no_id.job_id.clear();
  privsep::Request bad_id = RequestFor("packages.applyAll", "{}");
  bad_id.job_id = "job-1";
  privsep::Request bad_params = RequestFor("packages.applyAll", R"({"reboot":1})");
  privsep::Request not_served = RequestFor("service.stop", R"({"unit":"a.service"})");
  for (const privsep::Request& req : {no_id, bad_id, bad_params, not_served}) {
    auto resp = invoke(req);
    ASSERT_TRUE(resp.has_value());
    EXPECT_NE(resp->exit_code, privsep::ExitCode::kSucceeded) << req.job_id;
  }
  EXPECT_THAT(f_.tools().record(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(f_.config().journal.dir));
  auto resp = invoke(no_id);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->error,
            "helper: job id \"\" is not an identifier (letters and digits only, at most 64 of "
            "them); every request needs one");
}

TEST_F(JournalServerTest, JobStillAtWorkIsAskAgainLaterAndAfterItsHelperDiedIsUnknown) {
  const char kHalfConfigured[] =
      "The following packages are only half configured, probably due to problems\n"
      "configuring them the first time.  The configuration should be retried using\n"
      "dpkg --configure <package> or the configure menu option in dselect:\n"
      " openssl              Secure Sockets Layer toolkit - cryptographic utility\n";
  struct Case {
    std::string name;
    Service service;
    privsep::Request req;
    std::function<void()> dpkg_state;
    std::string known;  // what the reply adds; "" for nothing
  };
  const std::vector<Case> cases = {
      {"half-configured", Service::kApplyUpdates, RequestFor("packages.applySecurity", "{}"),
       [&] { f_.tools().dir().Write("output.audit", kHalfConfigured); },
       "; dpkg --audit lists packages left unfinished (see the output); the next update job "
       "finishes them first (dpkg --configure -a)"},
      {"clean", Service::kApplyUpdates, RequestFor("packages.applyAll", "{}"), [] {},
       "; dpkg --audit lists no package left half-installed or half-configured"},
      {"dpkg fails", Service::kApplyUpdates, RequestFor("packages.applyAll", "{}"),
       [&] { f_.tools().FailStep("audit", "dpkg: error: cannot access archive\n"); },
       "; dpkg's state could not be checked (dpkg --audit): run: "},
      {"a unit", Service::kRestartUnit, RequestFor("service.restart", R"({"unit":"a.service"})"),
       [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.config().service = c.service;
    privsep::Request req = c.req;
    req.job_id = "work" + std::to_string(&c - cases.data());
    if (testsupport::Destructive(req.intent)) req = f_.owner().Sign(req);
    c.dpkg_state();
    Holder helper(f_.config().journal, req);
    ASSERT_EQ(helper.state(), kNewState);

    auto running = invoke(req);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->exit_code, privsep::ExitCode::kInProgress);
    EXPECT_THAT(running->error,
                StartsWith("helper: job " + req.job_id + " is still being carried out (started "));

    helper.Kill();
    auto gone = invoke(req);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->exit_code, privsep::ExitCode::kFailed);
    const std::string unknown = "helper: the helper stopped while carrying out this job (started ";
    EXPECT_THAT(gone->error, StartsWith(unknown));
    EXPECT_THAT(gone->error, HasSubstr("); its outcome is unknown" + c.known));
    if (c.known.empty()) {
      EXPECT_THAT(gone->error, EndsWith("its outcome is unknown"));
    } else {
      EXPECT_THAT(gone->output, HasSubstr("dpkg --audit\n"));
    }
    if (c.name == "half-configured") {
      EXPECT_THAT(gone->output, HasSubstr(" openssl "));
    }

    auto again = invoke(req);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *gone);
    // The tools were asked about dpkg's state and nothing else.
    EXPECT_THAT(f_.tools().record(), Not(HasSubstr("--configure")));
    EXPECT_THAT(f_.tools().record(), Not(HasSubstr("apt-get")));
    std::filesystem::remove(f_.tools().dir().File("output.audit"));
    std::filesystem::remove(f_.tools().dir().File("fail.audit"));
  }
}

TEST_F(JournalServerTest, RecordThatCannotBeReadIsAnsweredAsUnknownAndNothingRuns) {
  const privsep::Request req = RequestFor("packages.applyAll", "{}");
  f_.dir().Write("jobs/job0001.json", "{\"jobId\": \"job0001\", \"intent\": \"pack");
  auto resp = invoke(req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->exit_code, privsep::ExitCode::kFailed);
  EXPECT_THAT(resp->error, StartsWith("helper: the journal's record of job job0001 cannot be "
                                      "read ("));
  EXPECT_THAT(resp->error, EndsWith("its outcome is unknown, and it is not carried out "
                                    "again"));
  EXPECT_THAT(f_.tools().record(), IsEmpty());
}

// The lock file is unlinked (as pruning does under its lock) or replaced
// between a claim's open and its lock: the claim must end up holding the
// lock on the file at the name, so that another asking meets it busy and
// the job runs once.
TEST_F(JournalServerTest, LockFileGoneBetweenOpenAndLockIsLockedAtItsName) {
  struct Case {
    std::string name;
    bool replace;  // a new file at the name, as another claim makes one
  };
  for (const Case& c : {Case{"unlinked", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    privsep::Request req = RequestFor("packages.applyAll", "{}");
    req.job_id = std::string("gap") + (c.replace ? "2" : "1");
    req = f_.owner().Sign(req);
    JournalConfig config = f_.config().journal;
    const std::string staged = f_.dir().File("staged-" + req.job_id);
    config.before_lock = [&, done = false](const std::string& path) mutable {
      if (done || !path.ends_with("/" + req.job_id + ".lock")) return;
      done = true;
      if (unlink(path.c_str()) != 0) return;
      if (c.replace) testsupport::WriteBytes(path, "");
      testsupport::WriteBytes(staged, "");
    };
    Holder helper(config, req);
    ASSERT_EQ(helper.state(), kNewState);
    ASSERT_TRUE(std::filesystem::exists(staged)) << "the gap was not staged";

    auto again = invoke(req);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->exit_code, privsep::ExitCode::kInProgress) << again->error;
    EXPECT_EQ(LookupJob(config, req.job_id, req.intent).journal, "in_progress");
    EXPECT_THAT(f_.tools().record(), IsEmpty());
  }
}

}  // namespace
}  // namespace morlend::helper
