// Maintenance windows: the weekly slots in which the agent may reboot.
//
// A window opens on selected weekdays at one wall-clock time of its zone and
// stays open for a fixed number of elapsed minutes (1..1440), so a window
// that opens late in the evening runs past midnight, and on a night when the
// zone changes its clock it closes an hour earlier or later on the wall
// clock.
//
// Grammar, after trimming white space:
//   ""                      always open
//   "HH:MM-HH:MM"           every day
//   "<days> HH:MM-HH:MM"    days: daily | any | * | everyday, or a comma list
//                           of day names and ranges ("mon-fri", "sat,sun")
//
// Opening times that the zone's clock skips or repeats resolve to one
// instant: a time inside a spring-forward gap opens at the moment of the
// jump (the first wall time that exists after it), and a time that occurs
// twice opens at its first occurrence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"

namespace morlend::policy {

class Window {
 public:
  // The empty window: no days, never open. Only ParseWindow makes windows
  // that callers use.
  Window() = default;

  // Whether the window is open at instant t.
  [[nodiscard]] bool Contains(absl::Time t) const;

  // `t` itself (in its own offset) when the window is open at t; otherwise
  // the next opening after t, written in the window's zone; otherwise (a
  // window with no days) the zero Timestamp.
  [[nodiscard]] base::Timestamp NextOpen(const base::Timestamp& t) const;

  // "always" for the always-open window, else the window text as written.
  [[nodiscard]] std::string String() const;

  [[nodiscard]] bool Always() const { return always_; }
  // Index 0 is Sunday, 6 Saturday.
  [[nodiscard]] const std::array<bool, 7>& days() const { return days_; }
  [[nodiscard]] int64_t start_minutes() const { return start_minutes_; }
  [[nodiscard]] int64_t length_minutes() const { return length_minutes_; }
  [[nodiscard]] const absl::TimeZone& zone() const { return zone_; }
  // The trimmed specification, letter case kept; empty when always open.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  friend base::Result<Window> ParseWindow(std::string_view spec, const absl::TimeZone& zone);

  // The instant the window opens on civil day `day` of its zone.
  [[nodiscard]] absl::Time openingOn(absl::CivilDay day) const;

  bool always_ = false;
  std::array<bool, 7> days_{};
  int64_t start_minutes_ = 0;
  int64_t length_minutes_ = 0;
  absl::TimeZone zone_ = absl::UTCTimeZone();
  std::string text_;
};

// Parses a window specification read in `zone`. The errors are plain
// messages without a prefix, quoting the offending part:
//   "funday" is not a weekday / "24:00" has an hour outside 00-23 / ...
[[nodiscard]] base::Result<Window> ParseWindow(std::string_view spec,
                                               const absl::TimeZone& zone = absl::UTCTimeZone());

// Looks a zone up by name: "" and "UTC" are UTC, "Local" is the host's zone,
// anything else an IANA name in the system's zone database. A name must be
// made of letters, digits and "/_-+" with no empty, "." or ".." component;
// anything else (paths, the loader's "file:" and "Fixed/" forms) is refused
// without touching the file system. The error reads "unknown time zone
// NAME".
[[nodiscard]] base::Result<absl::TimeZone> LoadZone(std::string_view name);

}  // namespace morlend::policy
