// Window specifications: parsing never crashes, and a parsed window keeps
// its invariants and answers consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/policy/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the zone, the rest is the window text.
  static const absl::TimeZone zones[] = {
      absl::UTCTimeZone(), *morlend::policy::LoadZone("Europe/Berlin"),
      *morlend::policy::LoadZone("America/New_York"), *morlend::policy::LoadZone("Asia/Kolkata")};
  const absl::TimeZone& zone = zones[data[0] % 4];
  std::string_view spec(reinterpret_cast<const char*>(data + 1), size - 1);
  auto w = morlend::policy::ParseWindow(spec, zone);
  if (!w) return 0;
  if (!w->Always()) {
    bool any = false;
    for (bool d : w->days()) any = any || d;
    if (!any || w->start_minutes() < 0 || w->start_minutes() > 1439 || w->length_minutes() < 1 ||
        w->length_minutes() > 1440 || w->text().empty()) {
      std::abort();
    }
  }
  // Across a year of instants, NextOpen is never before t, is open, and
  // is at most eight days away.
  for (int64_t s = 1704067200; s < 1735689600; s += 86400 * 13 + 3607) {
    absl::Time t = absl::FromUnixSeconds(s);
    auto next = w->NextOpen(morlend::base::Timestamp::UTC(t));
    if (next.IsZero() || next.instant < t || !w->Contains(next.instant) ||
        next.instant - t > absl::Hours(24 * 8)) {
      std::abort();
    }
    if (w->Contains(t) != (next.instant == t)) std::abort();
  }
  return 0;
}
