#include "internal/agent/identity/credential.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/ca/ca.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::agent::identity {
namespace {

namespace testpki = testsupport::testpki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ModeOf;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

class CredentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki{};
    pki_->ca = testpki::MakeCA("test CA");
    pki_->intermediate =
        testpki::MakeCert({.common_name = "intermediate", .is_ca = true, .issuer = &pki_->ca});
    pki_->ec = testpki::MakeCert({.common_name = "agent-ec", .issuer = &pki_->intermediate});
    pki_->rsa = testpki::MakeCert(
        {.common_name = "agent-rsa", .issuer = &pki_->ca, .key_type = testpki::KeyType::kRSA});
    pki_->other = testpki::MakeCert({.common_name = "other", .issuer = &pki_->ca});
  }
  static void TearDownTestSuite() { delete pki_; }

  struct Pki {
    testpki::Issued ca, intermediate, ec, rsa, other;
  };
  static Pki* pki_;

  std::string PemPath() const { return dir_.File(kCredentialFile); }
  std::string PrevPath() const { return dir_.File(kPreviousCredentialFile); }

  TempDir dir_;
};
CredentialTest::Pki* CredentialTest::pki_ = nullptr;

TEST_F(CredentialTest, ParsesTheAcceptedForms) {
  const Pki& p = *pki_;
  const std::string ec_chain = p.ec.cert_pem + p.intermediate.cert_pem;
  struct Case {
    const char* name;
    std::string pem;
    const char* leaf_cn;
    size_t chain_length;
  };
  const Case cases[] = {
      {"key first, then the chain", p.ec.key_pem + ec_chain, "agent-ec", 2},
      {"chain first, then the key", ec_chain + p.ec.key_pem, "agent-ec", 2},
      {"key between the certificates", p.ec.cert_pem + p.ec.key_pem + p.intermediate.cert_pem,
       "agent-ec", 2},
      {"SEC 1 EC key", testpki::TraditionalKeyPEM(p.ec.key.get()) + p.ec.cert_pem, "agent-ec", 1},
      {"PKCS#1 RSA key", testpki::TraditionalKeyPEM(p.rsa.key.get()) + p.rsa.cert_pem, "agent-rsa",
       1},
      {"PKCS#8 RSA key", p.rsa.key_pem + p.rsa.cert_pem, "agent-rsa", 1},
      {"other blocks and text ignored",
       "issued by the control plane\n-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
       "-----END EC PARAMETERS-----\n" +
           p.ec.key_pem + "comment\n" + p.ec.cert_pem,
       "agent-ec", 1},
      // Only the first key block counts.
      {"second key ignored", p.ec.key_pem + p.other.key_pem + p.ec.cert_pem, "agent-ec", 1},
  };
  for (const Case& c : cases) {
    auto cred = ParseCredential(c.pem);
    ASSERT_TRUE(cred.has_value()) << c.name << ": " << cred.error().Message();
    EXPECT_EQ(commonName(cred->Leaf()), c.leaf_cn) << c.name;
    EXPECT_EQ(cred->chain.size(), c.chain_length) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cred->Leaf()), cred->key.get()), 1) << c.name;
  }
}

TEST_F(CredentialTest, RefusesUnusableContent) {
  const Pki& p = *pki_;
  std::string broken_base64 = p.ec.cert_pem;
  broken_base64[40] = '*';
  std::string cut = p.ec.cert_pem.substr(0, p.ec.cert_pem.size() - 30);
  struct Case {
    const char* name;
    std::string pem;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "no certificate in the PEM data"},
      {"only a key", p.ec.key_pem, "no certificate in the PEM data"},
      {"only a certificate", p.ec.cert_pem, "no private key in the PEM data"},
      {"key of another certificate", p.other.key_pem + p.ec.cert_pem,
       "the private key does not match the certificate"},
      // The key must match the first certificate, not any of them.
      {"key of the second certificate", p.ec.cert_pem + p.other.cert_pem + p.other.key_pem,
       "the private key does not match the certificate"},
      {"bad base64", p.ec.key_pem + broken_base64, "malformed PEM data: "},
      {"block without its end", p.ec.key_pem + cut, "malformed PEM data: "},
      {"certificate block holding a key",
       p.ec.key_pem + "-----BEGIN CERTIFICATE-----\n" +
           p.ec.key_pem.substr(28, p.ec.key_pem.size() - 28 - 26) + "-----END CERTIFICATE-----\n",
       "parsing a certificate: "},
      {"encrypted key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n" +
           p.ec.cert_pem,
       "parsing the private key: encrypted keys are not supported"},
      {"key block with garbage",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + p.ec.cert_pem,
       "parsing the private key: "},
  };
  for (const Case& c : cases) {
    auto cred = ParseCredential(c.pem);
    ASSERT_FALSE(cred.has_value()) << c.name;
    EXPECT_THAT(cred.error().Message(), StartsWith(c.want)) << c.name;
  }
}

TEST_F(CredentialTest, LoadFallsBackToThePreviousFile) {
  const Pki& p = *pki_;
  const std::string good_prev = p.other.key_pem + p.other.cert_pem;
  struct Case {
    const char* name;
    std::optional<std::string> pem;
    std::optional<std::string> prev;
    const char* want_cn;  // nullptr: fails
    std::string want_error;
    bool not_exist = false;
  };
  const std::string pem_path = PemPath();
  const Case cases[] = {
      {"current only", p.ec.key_pem + p.ec.cert_pem, std::nullopt, "agent-ec", ""},
      {"current wins over previous", p.ec.key_pem + p.ec.cert_pem, good_prev, "agent-ec", ""},
      {"current holds only a certificate", p.ec.cert_pem, good_prev, "other", ""},
      {"current missing", std::nullopt, good_prev, "other", ""},
      {"both missing", std::nullopt, std::nullopt, nullptr,
       "agent: loading " + pem_path + ": open " + pem_path + ": no such file or directory", true},
      // The error is that of agent.pem even when agent.pem.prev fails too.
      {"both unusable", p.ec.cert_pem, p.ec.key_pem, nullptr,
       "agent: loading " + pem_path + ": no private key in the PEM data"},
      {"current missing, previous unusable", std::nullopt, "garbage", nullptr,
       "agent: loading " + pem_path + ": open " + pem_path + ": no such file or directory", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(PemPath());
    std::filesystem::remove(PrevPath());
    if (c.pem) WriteBytes(PemPath(), *c.pem);
    if (c.prev) WriteBytes(PrevPath(), *c.prev);
    auto cred = LoadCredential(dir_.path());
    auto leaf = CredentialLeaf(dir_.path());
    if (c.want_cn != nullptr) {
      ASSERT_TRUE(cred.has_value()) << c.name << ": " << cred.error().Message();
      EXPECT_EQ(commonName(cred->Leaf()), c.want_cn) << c.name;
      ASSERT_TRUE(leaf.has_value()) << c.name;
      EXPECT_EQ(commonName(leaf->get()), c.want_cn) << c.name;
    } else {
      ASSERT_FALSE(cred.has_value()) << c.name;
      EXPECT_EQ(cred.error().Message(), c.want_error) << c.name;
      EXPECT_EQ(base::Is(cred.error(), base::ErrNotExist), c.not_exist) << c.name;
      ASSERT_FALSE(leaf.has_value()) << c.name;
      EXPECT_EQ(leaf.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST(CombineCredentialTest, EachPartEndsInALineFeed) {
  struct Case {
    std::string_view cert, key, want;
  };
  const Case cases[] = {
      {"C\n", "K\n", "K\nC\n"}, {"C", "K", "K\nC\n"}, {"C", "", "C\n"},
      {"", "K", "K\n"},         {"", "", ""},         {"C\n\n", "K\n", "K\nC\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineCredential({.certificate_pem = c.cert, .key_pem = c.key}), c.want)
        << c.cert << "|" << c.key;
  }
}

TEST_F(CredentialTest, WriteKeepsTheEnrolmentFileAsPrevious) {
  // As enrolment wrote it: certificate first, key after, no final line feed.
  const std::string enrolment =
      pki_->ec.cert_pem + pki_->ec.key_pem.substr(0, pki_->ec.key_pem.size() - 1);
  WriteBytes(PemPath(), enrolment);

  // A renewal: a new key, its request, a certificate for the request's key.
  auto made = ca::GenerateKeyAndCSR();
  ASSERT_TRUE(made.has_value());
  const testpki::Issued renewed =
      testpki::MakeCert({.common_name = "renewed", .issuer = &pki_->ca}, made->key.get());
  auto key_pem = ca::PrivateKeyPEM(*made->key);
  ASSERT_TRUE(key_pem.has_value());
  const std::string chain = renewed.cert_pem + pki_->ca.cert_pem;

  auto written = WriteCredential(dir_.path(), {.certificate_pem = chain, .key_pem = *key_pem});
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(ReadBytes(PrevPath()), enrolment);
  EXPECT_EQ(ReadBytes(PemPath()), *key_pem + chain);
  EXPECT_THAT(ReadBytes(PemPath()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(ModeOf(PemPath()), 0600);
  EXPECT_EQ(ModeOf(PrevPath()), 0600);
  auto leaf = CredentialLeaf(dir_.path());
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(commonName(leaf->get()), "renewed");

  // The next replacement moves that file to .prev in turn.
  const std::string third = pki_->other.key_pem + pki_->other.cert_pem;
  ASSERT_TRUE(WriteCredential(dir_.path(), {.certificate_pem = pki_->other.cert_pem,
                                            .key_pem = pki_->other.key_pem})
                  .has_value());
  EXPECT_EQ(ReadBytes(PrevPath()), *key_pem + chain);
  EXPECT_EQ(ReadBytes(PemPath()), third);
}

TEST_F(CredentialTest, WriteRefusesACertificateForAnotherKey) {
  WriteBytes(PemPath(), "current");
  WriteBytes(PrevPath(), "previous");
  auto written = WriteCredential(
      dir_.path(), {.certificate_pem = pki_->ec.cert_pem, .key_pem = pki_->other.key_pem});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(),
            "agent: the issued certificate does not match the key it was requested for: the "
            "private key does not match the certificate");
  EXPECT_EQ(ReadBytes(PemPath()), "current");
  EXPECT_EQ(ReadBytes(PrevPath()), "previous");
}

TEST_F(CredentialTest, WriteWithoutACurrentFileMakesNoPrevious) {
  WriteBytes(PemPath(), "");
  ASSERT_TRUE(WriteCredential(dir_.path(),
                              {.certificate_pem = pki_->ec.cert_pem, .key_pem = pki_->ec.key_pem})
                  .has_value());
  EXPECT_FALSE(std::filesystem::exists(PrevPath()));
  EXPECT_TRUE(LoadCredential(dir_.path()).has_value());
}

TEST_F(CredentialTest, WriteLeavesTheCurrentFileWhenThePreviousCannotBeKept) {
  WriteBytes(PemPath(), "current");
  // A directory where agent.pem.prev belongs cannot be replaced by a file.
  std::filesystem::create_directory(PrevPath());
  WriteBytes(PrevPath() + "/keep", "x");
  auto written = WriteCredential(
      dir_.path(), {.certificate_pem = pki_->ec.cert_pem, .key_pem = pki_->ec.key_pem});
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Message(), StartsWith("agent: keeping the superseded credential: "));
  EXPECT_EQ(ReadBytes(PemPath()), "current");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(kCredentialFile, kPreviousCredentialFile))
      << "no temporary file is left";
}

}  // namespace
}  // namespace morlend::agent::identity
