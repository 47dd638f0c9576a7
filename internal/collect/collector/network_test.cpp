// CollectNetwork in private network namespaces populated with veth pairs.
#include "internal/collect/collector/network.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "internal/base/context.h"
#include "internal/json/writer.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect::collector {
namespace {

// Runs `setup` (shell commands) in a fresh network namespace, then the
// collector there; returns its section as compact JSON, or "error: ...".
std::string collectIn(const std::string& setup) {
  // The pipe carries the child's result string back to the parent.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  // Only the forked child enters the new namespace, so the test process keeps the host's own
  // network.
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string result;
    // The new namespace starts with only a loopback device, and that device is down.
    if (unshare(CLONE_NEWNET) != 0) {
      result = "unshare failed";
    } else if (system(("set -e\n" + setup).c_str()) != 0) {
      result = "setup failed";
    } else if (auto section = CollectNetwork(base::Context()); !section) {
      result = "error: " + section.error().Message();
    } else {
      result = json::WriteCompact(*section);
    }
    (void)!write(out[1], result.data(), result.size());
    // _exit skips atexit handlers and static destructors, so the child does not run the parent's
    // test teardown.
    _exit(0);
  }
  // Closing the parent's write end lets read return end-of-file once the child exits.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // The child is reaped, but its status is not checked; the text alone decides the test.
  waitpid(pid, &status, 0);
  return text;
}

TEST(CollectNetwork, OnlyLoopbackGivesAnEmptyListAndTheNote) {
  MORLEND_SKIP_UNLESS_ROOT();
  // Loopback down and loopback up must both produce the empty list and the note.
  for (const char* setup : {"true", "ip link set lo up"}) {
    EXPECT_EQ(collectIn(setup),
              R"({"interfaces":[],"note":"no non-loopback interfaces were visible; check )"
              R"(RestrictAddressFamilies includes AF_NETLINK"})")
        << setup;
  }
}

TEST(CollectNetwork, SortsByNameWithStateMtuAndAddresses) {
  MORLEND_SKIP_UNLESS_ROOT();
  // eth1 and eth0 are one veth pair, docker0 and vx another; link-local
  // addresses are not generated so that the addresses are exactly these.
  const std::string setup = R"(
ip link add eth1 type veth peer name eth0
ip link add docker0 type veth peer name vx
for i in eth0 eth1 docker0 vx; do ip link set $i addrgenmode none; done
ip link set eth0 mtu 1400 up
ip link set eth1 up
ip addr add 192.168.7.3/24 dev eth0
ip -6 addr add fd00::1/64 dev eth0 nodad
ip addr add 10.9.0.1/16 dev docker0
ip link set lo up
)";
  // Interfaces without addresses, such as eth1 and vx, omit the "addresses" key, and the veth
  // default MTU of 1500 shows where no MTU was set.
  EXPECT_EQ(collectIn(setup),
            R"({"interfaces":[)"
            R"({"name":"docker0","mtu":1500,"up":false,"addresses":["10.9.0.1/16"]},)"
            R"({"name":"eth0","mtu":1400,"up":true,"addresses":["192.168.7.3/24","fd00::1/64"]},)"
            R"({"name":"eth1","mtu":1500,"up":true},)"
            R"({"name":"vx","mtu":1500,"up":false}]})");
}

TEST(CollectNetwork, TwelveAddressesAreCutToTheFirstTenInByteOrder) {
  MORLEND_SKIP_UNLESS_ROOT();
  std::string setup =
      "ip link add eth0 type veth peer name eth1\n"
      "ip link set eth0 addrgenmode none\nip link set eth1 addrgenmode none\n";
  for (int i = 1; i <= 12; ++i)
    setup += "ip addr add 10.0.0." + std::to_string(i) + "/8 dev eth0\n";
  const std::string got = collectIn(setup);
  EXPECT_EQ(got, R"({"interfaces":[{"name":"eth0","mtu":1500,"up":false,"addresses":[)"
                 R"("10.0.0.1/8","10.0.0.10/8","10.0.0.11/8","10.0.0.12/8","10.0.0.2/8",)"
                 R"("10.0.0.3/8","10.0.0.4/8","10.0.0.5/8","10.0.0.6/8","10.0.0.7/8"],)"
                 R"("addressesTruncated":true},{"name":"eth1","mtu":1500,"up":false}]})");
}

// NetworkSection is called directly, so no root is needed; loopback is still dropped, and the
// missing address list leaves the "addresses" key out.
TEST(NetworkSection, UnreadableAddressListLeavesInterfacesWithoutAddresses) {
  const std::vector<detail::Link> links = {{2, "eth0", 9000, true, false},
                                           {1, "lo", 65536, true, true}};
  auto section = detail::NetworkSection(links, nullptr);
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(json::WriteCompact(*section),
            R"({"interfaces":[{"name":"eth0","mtu":9000,"up":true}]})");
}

}  // namespace
}  // namespace morlend::collect::collector
