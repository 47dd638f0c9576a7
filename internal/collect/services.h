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
  std::string name;
  std::string description;
  std::string load_state;
  std::string active_state;
  std::string sub_state;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Unit::name),
                           json::Field("description", &Unit::description, json::kOmitEmpty),
                           json::Field("loadState", &Unit::load_state),
                           json::Field("activeState", &Unit::active_state),
                           json::Field("subState", &Unit::sub_state));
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
