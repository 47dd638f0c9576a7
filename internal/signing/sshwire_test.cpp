/*
 * Exercises WireReader's length and integer checks on hand-built blobs, parses each ssh-keygen
 * fixture to its OpenSSL key kind and curve, and feeds malformed or unsupported blobs that must
 * all be refused. u32 and str build fields in the wire layout, and blob decodes the base64 field
 * of a fixture's OpenSSH line.
 */
#include "internal/signing/sshwire.h"

#include <openssl/core_names.h>

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "internal/signing/signing.h"
#include "internal/testsupport/keys.h"

namespace morlend::signing {
namespace {

std::string u32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string str(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}

std::string blob(const std::string& fixture) {
  std::istringstream line(testsupport::ReadBytes("testdata/" + fixture));
  std::string type, b64;
  line >> type >> b64;
  return *DecodeBase64(b64);
}

TEST(WireReader, ChecksEveryLengthAgainstWhatIsLeft) {
  // The fields are "abc", an empty string, then a length of 5 followed by only 2 bytes.
  const std::string blob = str("abc") + str("") + u32(5) + "xy";
  WireReader r(blob);
  EXPECT_EQ(*r.String(), "abc");
  EXPECT_EQ(*r.String(), "");
  auto lie = r.String();
  ASSERT_FALSE(lie.has_value());
  EXPECT_EQ(lie.error().Message(), "ssh: field of 5 bytes but only 2 remain");

  // Two bytes cannot hold a four-byte length.
  WireReader partial(std::string("\0\0", 2));
  EXPECT_FALSE(partial.String().has_value());
  // The length far exceeds the single byte left.
  const std::string huge_blob = u32(0xffffffff) + "x";
  WireReader huge(huge_blob);
  EXPECT_FALSE(huge.String().has_value());

  // 00 80 is positive 128 and comes back as 80; a bare 80 is negative and refused; an empty field
  // is zero and comes back empty.
  const std::string int_blob = str(std::string("\0\x80", 2)) + str("\x80") + str("");
  WireReader ints(int_blob);
  EXPECT_EQ(*ints.Mpint(), "\x80");
  EXPECT_FALSE(ints.Mpint().has_value());  // negative
  EXPECT_EQ(*ints.Mpint(), "");
}

TEST(ParseSSHPublicKey, ReadsTheKeysSshKeygenWrites) {
  struct Case {
    std::string fixture;
    int type;
    std::string group;
  };
  for (const Case& c : {Case{"ssh-ed25519.pub", EVP_PKEY_ED25519, ""},
                        Case{"ssh-ecdsa256.pub", EVP_PKEY_EC, "prime256v1"},
                        Case{"ssh-ecdsa384.pub", EVP_PKEY_EC, "secp384r1"},
                        Case{"ssh-ecdsa521.pub", EVP_PKEY_EC, "secp521r1"},
                        Case{"ssh-rsa.pub", EVP_PKEY_RSA, ""}}) {
    auto key = ParseSSHPublicKey(blob(c.fixture));
    ASSERT_TRUE(key.has_value()) << c.fixture << ": " << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type) << c.fixture;
    if (!c.group.empty()) {
      char group[64];
      size_t len = 0;
      // The group is compared against OpenSSL's short curve names, which the ecdsaKey calls pass
      // in.
      ASSERT_EQ(EVP_PKEY_get_group_name(key->get(), group, sizeof group, &len), 1);
      EXPECT_EQ(std::string(group, len), c.group);
    }
  }
  auto rsa = ParseSSHPublicKey(blob("ssh-rsa.pub"));
  ASSERT_TRUE(rsa.has_value());
  EXPECT_EQ(EVP_PKEY_get_bits(rsa->get()), 2048);
}

TEST(ParseSSHPublicKey, RefusesMalformedBlobs) {
  const std::string ed = blob("ssh-ed25519.pub");
  const std::string ecdsa = blob("ssh-ecdsa256.pub");
  std::string bad_point = ecdsa;
  bad_point[bad_point.size() - 1] ^= 1;  // no longer on the curve
  std::string wrong_curve = blob("ssh-ecdsa384.pub");
  // Offset 4 is where the 19-byte type string starts; the nistp256 type with a key field still
  // naming nistp384 must fail the curve check.
  wrong_curve.replace(4, 19, "ecdsa-sha2-nistp256");
  // ed.substr(15) drops the 15-byte type field and keeps the key field, so the certificate and
  // security-key types are refused on their names; the last two cases give an empty exponent and a
  // negative modulus.
  const std::string cases[] = {
      "",
      str("ssh-ed25519"),
      str("ssh-ed25519") + str(std::string(31, 'k')),
      str("ssh-ed25519") + str(std::string(33, 'k')),
      ed + "x",
      ed.substr(0, ed.size() - 1),
      str("ssh-dss") + str("p") + str("q") + str("g") + str("y"),
      str("ssh-ed25519-cert-v01@openssh.com") + ed.substr(15),
      str("sk-ssh-ed25519@openssh.com") + ed.substr(15) + str("ssh:"),
      bad_point,
      wrong_curve,
      str("ecdsa-sha2-nistp256") + str("nistp256") + str(""),
      str("ssh-rsa") + str("") + str("\x01"),
      str("ssh-rsa") + str("\x01\x00\x01") + str("\x80"),
  };
  for (const std::string& blob : cases) {
    EXPECT_FALSE(ParseSSHPublicKey(blob).has_value()) << testsupport::Base64(blob);
  }
}

}  // namespace
}  // namespace morlend::signing
