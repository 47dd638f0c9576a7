#include "internal/agent/heartbeat.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/digest.h"
#include "internal/json/record.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/results.h"

namespace morlend::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::OpensslKey;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::string canonicalText(const json::Value& v) {
  auto text = canonical::Marshal(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

TEST(PolicyViewTest, DocumentsForTheDefaultAndAParsedPolicy) {
  EXPECT_EQ(canonicalText(PolicyView(policy::Default())),
            R"({"containers":{"report":false},"limits":{"maxJobAgeSeconds":900},)"
            R"("services":{"restartable":[],"watched":[]},"source":"built-in default",)"
            R"("updates":{"allow":"security","autoApply":true,"reboot":"never",)"
            R"("timezone":"UTC","window":"always"}})");

  policy::Loaded loaded = policy::Parse(
      "[updates]\nallow = \"all\"\nwindow = \"  sun 02:00-04:00  \"\ntimezone = "
      "\"Europe/Berlin\"\nreboot = \"window\"\n[services]\nrestartable = [\"nginx.service\", "
      "\"app-*.service\"]\nwatched = [\"ssh.service\"]\n[containers]\nreport = true\n"
      "[limits]\nmax_job_age_seconds = 600\n");
  ASSERT_FALSE(loaded.error) << loaded.error->Message();
  const std::string text = canonicalText(PolicyView(loaded.policy));
  EXPECT_THAT(text, HasSubstr(R"("containers":{"report":true})"));
  EXPECT_THAT(text, HasSubstr(R"("limits":{"maxJobAgeSeconds":600})"));
  EXPECT_THAT(text, HasSubstr(R"("services":{"restartable":["nginx.service","app-*.service"],)"
                              R"("watched":["ssh.service"]})"));
  // The window in its parsed form: the trimmed text.
  EXPECT_THAT(text, HasSubstr(R"("updates":{"allow":"all","autoApply":true,"reboot":"window",)"
                              R"("timezone":"Europe/Berlin","window":"sun 02:00-04:00"})"));
}

TEST(HostReadingsTest, BootIDAndUptime) {
  TempDir dir;
  WriteBytes(dir.File("boot_id"), "6f1c2d1e-0000-4a4a-9b9b-0123456789ab\n");
  EXPECT_EQ(BootID(dir.File("boot_id")), "6f1c2d1e-0000-4a4a-9b9b-0123456789ab");
  EXPECT_EQ(BootID(dir.File("missing")), "");

  const struct {
    const char* content;
    int64_t want;
  } cases[] = {
      {"123.67 456.00\n", 123},
      {"12a.5 1.0\n", 0},
      {"", 0},
      {"  98765\n", 98765},
      {".5 1\n", 0},
      {"-3.2 1\n", 0},
      {"7.", 7},
      {"99999999999999999999.1", 0},
      {"4\t2\n", 4},
  };
  for (const auto& c : cases) {
    WriteBytes(dir.File("uptime"), c.content);
    EXPECT_EQ(UptimeSeconds(dir.File("uptime")), c.want) << testing::PrintToString(c.content);
  }
  EXPECT_EQ(UptimeSeconds(dir.File("missing")), 0);
}

TEST(AssembleHeartbeatTest, DocumentsOnlyInAFullReport) {
  TempDir keys;
  const OpensslKey key(keys, "ed25519");
  auto set = signing::ParseSigners("ed25519 " + key.RawBase64() + " offline-1 yubihsm\n",
                                   "/etc/morlend/trusted-signers");
  ASSERT_TRUE(set) << set.error().Message();
  const collect::Facts facts;
  const policy::Policy pol = policy::Default();

  HeartbeatParts parts{.facts = facts,
                       .policy = pol,
                       .signers = *set,
                       .full_report = false,
                       .clock_offset = absl::Milliseconds(-1900),
                       .paused = true,
                       .boot_id = "b",
                       .uptime_seconds = 42};
  auto brief = AssembleHeartbeat(parts);
  ASSERT_TRUE(brief) << brief.error().Message();
  auto brief_text = json::EncodeCompact(*brief);
  ASSERT_TRUE(brief_text);
  EXPECT_THAT(*brief_text, HasSubstr(R"("bootId":"b","uptimeSeconds":42,"factsDigest":"sha256:)"));
  EXPECT_THAT(*brief_text, HasSubstr(R"("clockOffsetSeconds":-1,"paused":true,"signers":null})"));
  EXPECT_THAT(*brief_text, Not(HasSubstr(R"("facts":)")));
  EXPECT_THAT(*brief_text, Not(HasSubstr(R"("policy":)")));
  EXPECT_EQ(brief->policy_digest, canonical::DigestBytes(canonicalText(PolicyView(pol))));
  EXPECT_EQ(brief->signers_digest, *set->Digest());

  parts.full_report = true;
  parts.clock_offset = absl::Milliseconds(301700);
  auto full = AssembleHeartbeat(parts);
  ASSERT_TRUE(full) << full.error().Message();
  auto full_text = json::EncodeCompact(*full);
  ASSERT_TRUE(full_text);
  EXPECT_THAT(*full_text, HasSubstr(R"("clockOffsetSeconds":301,)"));
  EXPECT_THAT(*full_text, HasSubstr(R"("policy":{"containers":{"report":false},)"));
  EXPECT_THAT(
      *full_text,
      HasSubstr(R"("signers":[{"keyId":"offline-1","algorithm":"ed25519","backend":"yubihsm"}]})"));
  EXPECT_EQ(full->facts_digest, brief->facts_digest);
  ASSERT_FALSE(full->facts.is_null());
  EXPECT_EQ(canonical::DigestBytes(canonicalText(full->facts)), full->facts_digest);

  // A host with no trusted signers reports an empty list, not null.
  const signing::SignerSet none("/etc/morlend/trusted-signers (absent)", {});
  parts.signers = none;
  auto empty = AssembleHeartbeat(parts);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*json::EncodeCompact(*empty), HasSubstr(R"("signers":[]})"));
}

}  // namespace
}  // namespace morlend::agent
