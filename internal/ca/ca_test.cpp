#include "internal/ca/ca.h"

#include <openssl/pem.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::ca {
namespace ossl = signing::ossl;
namespace testpki = testsupport::testpki;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const absl::Time kDay0 =
    absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, 0), absl::UTCTimeZone());

TEST(RenewAtTest, TwoThirdsOfTheLifetimeInDoublePrecision) {
  struct Case {
    const char* name;
    absl::Duration lifetime;
    absl::Duration want;
  };
  const Case cases[] = {
      {"ninety days", absl::Hours(24 * 90), absl::Hours(24 * 60)},
      {"one second", absl::Seconds(1), absl::Nanoseconds(666666666)},
      // About 31.7 years: exact arithmetic would give ...667 ns; the double
      // product has no more than 53 bits and lands 43 ns earlier.
      {"long", absl::Nanoseconds(1000000000000000001), absl::Nanoseconds(666666666666666624)},
      {"zero", absl::ZeroDuration(), absl::ZeroDuration()},
      {"negative", absl::Seconds(-3), absl::Seconds(-2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenewAt(kDay0, kDay0 + c.lifetime) - kDay0, c.want) << c.name;
  }
}

TEST(RenewAtTest, ReadsTheCertificateValidity) {
  const testpki::Issued cert = testpki::MakeCert(
      {.common_name = "leaf", .not_before = kDay0, .not_after = kDay0 + absl::Hours(24 * 90)});
  EXPECT_EQ(NotBefore(*cert.cert), kDay0);
  EXPECT_EQ(NotAfter(*cert.cert), kDay0 + absl::Hours(24 * 90));
  EXPECT_EQ(RenewAt(*cert.cert), kDay0 + absl::Hours(24 * 60));
  // No renewal on day 59, renewal due on day 61.
  EXPECT_GT(RenewAt(*cert.cert), kDay0 + absl::Hours(24 * 59));
  EXPECT_LT(RenewAt(*cert.cert), kDay0 + absl::Hours(24 * 61));
}

TEST(GenerateKeyAndCSRTest, RequestIsSignedP256WithOnlyTheAgentName) {
  auto made = GenerateKeyAndCSR();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(made->key.get()), 256);
  EXPECT_TRUE(EVP_PKEY_is_a(made->key.get(), "EC"));

  // One PEM block and nothing else.
  const std::string& pem = made->csr_pem;
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE REQUEST-----\n")) << pem;
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);

  testsupport::TempDir dir;
  testsupport::WriteBytes(dir.File("req.pem"), pem);
  const std::string text =
      testsupport::Sh("openssl req -verify -noout -text -in " + dir.File("req.pem") + " 2>&1");
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = morlend-agent\n"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("Attributes:\n            (none)"));
  EXPECT_THAT(text, Not(HasSubstr("X509v3")));

  // The request carries the key that came with it.
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::X509Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), made->key.get()), 1);
  // No attributes at all, so no extension request either.
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);

  // Every call draws a new key.
  auto again = GenerateKeyAndCSR();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(EVP_PKEY_eq(again->key.get(), made->key.get()), 1);
}

TEST(PrivateKeyPEMTest, OnePKCS8BlockThatReadsBackAsTheKey) {
  auto made = GenerateKeyAndCSR();
  ASSERT_TRUE(made.has_value());
  auto pem = PrivateKeyPEM(*made->key);
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END PRIVATE KEY-----\n")) << *pem;
  ossl::Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ossl::Pkey back(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), made->key.get()), 1);
}

}  // namespace
}  // namespace morlend::ca
