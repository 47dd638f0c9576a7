// Structured logging as JSON lines.
//
// Each event is one JSON object on one line:
//
//   {"time":"2026-12-15T18:00:00.123+01:00","level":"INFO","msg":"starting",
//    "component":"agent","version":"0.1.0","commit":"0a1b2c3","state_dir":"/var/lib/morlend"}
//
// "time" is the event's local time with exactly three fractional digits,
// "level" is INFO, WARN or ERROR, then come the logger's fixed attributes,
// then the event's own attributes in the order the caller gave them. Debug
// events are dropped.
//
// Every line is written with one write(2) (retried on EINTR and short writes)
// while a process-wide lock is held, so lines from several threads or several
// loggers on the same descriptor never interleave.
//
// Until SetDefault is called the default logger writes the same JSON lines to
// standard error, without fixed attributes.
//
//   log::Info("starting", {{"state_dir", dir}, {"retry_in", absl::Seconds(3)}});
//   log::Warn("policy could not be read", {{"path", path}, {"error", err}});
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"

namespace morlend::base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One key and its value, encoded as JSON when the attribute is made. The
// value's type decides the encoding:
//   strings                 JSON string
//   integers                JSON number
//   bool                    true / false
//   double                  JSON number (NaN and infinities as strings)
//   absl::Duration          whole nanoseconds, a JSON number
//   base::Timestamp         RFC 3339 string in the offset it carries
//   absl::Time              RFC 3339 string in UTC
//   base::Error             its message text
//   vector of strings       JSON array of strings
class Attr {
 public:
  Attr(std::string_view key, std::string_view value);
  Attr(std::string_view key, const std::string& value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, const char* value) : Attr(key, std::string_view(value)) {}
  // Only a real bool: a pointer or a double must not turn into one silently.
  template <typename T>
  requires std::same_as<T, bool> Attr(std::string_view key, T value)
      : key_(key), json_(value ? "true" : "false") {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
      Attr(std::string_view key, T value)
      : key_(key), json_(std::to_string(value)) {}
  template <typename T>
  requires std::floating_point<T> Attr(std::string_view key, T value)
      : Attr(key, static_cast<double>(value), 0) {}
  Attr(std::string_view key, absl::Duration value);
  Attr(std::string_view key, const Timestamp& value);
  Attr(std::string_view key, absl::Time value);
  Attr(std::string_view key, const base::Error& value);
  Attr(std::string_view key, std::span<const std::string> value);
  Attr(std::string_view key, const std::vector<std::string>& value)
      : Attr(key, std::span<const std::string>(value)) {}

  [[nodiscard]] const std::string& key() const { return key_; }
  // The value as JSON text.
  [[nodiscard]] const std::string& json() const { return json_; }

 private:
  Attr(std::string_view key, double value, int);

  std::string key_;
  std::string json_;
};

// A logger writing to one descriptor, with fixed attributes placed after
// "msg" on every line. Copies share the descriptor; the logger does not own
// or close it, so it must stay open while the logger is in use.
class Logger {
 public:
  explicit Logger(int fd, std::vector<Attr> fixed = {});

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The line Log would write at instant `t` in `zone`, line feed included.
  [[nodiscard]] std::string FormatLine(absl::Time t, const absl::TimeZone& zone, Level level,
                                       std::string_view msg, std::span<const Attr> attrs) const;

 private:
  int fd_;
  std::string fixed_;  // ,"key":value for each fixed attribute
};

// The process-wide default logger; every package logs through it.
[[nodiscard]] std::shared_ptr<const Logger> Default();
// Replaces the default logger. Safe while other threads are logging.
void SetDefault(Logger logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kError, msg, attrs);
}

}  // namespace morlend::base::log
