#include "internal/agent/jobs/nonces.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/results.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

base::Timestamp at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<absl::Time> now =
      std::make_shared<absl::Time>(at("2026-12-15T12:00:00Z").instant);
  NonceStore::Clock fn() const {
    return [now = now] { return *now; };
  }
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(NonceStore, StartsEmptyWithoutAFileAndCreatesItOnTheFirstRecording) {
  TempDir dir;
  ManualClock clock;
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(store->path(), dir.File("nonces.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("nonces.json")));

  auto first = store->Check("n1", at("2026-12-15T13:00:00.250+02:00"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(*first);
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")), R"({"n1":"2026-12-15T13:00:00.25+02:00"})");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("nonces.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The second check of the same nonce answers true and writes nothing.
  const ino_t inode = inodeOf(dir.File("nonces.json"));
  auto again = store->Check("n1", at("2026-12-15T13:00:00Z"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(inodeOf(dir.File("nonces.json")), inode);
}

TEST(NonceStore, FileIsSortedCompactAndKeepsOffsetsAndFractions) {
  TempDir dir;
  ManualClock clock;
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value());
  for (const char* n : {"b", "\xc3\xa9", "B", "a", "a\"q", "10", "9"}) {
    ASSERT_FALSE(*store->Check(n, at("2026-12-16T00:00:00Z")));
  }
  ASSERT_FALSE(*store->Check("late", at("2026-12-16T02:00:00.123456789+02:00")));
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")),
            R"({"10":"2026-12-16T00:00:00Z","9":"2026-12-16T00:00:00Z",)"
            R"("B":"2026-12-16T00:00:00Z","a":"2026-12-16T00:00:00Z",)"
            R"("a\"q":"2026-12-16T00:00:00Z","b":"2026-12-16T00:00:00Z",)"
            R"("late":"2026-12-16T02:00:00.123456789+02:00",)"
            "\"\xc3\xa9\":\"2026-12-16T00:00:00Z\"}");

  // Reopened, every nonce is still refused and the offset is kept.
  auto reopened = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(reopened.has_value());
  for (const char* n : {"b", "\xc3\xa9", "B", "a", "a\"q", "10", "9", "late"}) {
    EXPECT_TRUE(*reopened->Check(n, at("2026-12-16T00:00:00Z"))) << n;
  }
  ASSERT_FALSE(*reopened->Check("new", at("2026-12-17T00:00:00Z")));
  EXPECT_THAT(ReadBytes(dir.File("nonces.json")),
              HasSubstr(R"("late":"2026-12-16T02:00:00.123456789+02:00")"));
}

// Each record names the job that spent its nonce, so that the same job
// offered again is told from another job reusing the nonce; a file an
// older agent wrote (expiries only) loads, and its nonces stay refused for
// every job.
TEST(NonceStore, RecordsTheJobThatSpentEachNonceAndReadsTheOlderForm) {
  TempDir dir;
  ManualClock clock;
  WriteBytes(dir.File("nonces.json"), R"({"old":"2026-12-16T00:00:00Z"})");
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE(store->Holds("old"));
  EXPECT_FALSE(store->SpentBy("old", "J1")) << "an old record names no job";
  EXPECT_FALSE(store->SpentBy("old", ""));

  ASSERT_FALSE(*store->Check("n1", at("2026-12-16T01:00:00+01:00"), "J1"));
  // An id that is not an identifier is not kept; the nonce still is.
  ASSERT_FALSE(*store->Check("n2", at("2026-12-16T00:00:00Z"), "../J2"));
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")),
            R"({"n1":{"expiry":"2026-12-16T01:00:00+01:00","job":"J1"},)"
            R"("n2":"2026-12-16T00:00:00Z","old":"2026-12-16T00:00:00Z"})");
  EXPECT_TRUE(store->SpentBy("n1", "J1"));
  EXPECT_FALSE(store->SpentBy("n1", "J2"));
  EXPECT_FALSE(store->SpentBy("n2", "../J2"));
  EXPECT_TRUE(*store->Check("n1", at("2026-12-16T00:00:00Z"), "J2")) << "another job, same nonce";

  auto reopened = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_TRUE(reopened->SpentBy("n1", "J1"));
  for (const char* n : {"n1", "n2", "old"}) EXPECT_TRUE(reopened->Holds(n)) << n;

  // A record that cannot say until when its nonce is spent stops the agent
  // rather than forget it.
  for (const char* text : {R"({"n":{"job":"J1"}})",
                           R"({"n":{"expiry":"2026-12-16T00:00:00Z",)"
                           R"("job":"J1","extra":1}})",
                           R"({"n":7})"}) {
    WriteBytes(dir.File("nonces.json"), text);
    auto bad = LoadNonceStore(dir.path(), clock.fn());
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_THAT(bad.error().Message(), HasSubstr("refusing to start with an empty replay defence: "
                                                 "nonce \"n\": "))
        << text;
  }
}

// An entry lapses 300s (the clock skew privileged intents tolerate) after
// its expiry, so a clock stepped back by that much still finds it.
TEST(NonceStore, EntriesDropAtLoadAndAtEachRecordingOnceTheSkewPastExpiryHasPassed) {
  TempDir dir;
  ManualClock clock;
  const std::string original =
      R"({"old":"2026-12-14T12:00:00Z","live":"2026-12-16T12:00:00+01:00",)"
      R"("stepped":"2026-12-15T11:55:00.001Z","edge":"2026-12-15T11:55:00Z"})";
  WriteBytes(dir.File("nonces.json"), original);
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->size(), 2u);  // "edge" lapses exactly now: not after it
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")), original);  // not rewritten at load
  EXPECT_TRUE(*store->Check("stepped", at("2026-12-15T13:00:00Z")));
  EXPECT_FALSE(*store->Check("old", at("2026-12-15T13:00:00Z")));
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")),
            R"({"live":"2026-12-16T12:00:00+01:00","old":"2026-12-15T13:00:00Z",)"
            R"("stepped":"2026-12-15T11:55:00.001Z"})");

  // An entry whose lapse equals the instant of a later recording is pruned
  // by it; until then it still counts as seen, past its expiry too.
  *clock.now = at("2026-12-15T13:05:00Z").instant;
  EXPECT_TRUE(*store->Check("old", at("2026-12-15T13:00:00Z")));
  EXPECT_FALSE(*store->Check("next", at("2026-12-15T14:00:00Z")));
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")),
            R"({"live":"2026-12-16T12:00:00+01:00","next":"2026-12-15T14:00:00Z"})");
}

TEST(NonceStore, LoadFailuresStopTheAgent) {
  TempDir dir;
  const std::string file = dir.File("nonces.json");
  for (const char* empty : {"{}", "null", " null\n"}) {
    WriteBytes(file, empty);
    auto store = LoadNonceStore(dir.path());
    ASSERT_TRUE(store.has_value()) << empty;
    EXPECT_EQ(store->size(), 0u);
  }
  for (const char* bad : {"not json", "", "[]", R"({"n": 5})", R"({"n": "soon"})",
                          R"({"n": "2026-12-15T12:00:00Z"} x)"}) {
    WriteBytes(file, bad);
    auto store = LoadNonceStore(dir.path());
    ASSERT_FALSE(store.has_value()) << bad;
    EXPECT_THAT(store.error().Message(),
                StartsWith("agent: " + file +
                           " is unreadable; refusing to start with an empty replay defence: "))
        << bad;
  }
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto unreadable = LoadNonceStore(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(),
            "agent: reading " + file + ": read " + file + ": is a directory");
}

TEST(NonceStore, RefusesNoncesWithoutValueOrExpiry) {
  TempDir dir;
  auto store = LoadNonceStore(dir.path());
  ASSERT_TRUE(store.has_value());
  auto empty = store->Check("", at("2026-12-16T00:00:00Z"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "agent: a signed job must carry a nonce");
  auto no_expiry = store->Check("n", base::Timestamp{});
  ASSERT_FALSE(no_expiry.has_value());
  EXPECT_EQ(no_expiry.error().Message(),
            "agent: a signed job's nonce needs the expiry its signature covers");
  EXPECT_FALSE(std::filesystem::exists(dir.File("nonces.json")));
}

// The directory is made immutable (which binds root too, unlike a mode).
TEST(NonceStore, UnwritableDirectoryFailsWithoutRememberingTheNonce) {
  TempDir dir;
  ManualClock clock;
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE(*store->Check("kept", at("2026-12-16T00:00:00Z")));
  const std::string before = ReadBytes(dir.File("nonces.json"));
  if (system(("chattr +i " + dir.path() + " 2>/dev/null").c_str()) != 0) {
    if (geteuid() == 0) GTEST_SKIP() << "chattr +i is not available here";
    chmod(dir.path().c_str(), 0500);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = store->Check("n", at("2026-12-16T00:00:00Z"));
    ASSERT_FALSE(r.has_value()) << "attempt " << attempt;
    EXPECT_THAT(r.error().Message(),
                StartsWith("agent: creating a temporary file in " + dir.path() + ": open "));
  }
  EXPECT_EQ(store->size(), 1u);
  if (system(("chattr -i " + dir.path() + " 2>/dev/null").c_str()) != 0) {
    chmod(dir.path().c_str(), 0700);
  }
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")), before);
  // Once the directory works again the same nonce is new and recorded.
  auto r = store->Check("n", at("2026-12-16T00:00:00Z"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(*store->Check("n", at("2026-12-16T00:00:00Z")));
}

// Nothing outside the bounds reaches memory or disk: not a nonce past
// kMaxNonceBytes, not an expiry past kMaxNonceLifetime ahead.
TEST(NonceStore, RefusesNoncesAndExpiriesPastTheirBoundsWithoutRecordingThem) {
  TempDir dir;
  ManualClock clock;
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value());
  const base::Timestamp tomorrow = at("2026-12-16T12:00:00Z");
  struct Case {
    std::string what, nonce;
    base::Timestamp expiry;
    std::string error;  // empty: recorded
  };
  const std::vector<Case> cases = {
      {"a 1 MiB nonce", std::string(1 << 20, 'n'), tomorrow,
       "agent: a nonce of 1048576 bytes is longer than the 128 this store records"},
      {"one byte too long", std::string(129, 'x'), tomorrow,
       "agent: a nonce of 129 bytes is longer than the 128 this store records"},
      {"year 9999", "far", at("9999-12-31T23:59:59Z"),
       "agent: a nonce's expiry 9999-12-31T23:59:59Z is more than 14 days ahead; the store keeps "
       "none that long"},
      {"a nanosecond past the lifetime", "late", at("2026-12-29T14:00:00.000000001+02:00"),
       "agent: a nonce's expiry 2026-12-29T14:00:00.000000001+02:00 is more than 14 days ahead; "
       "the store keeps none that long"},
      {"the longest nonce", std::string(128, 'x'), tomorrow, ""},
      {"exactly the lifetime ahead", "edge", at("2026-12-29T14:00:00+02:00"), ""},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    auto r = store->Check(c.nonce, c.expiry);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
      EXPECT_FALSE(*r) << c.what;
      ++recorded;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().Message(), c.error) << c.what;
    }
    EXPECT_EQ(store->size(), recorded) << c.what;
  }
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")), R"({"edge":"2026-12-29T14:00:00+02:00",")" +
                                                    std::string(128, 'x') +
                                                    R"(":"2026-12-16T12:00:00Z"})");
}

// A store file of `count` live nonces "held-0".. that lapse one second
// apart from an hour after the manual clock's start.
std::map<std::string, base::Timestamp> heldNonces(size_t count) {
  std::map<std::string, base::Timestamp> seen;
  for (size_t i = 0; i < count; ++i) {
    seen.emplace("held-" + std::to_string(i),
                 base::Timestamp::UTC(at("2026-12-15T13:00:00Z").instant +
                                      absl::Seconds(static_cast<int64_t>(i))));
  }
  return seen;
}

// At kMaxNonces live entries nothing new is recorded and the file is left
// as it is, while every held nonce still answers true, after a restart too.
// Once an entry lapses there is room again, and the store stays at its cap.
TEST(NonceStore, AFullStoreRefusesNewNoncesAndStillRefusesReplays) {
  TempDir dir;
  ManualClock clock;
  const std::string text = *EncodeNonces(heldNonces(kMaxNonces));
  WriteBytes(dir.File("nonces.json"), text);
  for (int restart = 0; restart < 2; ++restart) {
    auto store = LoadNonceStore(dir.path(), clock.fn());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    ASSERT_EQ(store->size(), kMaxNonces);
    const ino_t inode = inodeOf(dir.File("nonces.json"));
    auto fresh = store->Check("fresh", at("2026-12-15T14:00:00Z"));
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().Message(),
              "agent: the replay store is full: it holds 10000 nonces of jobs still valid; "
              "privileged jobs are refused until the first of them lapses at "
              "2026-12-15T13:05:00Z");
    for (const char* held : {"held-0", "held-4711", "held-9999"}) {
      auto again = store->Check(held, at("2026-12-15T14:00:00Z"));
      ASSERT_TRUE(again.has_value()) << held << ": " << again.error().Message();
      EXPECT_TRUE(*again) << held;
    }
    EXPECT_EQ(store->size(), kMaxNonces);
    EXPECT_EQ(inodeOf(dir.File("nonces.json")), inode);
    EXPECT_EQ(ReadBytes(dir.File("nonces.json")), text);
  }

  // held-0 lapses (with the skew) at 13:05:00, held-1 a second later.
  *clock.now = at("2026-12-15T13:05:00Z").instant;
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value());
  auto fresh = store->Check("fresh", at("2026-12-15T14:00:00Z"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_FALSE(*fresh);
  EXPECT_EQ(store->size(), kMaxNonces);
  auto next = store->Check("next", at("2026-12-15T14:00:00Z"));
  ASSERT_FALSE(next.has_value());
  EXPECT_THAT(next.error().Message(), StartsWith("agent: the replay store is full: "));
  auto reopened = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(*reopened->Check("fresh", at("2026-12-15T14:00:00Z")));
  EXPECT_TRUE(*reopened->Check("held-1", at("2026-12-15T14:00:00Z")));
}

// An older agent bounded nothing: its file may hold nonces of any length
// and expiries in year 9999, and may be larger than the agent reads.
TEST(NonceStore, FilesAnOlderAgentWroteLoadWhatCanBeCheckedOrRefuseEverything) {
  TempDir dir;
  ManualClock clock;
  const std::string huge(1 << 20, 'h');
  WriteBytes(dir.File("nonces.json"), "{\"" + huge + R"(":"9999-12-31T23:59:59Z",)" +
                                          R"("far":"9999-12-31T23:59:59Z",)" +
                                          R"("near":"2026-12-15T13:00:00Z"})");
  auto store = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // The 1 MiB nonce can never pass acceptance again, so it is not kept; a
  // short one stays found however far its expiry lies.
  EXPECT_EQ(store->size(), 2u);
  EXPECT_TRUE(*store->Check("far", at("2026-12-16T00:00:00Z")));
  EXPECT_TRUE(*store->Check("near", at("2026-12-16T00:00:00Z")));
  ASSERT_FALSE(*store->Check("new", at("2026-12-16T00:00:00Z")));
  EXPECT_EQ(ReadBytes(dir.File("nonces.json")),
            R"({"far":"9999-12-31T23:59:59Z","near":"2026-12-15T13:00:00Z",)"
            R"("new":"2026-12-16T00:00:00Z"})");

  // A file past the read limit (sparse, so the test writes little) opens a
  // store that refuses every check and never touches the file.
  const std::string file = dir.File("nonces.json");
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(kMaxNonceFileBytes) + 1), 0);
  auto big = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  ASSERT_TRUE(big->unusable().has_value());
  const std::string why = "agent: " + file +
                          " is larger than the 67108864 bytes this agent reads, so replays "
                          "cannot be checked; privileged jobs are refused until the file is "
                          "cleared";
  EXPECT_EQ(big->unusable()->Message(), why);
  const ino_t inode = inodeOf(file);
  for (const char* nonce : {"far", "new", "unseen"}) {
    auto r = big->Check(nonce, at("2026-12-16T00:00:00Z"));
    ASSERT_FALSE(r.has_value()) << nonce;
    EXPECT_EQ(r.error().Message(), why);
  }
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(std::filesystem::file_size(file), kMaxNonceFileBytes + 1);

  // At the limit the file is read as before (here: not JSON).
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(kMaxNonceFileBytes)), 0);
  auto at_limit = LoadNonceStore(dir.path(), clock.fn());
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_THAT(at_limit.error().Message(), HasSubstr("refusing to start with an empty replay"));
}

TEST(NonceStore, ConcurrentChecksOfOneNonceAnswerFalseOnce) {
  TempDir dir;
  auto store = LoadNonceStore(dir.path());
  ASSERT_TRUE(store.has_value());
  std::atomic<int> fresh = 0, seen = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = store->Check("same", base::Timestamp::UTC(absl::Now() + absl::Hours(1)));
      if (r && !*r) ++fresh;
      if (r && *r) ++seen;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(seen.load(), 7);
}

// A child records nonces and reports each one after Check returned; it is
// killed at a random moment. Reopened, the store refuses every reported
// nonce.
TEST(NonceStore, ReopenedAfterSigkillRefusesEveryRecordedNonce) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> delay_ms(5, 60);
  for (int round = 0; round < 15; ++round) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto store = LoadNonceStore(dir.path());
      if (!store) _exit(3);
      for (int i = 0;; ++i) {
        const std::string nonce = "nonce-" + std::to_string(i) + "\n";
        auto seen = store->Check(nonce.substr(0, nonce.size() - 1),
                                 base::Timestamp::UTC(absl::Now() + absl::Hours(1)));
        if (!seen || *seen) _exit(4);
        if (write(fds[1], nonce.data(), nonce.size()) < 0) _exit(5);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    std::string reported;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<size_t>(n));
    close(fds[0]);

    auto store = LoadNonceStore(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    size_t count = 0;
    for (size_t start = 0, nl; (nl = reported.find('\n', start)) != std::string::npos;
         start = nl + 1, ++count) {
      const std::string nonce = reported.substr(start, nl - start);
      auto seen = store->Check(nonce, base::Timestamp::UTC(absl::Now() + absl::Hours(1)));
      ASSERT_TRUE(seen.has_value());
      EXPECT_TRUE(*seen) << "round " << round << ": " << nonce << " was forgotten";
    }
    EXPECT_GE(store->size(), count);
  }
}

}  // namespace
}  // namespace morlend::agent::jobs
