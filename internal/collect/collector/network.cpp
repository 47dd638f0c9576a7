/*
 * Reads the host's interfaces and their addresses from the kernel over rtnetlink and turns them
 * into the JSON network section. Each list comes from one dump request on its own socket: dump
 * sends the request and hands every reply message to a callback, which listLinks and listAddresses
 * use to fill Link and LinkAddress records. NetworkSection joins addresses to links by interface
 * index, drops loopback, sorts, caps and encodes. CollectNetwork fails only on the link list; if
 * the address list fails, it passes a null pointer, so interfaces appear without addresses.
 */
#include "internal/collect/collector/network.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::collect::collector {
namespace {

// One dump request over a fresh NETLINK_ROUTE socket; `each` sees every
// message of the answer.
base::Result<void> dump(uint16_t type, uint8_t family,
                        const std::function<void(const nlmsghdr*)>& each) {
  base::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return base::Fail(base::SyscallError("netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // A zero nl_pid lets the kernel assign this socket's port id.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(base::SyscallError("netlink bind", errno));
  }
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  // The length covers the whole struct, so the kernel reads the rtgenmsg family after the header.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The receive loop matches this sequence number to ignore any message that does not answer this
  // request.
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return base::Fail(base::SyscallError("netlink send", errno));
  }
  // The buffer is reused for every datagram; a dump can span several reads, so the loop keeps
  // reading until NLMSG_DONE or an error.
  std::vector<char> buf(size_t{64} << 10);
  while (true) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the dump.
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("netlink receive", errno));
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    // NLMSG_NEXT lowers `left` as it walks, and NLMSG_OK stops at a trailing fragment too short
    // for a header.
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno in nlmsgerr, so it is negated; a payload too short
        // to hold nlmsgerr is refused before `error` is read.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return base::Fail("netlink: short error");
        return base::Fail(base::SyscallError("netlink dump", -e->error));
      }
      each(h);
    }
  }
}

base::Result<std::vector<detail::Link>> listLinks() {
  std::vector<detail::Link> links;
  TRY(dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    // Other message types, and messages too short for an ifinfomsg, are skipped.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    detail::Link link;
    link.index = info->ifi_index;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    // IFLA_PAYLOAD is the length left after the ifinfomsg, and RTA_NEXT lowers `len` as it steps
    // through the attributes.
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == IFLA_IFNAME) {
        // strnlen keeps the name inside the attribute and drops the trailing NUL.
        link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                         strnlen(static_cast<const char*>(RTA_DATA(a)), size));
      } else if (a->rta_type == IFLA_MTU && size >= sizeof(uint32_t)) {
        uint32_t mtu;
        // The value is copied out because attribute data is not guaranteed to be aligned for a
        // uint32_t read.
        memcpy(&mtu, RTA_DATA(a), sizeof mtu);
        link.mtu = mtu;
      }
    }
    links.push_back(std::move(link));
  }));
  return links;
}

base::Result<std::vector<detail::LinkAddress>> listAddresses() {
  std::vector<detail::LinkAddress> out;
  TRY(dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // This is the address length the family requires: 4 bytes for IPv4, 16 for IPv6; any other
    // family is skipped.
    const size_t want = info->ifa_family == AF_INET ? 4 : info->ifa_family == AF_INET6 ? 16 : 0;
    if (want == 0) return;
    // IFA_LOCAL is the interface's own IPv4 address; on a point-to-point
    // link IFA_ADDRESS is the peer's.
    const void* address = nullptr;
    const void* local = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // Attributes of the wrong length are ignored, so inet_ntop never reads a short buffer.
      if (RTA_PAYLOAD(a) != want) continue;
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
    }
    const void* chosen = info->ifa_family == AF_INET && local ? local : address;
    if (chosen == nullptr) return;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(info->ifa_family, chosen, text, sizeof text) == nullptr) return;
    out.push_back({static_cast<int>(info->ifa_index),
                   base::Sprintf("%s/%d", text, static_cast<int>(info->ifa_prefixlen))});
  }));
  return out;
}

}  // namespace

namespace detail {

base::Result<json::Value> NetworkSection(const std::vector<Link>& links,
                                         const std::vector<LinkAddress>* addresses) {
  std::vector<NetworkInterface> interfaces;
  for (const Link& link : links) {
    if (link.loopback) continue;
    NetworkInterface iface{link.name, link.mtu, link.up, {}, false};
    if (addresses != nullptr) {
      for (const LinkAddress& a : *addresses) {
        // Addresses whose index matches no link are dropped.
        if (a.index == link.index) iface.addresses.push_back(a.text);
      }
      std::sort(iface.addresses.begin(), iface.addresses.end());
      if (iface.addresses.size() > kMaxAddresses) {
        iface.addresses.resize(kMaxAddresses);
        iface.addresses_truncated = true;
      }
    }
    interfaces.push_back(std::move(iface));
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.name < b.name; });
  json::Value section = json::Value::EmptyObject();
  section.Set("interfaces", TRY(json::Encode(interfaces)));
  // The note appears whenever the list is empty, including when loopback was the only link.
  if (interfaces.empty()) section.Set("note", kNoInterfacesNote);
  return section;
}

}  // namespace detail

base::Result<json::Value> CollectNetwork(const base::Context&) {
  auto links = listLinks();
  if (!links) return base::Failf("collect: listing network interfaces: %w", links.error());
  auto addresses = listAddresses();
  // An address-list error is dropped here; only its absence reaches NetworkSection.
  return detail::NetworkSection(*links, addresses ? &*addresses : nullptr);
}

}  // namespace morlend::collect::collector
