#include "internal/base/log.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "absl/time/clock.h"
#include "internal/base/file.h"
#include "internal/base/jsonstring.h"

namespace morlend::base::log {
namespace {

// These are never destroyed, so that a thread still logging while the
// process exits finds them intact.

// One lock for every logger: several loggers may share a descriptor (all
// of them usually write to standard error), and a line must never be split
// by another line.
std::mutex& writeMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::mutex& defaultMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const Logger>& defaultSlot() {
  static auto* slot =
      new std::shared_ptr<const Logger>(std::make_shared<const Logger>(STDERR_FILENO));
  return *slot;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void appendMember(std::string& out, std::string_view key, std::string_view json) {
  out += ',';
  AppendJSONString(out, key);
  out += ':';
  out += json;
}

}  // namespace

Attr::Attr(std::string_view key, std::string_view value) : key_(key) {
  AppendJSONString(json_, value);
}

Attr::Attr(std::string_view key, double value, int) : key_(key) {
  if (std::isnan(value)) {
    json_ = "\"NaN\"";
  } else if (std::isinf(value)) {
    json_ = value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    json_.assign(buf, ec == std::errc() ? end : buf);
  }
}

// Infinite durations saturate at the int64 range, which ToInt64Nanoseconds
// already does.
Attr::Attr(std::string_view key, absl::Duration value)
    : key_(key), json_(std::to_string(absl::ToInt64Nanoseconds(value))) {}

Attr::Attr(std::string_view key, const Timestamp& value) : key_(key) {
  AppendJSONString(json_, value.RFC3339());
}

Attr::Attr(std::string_view key, absl::Time value) : key_(key) {
  AppendJSONString(json_, Timestamp::UTC(value).RFC3339());
}

Attr::Attr(std::string_view key, const base::Error& value) : key_(key) {
  AppendJSONString(json_, value.Message());
}

Attr::Attr(std::string_view key, std::span<const std::string> value) : key_(key) {
  json_ = '[';
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) json_ += ',';
    AppendJSONString(json_, value[i]);
  }
  json_ += ']';
}

Logger::Logger(int fd, std::vector<Attr> fixed) : fd_(fd) {
  for (const Attr& a : fixed) appendMember(fixed_, a.key(), a.json());
}

std::string Logger::FormatLine(absl::Time t, const absl::TimeZone& zone, Level level,
                               std::string_view msg, std::span<const Attr> attrs) const {
  std::string line;
  line.reserve(128 + fixed_.size() + msg.size());
  line += "{\"time\":";
  AppendJSONString(line, RFC3339Millis(t, zone));
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  line += fixed_;
  for (const Attr& a : attrs) appendMember(line, a.key(), a.json());
  line += "}\n";
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (level < Level::kInfo) return;
  std::string line = FormatLine(absl::Now(), absl::LocalTimeZone(), level, msg, attrs);
  std::lock_guard lock(writeMutex());
  // A logger has nowhere to report its own failure; a line that cannot be
  // written is dropped.
  (void)WriteAll(fd_, line, "log output");
}

std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(defaultMutex());
  return defaultSlot();
}

void SetDefault(Logger logger) {
  auto next = std::make_shared<const Logger>(std::move(logger));
  std::lock_guard lock(defaultMutex());
  defaultSlot() = std::move(next);
}

}  // namespace morlend::base::log
