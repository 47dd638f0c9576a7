/*
 * Tests VerifyChain and CheckCACertificates against a small hierarchy that each test builds fresh
 * through testpki. The chain test walks a table of cases, each giving a chain, a set of anchors, a
 * usage and a check time, and expects either success or an error message that contains a given
 * fragment. Matching only a fragment keeps the cases independent of OpenSSL's exact wording around
 * the reason. The CA test covers acceptance, the one-based position and subject in a refusal, and
 * the empty list.
 */
#include "internal/ca/verify.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/pki.h"

namespace morlend::ca {
namespace ossl = signing::ossl;
namespace testpki = testsupport::testpki;
namespace {

using ::testing::HasSubstr;

// A fixed UTC instant rather than the clock, so every validity window and every check time in the
// cases is exact.
const absl::Time kDay0 =
    absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, 0), absl::UTCTimeZone());
constexpr absl::Duration kDay = absl::Hours(24);

// A root, an intermediate below it, and end certificates below that, all
// valid from day 0 to day 90 (the root and the intermediate for a year).
struct Hierarchy {
  testpki::Issued root = testpki::MakeCert(
      {.common_name = "root", .not_before = kDay0, .not_after = kDay0 + 365 * kDay, .is_ca = true});
  testpki::Issued intermediate = testpki::MakeCert({.common_name = "intermediate",
                                                    .not_before = kDay0,
                                                    .not_after = kDay0 + 365 * kDay,
                                                    .is_ca = true,
                                                    .issuer = &root});
  // Only clientAuth is allowed here, so checking it for kServerAuth fails at depth 0 with
  // "unsuitable certificate purpose".
  testpki::Issued client = testpki::MakeCert({.common_name = "client",
                                              .not_before = kDay0,
                                              .not_after = kDay0 + 90 * kDay,
                                              .issuer = &intermediate,
                                              .ext_key_usage = "clientAuth"});
  // The case "no extended key usage serves both" relies on this certificate, with its empty
  // ext_key_usage, passing as kServerAuth.
  testpki::Issued any = testpki::MakeCert({.common_name = "no key usage",
                                           .not_before = kDay0,
                                           .not_after = kDay0 + 90 * kDay,
                                           .issuer = &intermediate,
                                           .ext_key_usage = ""});
};

TEST(VerifyChainTest, ChainsThroughTheGivenIntermediatesToTheRoots) {
  const Hierarchy h;
  // Converts implicitly to an engaged Roots, so these cases use exactly this anchor and never the
  // system's default verify paths.
  const std::vector<ossl::SharedX509> root = {h.root.cert};
  const struct {
    const char* name;
    std::vector<ossl::SharedX509> chain;
    Roots roots;
    Usage usage;
    absl::Time now;
    // Matched with HasSubstr. The "after its expiry" case checks at day 91, one day past the
    // client's day-90 not_after, so the failure is at depth 0.
    const char* error;  // a part of the error; null for success
  } cases[] = {
      {"leaf and intermediate",
       {h.client.cert, h.intermediate.cert},
       root,
       Usage::kClientAuth,
       kDay0 + kDay,
       nullptr},
      {"no extended key usage serves both",
       {h.any.cert, h.intermediate.cert},
       root,
       Usage::kServerAuth,
       kDay0 + kDay,
       nullptr},
      {"client only is no server",
       {h.client.cert, h.intermediate.cert},
       root,
       Usage::kServerAuth,
       kDay0 + kDay,
       "at depth 0: unsuitable certificate purpose"},
      {"intermediate missing",
       {h.client.cert},
       root,
       Usage::kClientAuth,
       kDay0 + kDay,
       "at depth 0: unable to get local issuer certificate"},
      // Like the TLS client, an anchor must be the top of its chain.
      {"the intermediate as anchor",
       {h.client.cert},
       Roots(std::vector<ossl::SharedX509>{h.intermediate.cert}),
       Usage::kClientAuth,
       kDay0 + kDay,
       "unable to get issuer certificate"},
      {"no anchors at all",
       {h.client.cert, h.intermediate.cert},
       Roots(std::vector<ossl::SharedX509>{}),
       Usage::kClientAuth,
       kDay0 + kDay,
       "unable to get local issuer certificate"},
      {"after its expiry",
       {h.client.cert, h.intermediate.cert},
       root,
       Usage::kClientAuth,
       kDay0 + 91 * kDay,
       "at depth 0: certificate has expired"},
      {"before its start",
       {h.client.cert, h.intermediate.cert},
       root,
       Usage::kClientAuth,
       kDay0 - kDay,
       "certificate is not yet valid"},
      {"an empty chain", {}, root, Usage::kClientAuth, kDay0, "no certificate to check"},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so this labels any failure with the name of its case.
    SCOPED_TRACE(c.name);
    auto verified = VerifyChain(c.chain, c.roots, c.usage, c.now);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is the only time
      // error() holds a value.
      EXPECT_TRUE(verified.has_value()) << verified.error().Message();
    } else {
      // ASSERT returns from the whole test, so a wrongly passing case stops the remaining cases
      // before error() is read on a success.
      ASSERT_FALSE(verified.has_value());
      EXPECT_THAT(verified.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(CheckCACertificatesTest, EveryMemberMustBeACA) {
  const Hierarchy h;
  EXPECT_TRUE(CheckCACertificates({h.root.cert, h.intermediate.cert}).has_value());
  auto leaf = CheckCACertificates({h.root.cert, h.client.cert});
  ASSERT_FALSE(leaf.has_value());
  // The position counts from 1, so the leaf second in the list is "certificate 2", and its subject
  // appears in one-line /CN= form.
  EXPECT_EQ(leaf.error().Message(), "certificate 2 (/CN=client) is not a CA certificate");
  auto none = CheckCACertificates({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no certificate");
}

}  // namespace
}  // namespace morlend::ca
