// The host's systemd services, sockets and timers, asked of the systemd
// manager over the system bus.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/record.h"

namespace morlend::collect {

// One unit with its states, worded as systemd words them.
struct Unit {
  std::string Name;
  std::string Description;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Unit::Name),
                           json::Field("description", &Unit::Description, json::kOmitEmpty),
                           json::Field("loadState", &Unit::LoadState),
                           json::Field("activeState", &Unit::ActiveState),
                           json::Field("subState", &Unit::SubState));
  }
  friend bool operator==(const Unit&, const Unit&) = default;
};

// The most units ListUnits returns.
inline constexpr size_t kMaxUnits = 500;

// The unit name patterns asked for, in this order. No filter on state.
inline constexpr const char* kUnitPatterns[] = {"*.service", "*.socket", "*.timer"};

struct UnitList {
  std::vector<Unit> units;  // sorted by name, at most kMaxUnits
  bool truncated = false;   // more than kMaxUnits matched
};

// Lists every loaded unit matching kUnitPatterns over a private connection
// to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket),
// which lives for this call only. The call has no time limit of its own: it
// waits on the bus together with `ctx`, so cancelling `ctx` ends it at once.
// Errors:
//   "collect: connecting to systemd over D-Bus: ..." when there is no bus
//     or the bus refuses this user;
//   "collect: listing units: ..." when the manager fails the call, answers
//     with something unreadable, or `ctx` ends first (wrapping ctx.Err()).
[[nodiscard]] base::Result<UnitList> ListUnits(const base::Context& ctx);

}  // namespace morlend::collect
