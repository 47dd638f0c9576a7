// Root's own check of a signed job: the host id it pins the first time.
#include "internal/helper/verify.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"

namespace morlend::helper {
namespace {

using testsupport::OwnerKey;
using testsupport::RequestFor;

// With no pin yet, the agent's host id is pinned once a job signed for it
// verifies, its directory made (0700) where it is missing.
TEST(VerifyTest, TheFirstVerifiedJobPinsTheHostIdMakingItsDirectory) {
  struct Case {
    std::string name;
    std::string pin;   // below the test's directory
    std::string made;  // the directory the pin needed, "" when there was one
  };
  const std::vector<Case> cases = {
      {"beside the others", "host-id", ""},
      {"in directories still missing", "state/helper/host-id", "state/helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerKey owner;
    testsupport::TempDir dir;
    dir.Write("agent.json", R"({"hostId":"host-1"})");
    VerifyConfig config;
    config.signers_path = owner.SignersPath();
    config.host_id_path = dir.File(c.pin);
    config.agent_state_path = dir.File("agent.json");
    auto verified = VerifySignedJob(owner.Sign(RequestFor("host.reboot", "{}")), config);
    ASSERT_TRUE(verified.has_value()) << verified.error().Message();
    EXPECT_EQ(verified->host_id, OwnerKey::kHostID);
    EXPECT_EQ(testsupport::ReadBytes(config.host_id_path), std::string(OwnerKey::kHostID) + "\n");
    EXPECT_EQ(testsupport::ModeOf(config.host_id_path), 0600u);
    if (!c.made.empty()) {
      EXPECT_EQ(testsupport::ModeOf(dir.File(c.made)), 0700u);
      EXPECT_EQ(testsupport::ModeOf(dir.File("state")), 0700u);
    }
  }
}

}  // namespace
}  // namespace morlend::helper
