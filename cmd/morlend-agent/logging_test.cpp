/*
 * Checks that SetupLogging sends the default logger's output to standard error by swapping fd 2
 * for an in-memory file, logging at three levels, and parsing each captured line as a JSON object.
 * The expected key lists pin both the presence and the order of the fixed attributes.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "cmd/morlend-agent/commands.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"

namespace morlend::cmd {
namespace {

// Rewinds first, since the logger's writes left the shared file offset at the end, then reads
// until end of file or an error.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// SetupLogging must send the default logger's lines to standard error, with
// the three fixed attributes even when the event adds nothing.
TEST(SetupLogging, DefaultLoggerWritesAgentLinesToStandardError) {
  int capture = ::memfd_create("stderr", 0);
  ASSERT_GE(capture, 0);
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(capture, 2), 2);
  SetupLogging();
  base::log::Info("morlend agent starting");
  base::log::Warn("not enrolled; reporting local state only", {{"note", "enrol it"}});
  // Expected to produce no line: the assertion below allows exactly two.
  base::log::Debug("dropped");
  ::dup2(saved, 2);
  ::close(saved);
  base::log::SetDefault(base::log::Logger(2));

  std::string text = readAll(capture);
  ::close(capture);
  std::vector<std::string> lines;
  // Text after the last line feed is not collected.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  // Keys are compared in order: the built-in fields, then the three fixed attributes, then the
  // event's own.
  const std::vector<std::string> want_keys[] = {
      {"time", "level", "msg", "component", "version", "commit"},
      {"time", "level", "msg", "component", "version", "commit", "note"},
  };
  const char* levels[] = {"INFO", "WARN"};
  for (size_t i = 0; i < lines.size(); ++i) {
    boost::json::object o = boost::json::parse(lines[i]).as_object();
    EXPECT_EQ(keys(o), want_keys[i]) << lines[i];
    EXPECT_EQ(o["level"].as_string(), levels[i]);
    EXPECT_EQ(o["component"].as_string(), "agent");
    EXPECT_EQ(std::string(o["version"].as_string()), buildinfo::Version);
    EXPECT_EQ(std::string(o["commit"].as_string()), buildinfo::Revision());
  }
}

}  // namespace
}  // namespace morlend::cmd
