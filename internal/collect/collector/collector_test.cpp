// The collector registry and the built-in collectors' registration.
#include "internal/collect/collector/collector.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/collect/collector/containers.h"
#include "internal/policy/policy.h"

namespace morlend::collect::collector {
namespace {

using ::testing::ElementsAre;

// Collector names in list order, for comparison with ElementsAre.
std::vector<std::string> names(const CollectorList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->Name());
  return out;
}

// A trivial collector under the given name, used to register extra entries.
std::shared_ptr<const Collector> named(std::string name) {
  return std::make_shared<CollectorFunc>(
      std::move(name),
      [](const base::Context&) -> base::Result<json::Value> { return json::Value(1); });
}

// Sorting is by byte order, so the upper-case "B-upper" comes before every lower-case name. These
// registrations stay in the process-wide registry for the rest of the test binary.
TEST(Registry, BuiltInsAreRegisteredAndAllSortsByName) {
  EXPECT_THAT(names(All()), ElementsAre("containers", "network"));
  Register(named("zeta"));
  Register(named("alpha"));
  Register(named("B-upper"));
  EXPECT_THAT(names(All()), ElementsAre("B-upper", "alpha", "containers", "network", "zeta"));
  // A new list each time: changing it does not change the registry.
  CollectorList list = All();
  list.clear();
  EXPECT_EQ(All().size(), 5u);
}

// Registering a name that a built-in already uses must abort, with the message on stderr.
TEST(RegistryDeathTest, DuplicateNameStopsTheProcess) {
  EXPECT_DEATH(Register(named("network")), "collector: two collectors are registered as network");
}

// Checks the containers collector's gate under the default, enabling and closed policies, and
// checks that network has no gate.
TEST(Registry, ContainersCollectorIsGatedByContainersReport) {
  std::shared_ptr<const Collector> containers, network;
  for (const auto& c : All()) {
    if (c->Name() == "containers") containers = c;
    if (c->Name() == "network") network = c;
  }
  ASSERT_TRUE(containers && network);
  const auto* gated = dynamic_cast<const PolicyGated*>(containers.get());
  ASSERT_NE(gated, nullptr);
  policy::Policy p = policy::Default();
  EXPECT_FALSE(gated->PermittedBy(p));
  p.containers.report = true;
  EXPECT_TRUE(gated->PermittedBy(p));
  EXPECT_FALSE(gated->PermittedBy(policy::Closed()));
  EXPECT_EQ(dynamic_cast<const PolicyGated*>(network.get()), nullptr) << "network has no gate";

  // The real host: a report with every key that is always present.
  auto section = containers->Collect(base::Context());
  // This runs against the real /proc and /sys/fs/cgroup, so only the keys that are present on any
  // host are checked.
  ASSERT_TRUE(section.has_value());
  ASSERT_TRUE(section->is_object());
  for (const char* key : {"containers", "total", "scanComplete"}) {
    EXPECT_NE(section->Find(key), nullptr) << key;
  }
}

}  // namespace
}  // namespace morlend::collect::collector
