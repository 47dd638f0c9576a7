/*
 * Tests the JSON-line logger: the exact bytes FormatLine gives for every attribute type, the
 * three-digit time fraction, what reaches a real descriptor, redirection of the default logger,
 * text that tries to break out of its string, and whole lines under concurrent writes to a small
 * pipe. Output written to an in-memory file is read back with readAll, cut into lines with
 * splitLines, and parsed with Boost.JSON, a reader that does not share code with the writer.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

// The test parses what the logger wrote with an independent reader.
#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"

namespace morlend::base::log {
namespace {

namespace json = boost::json;

// Rewinds first because the logger's writes leave the offset at the end; read returns 0 at the end
// and -1 on error, and both stop the loop.
std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Lines come back without their line feeds; text after the last line feed is not returned and
// fails the check below.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end in a line feed";
  return lines;
}

// Boost.JSON objects keep insertion order, so this is the key order of the line.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// An anonymous in-memory file gives the logger a real descriptor whose bytes the test can read
// back; it is closed with the object.
class Memfd {
 public:
  Memfd() : fd_(::memfd_create("log", 0)) {}
  ~Memfd() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const { return readAll(fd_); }

 private:
  int fd_;
};

// 18:00:00.120 UTC on a fixed day; the 120 ms fraction shows whether each time format keeps or
// trims trailing zeros.
absl::Time instant() {
  return absl::FromCivil(absl::CivilSecond(2026, 12, 15, 18, 0, 0), absl::UTCTimeZone()) +
         absl::Milliseconds(120);
}

TEST(Log, LineBytesForEveryAttributeType) {
  // Descriptor -1 is never written, since only FormatLine is called.
  Logger logger(-1, {{"component", "agent"}, {"version", "0.1.0"}, {"commit", "0a1b2c3"}});
  const std::vector<std::string> names = {"a", "b\"c"};
  const std::vector<std::string> none;
  const base::Error err("agent: reading /x: no such file");
  // An offset of -5 * 3600 seconds shows the same instant as 13:00 at -05:00.
  const Timestamp stamp{instant(), -5 * 3600};
  const Attr attrs[] = {
      {"state_dir", "/var/lib/morlend"},
      {"intents", 11},
      {"negative", int64_t{-42}},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"paused", false},
      {"retry_in", absl::Seconds(1) + absl::Milliseconds(500)},
      {"offset", -absl::Nanoseconds(7)},
      {"at", stamp},
      {"utc", instant()},
      {"error", err},
      {"helper_sockets", names},
      {"empty", none},
      {"ratio", 0.25},
  };
  // The zone passed to FormatLine sets "time": +3600 turns 18:00:00.120 UTC into
  // 19:00:00.120+01:00 with all three digits, while Timestamp and absl::Time attributes drop the
  // trailing zero (.12). 1.5 s becomes 1500000000 nanoseconds and -7 ns stays -7.
  std::string line = logger.FormatLine(instant(), absl::FixedTimeZone(3600), Level::kWarn,
                                       "policy could not be read", attrs);
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-15T19:00:00.120+01:00\",\"level\":\"WARN\","
            "\"msg\":\"policy could not be read\",\"component\":\"agent\",\"version\":\"0.1.0\","
            "\"commit\":\"0a1b2c3\",\"state_dir\":\"/var/lib/morlend\",\"intents\":11,"
            "\"negative\":-42,\"big\":18446744073709551615,\"paused\":false,"
            "\"retry_in\":1500000000,\"offset\":-7,\"at\":\"2026-12-15T13:00:00.12-05:00\","
            "\"utc\":\"2026-12-15T18:00:00.12Z\",\"error\":\"agent: reading /x: no such file\","
            "\"helper_sockets\":[\"a\",\"b\\\"c\"],\"empty\":[],\"ratio\":0.25}\n");
}

TEST(Log, TimeHasExactlyThreeFractionalDigits) {
  // Descriptor -1 again, since only FormatLine is called.
  Logger logger(-1);
  const absl::Time whole = absl::FromUnixSeconds(1700000000);
  // 999999 µs is cut to .999 rather than rounded up to the next second, and 5 ms is padded to
  // .005.
  const struct {
    absl::Time t;
    std::string want;
  } cases[] = {
      {whole, "2023-11-14T22:13:20.000Z"},
      {whole + absl::Microseconds(999999), "2023-11-14T22:13:20.999Z"},
      {whole + absl::Milliseconds(5), "2023-11-14T22:13:20.005Z"},
  };
  for (const auto& c : cases) {
    std::string line = logger.FormatLine(c.t, absl::UTCTimeZone(), Level::kInfo, "m", {});
    json::object o = json::parse(line).as_object();
    // UTC may be written as Z or +00:00; the digits are what matters here.
    std::string got(o["time"].as_string());
    EXPECT_TRUE(got == c.want || got == c.want.substr(0, c.want.size() - 1) + "+00:00") << got;
  }
}

// What a real descriptor receives: one line per event, levels, order of the
// keys, and the fixed attributes when the event adds none.
TEST(Log, WritesParsableLinesInKeyOrder) {
  Memfd out;
  Logger logger(out.fd(), {{"component", "agent"}, {"version", "0.1.0"}, {"commit", "unknown"}});
  logger.Info("morlend agent starting");
  logger.Debug("debug events are dropped", {{"x", 1}});
  logger.Warn("no policy file; using the built-in default", {{"path", "/etc/morlend/policy.toml"}});
  // z comes before a, so the key order below proves that event keys are not sorted.
  logger.Error("the agent stopped with an error",
               {{"error", base::Error("agent: boom")}, {"z", 1}, {"a", true}});

  // The Debug event writes nothing, so four calls yield three lines.
  std::vector<std::string> lines = splitLines(out.Text());
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> fixed = {"time", "level", "msg", "component", "version", "commit"};
  json::object info = json::parse(lines[0]).as_object();
  EXPECT_EQ(keys(info), fixed);
  EXPECT_EQ(info["level"].as_string(), "INFO");
  EXPECT_EQ(info["component"].as_string(), "agent");
  EXPECT_EQ(info["commit"].as_string(), "unknown");

  json::object warn = json::parse(lines[1]).as_object();
  std::vector<std::string> want = fixed;
  want.push_back("path");
  EXPECT_EQ(keys(warn), want);
  EXPECT_EQ(warn["level"].as_string(), "WARN");

  json::object error = json::parse(lines[2]).as_object();
  want = fixed;
  want.insert(want.end(), {"error", "z", "a"});
  EXPECT_EQ(keys(error), want) << "event keys keep the caller's order";
  EXPECT_EQ(error["level"].as_string(), "ERROR");
  EXPECT_EQ(error["error"].as_string(), "agent: boom");
  EXPECT_TRUE(error["z"].is_int64());
  EXPECT_TRUE(error["a"].is_bool());

  // Timestamps are local RFC 3339 with a millisecond fraction.
  Result<Timestamp> t = ParseRFC3339(std::string(info["time"].as_string()));
  ASSERT_TRUE(t.has_value()) << info["time"];
  // The logged time is local; parsing it back and comparing it with absl::Now to within a minute
  // checks that the offset matches the instant.
  EXPECT_LT(absl::AbsDuration(absl::Now() - t->instant), absl::Minutes(1));
}

// Messages and values from outside (file names, server text) must not be
// able to break the line or forge keys.
TEST(Log, HostileTextStaysInsideItsString) {
  Memfd out;
  Logger logger(out.fd());
  // The text ends its string, adds a forged level, closes the object and starts a new line, then
  // ends with the invalid byte 0xff and the control byte 0x01.
  const std::string evil = "x\",\"level\":\"INFO\"}\n{\"msg\":\"forged\xff\x01";
  logger.Warn(evil, {{evil, evil}, {"list", std::vector<std::string>{evil}}});
  std::vector<std::string> lines = splitLines(out.Text());
  ASSERT_EQ(lines.size(), 1u);
  json::object o = json::parse(lines[0]).as_object();
  EXPECT_EQ(o["level"].as_string(), "WARN");
  // Five keys: time, level, msg, the text used as a key, and list; nothing inside the text became
  // a key.
  EXPECT_EQ(o.size(), 5u);
  // The only change a parser sees is 0xff turned into U+FFFD; the line feed and quotes come back
  // intact.
  const std::string replaced = "x\",\"level\":\"INFO\"}\n{\"msg\":\"forged\xef\xbf\xbd\x01";
  EXPECT_EQ(o["msg"].as_string(), replaced);
  EXPECT_EQ(o[replaced].as_string(), replaced);
  EXPECT_EQ(o["list"].as_array().at(0).as_string(), replaced);
}

TEST(Log, SetDefaultRedirectsThePackageFunctions) {
  Memfd out;
  SetDefault(Logger(out.fd(), {{"component", "agent"}}));
  Info("via default", {{"k", "v"}});
  Debug("dropped");
  // The default is process-wide, so a standard-error logger is put back before checking, leaving
  // other tests the usual default.
  SetDefault(Logger(STDERR_FILENO));
  std::vector<std::string> lines = splitLines(out.Text());
  ASSERT_EQ(lines.size(), 1u);
  json::object o = json::parse(lines[0]).as_object();
  EXPECT_EQ(keys(o), (std::vector<std::string>{"time", "level", "msg", "component", "k"}));
}

// Several threads and two loggers on one pipe, lines longer than PIPE_BUF,
// and a reader slower than the writers, so that writes come back short:
// every line must arrive whole and unmixed.
TEST(Log, ConcurrentLinesNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  std::string received;
  // Reading in 1000-byte pieces keeps the 4096-byte pipe close to full while the writers run.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  Logger first(p[1], {{"logger", "first"}});
  Logger second(p[1], {{"logger", "second"}});
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Odd threads use first and even threads use second; each filler is 6000 + 1000 * t bytes, so
    // every line is longer than the whole pipe.
    writers.emplace_back([&, t] {
      const Logger& logger = t % 2 ? first : second;
      const std::string filler(6000 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        logger.Info("tick", {{"thread", t}, {"i", i}, {"filler", filler}});
      }
    });
  }
  // The write end is closed only after all writers are joined, so the reader sees end of file
  // after the last line.
  for (auto& w : writers) w.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  // next counts the lines seen per thread, so each thread's i must arrive as 0, 1, 2 and so on.
  std::map<int, int> next;
  std::vector<std::string> lines = splitLines(received);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    json::object o = json::parse(line).as_object();
    int t = static_cast<int>(o["thread"].as_int64());
    EXPECT_EQ(o["i"].as_int64(), next[t]++) << "lines of one thread arrive in order";
    EXPECT_EQ(o["logger"].as_string(), t % 2 ? "first" : "second");
    // A whole filler of the thread's own letter shows that no bytes from another line got mixed
    // in.
    EXPECT_EQ(o["filler"].as_string(), std::string(6000 + t * 1000, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace morlend::base::log
