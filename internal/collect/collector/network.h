// The "network" section of the facts: the host's interfaces other than
// loopback, with MTU, administrative state and addresses.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/record.h"
#include "internal/json/value.h"

namespace morlend::collect::collector {

// The most addresses listed per interface.
inline constexpr size_t kMaxAddresses = 10;

// Written when no interface other than loopback is visible: a service
// manager that forbids netlink sockets hides every interface.
inline constexpr std::string_view kNoInterfacesNote =
    "no non-loopback interfaces were visible; check RestrictAddressFamilies includes AF_NETLINK";

struct NetworkInterface {
  std::string name;
  int64_t mtu = 0;
  bool up = false;
  std::vector<std::string> addresses;  // prefix notation, byte order, at most kMaxAddresses
  bool addresses_truncated = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &NetworkInterface::name),
                           json::Field("mtu", &NetworkInterface::mtu),
                           json::Field("up", &NetworkInterface::up),
                           json::Field("addresses", &NetworkInterface::addresses, json::kOmitEmpty),
                           json::Field("addressesTruncated", &NetworkInterface::addresses_truncated,
                                       json::kOmitEmpty));
  }
};

// The section, read from the kernel's interface and address lists over
// rtnetlink: {"interfaces": [...]} sorted by name, or an empty list and
// "note" when nothing but loopback is visible. Fails only when the
// interface list cannot be read; an unreadable address list leaves every
// interface without addresses. The context is not used: both lists are
// single kernel round trips.
[[nodiscard]] base::Result<json::Value> CollectNetwork(const base::Context& ctx);

namespace detail {
// An interface's addresses as the section writes them.
struct LinkAddress {
  int index = 0;
  std::string text;  // "10.0.0.2/8", "fd00::1/64"
};
struct Link {
  int index = 0;
  std::string name;
  int64_t mtu = 0;
  bool up = false;
  bool loopback = false;
};
// Builds the section from the two lists (addresses absent: their listing
// failed).
[[nodiscard]] base::Result<json::Value> NetworkSection(const std::vector<Link>& links,
                                                       const std::vector<LinkAddress>* addresses);
}  // namespace detail

}  // namespace morlend::collect::collector
