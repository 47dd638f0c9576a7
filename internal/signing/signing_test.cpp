/*
 * Checks DecodeBase64's strict reading of padded standard base64, ParsePublicKey's acceptance of
 * each key form under its matching tag, its refusal of wrong kinds, curves, malformed blobs and
 * weak points, and PublicKey::Verify on signatures made by openssl keys. Key material comes from
 * OpenSSH lines in testdata, read through sshField, and from OpensslKey objects that KeysTest
 * creates once per suite inside one shared temporary directory. Refusals are matched on the whole
 * error message, so the wording produced by ParsePublicKey must stay in step with these tables.
 */
#include "internal/signing/signing.h"

#include <openssl/x509.h>

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/keys.h"

namespace morlend::signing {
namespace {

using testsupport::Base64;
using testsupport::OpensslKey;
using testsupport::ReadBytes;
using testsupport::TempDir;

// The base64 field of an OpenSSH public key line in testdata.
std::string sshField(const std::string& name) {
  // Stream extraction splits the line on white space, so the first token is the key type and the
  // second the base64 field; any trailing comment on the line is never read.
  std::istringstream line(ReadBytes("testdata/" + name));
  std::string type, b64;
  line >> type >> b64;
  return b64;
}

TEST(DecodeBase64, AcceptsPaddedStandardTextAndRefusesTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Each case gives the input, whether it must decode, and the expected bytes; "+/+/" covers the
  // two non-alphanumeric characters, values 62 and 63, whose bits 111110 111111 111110 111111
  // regroup into the bytes fb ff bf.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9vYg", false, ""},    // padding missing
      {"Zm9vY", false, ""},     // cut inside a group
      {"Zg=a", false, ""},      // data after padding
      {"Z===", false, ""},      // too much padding
      {"Zg==Zg==", false, ""},  // padding in the middle
      {"Zm9v\n", false, ""},    // no white space
      {"-_-_", false, ""},      // the URL alphabet
      {"Zm 9", false, ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.in);
    // ASSERT stops at the first case whose outcome differs, because the lines below read either
    // the value or the error according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      // Only the prefix is compared, so each failing case may report its own byte offset.
      EXPECT_THAT(got.error().Message(),
                  ::testing::StartsWith("illegal base64 data at input byte "))
          << c.in;
    }
  }
}

class KeysTest : public ::testing::Test {
 protected:
  // The members are static because SetUpTestSuite and TearDownTestSuite are static functions; the
  // three keys are made once and shared by every test in the suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ed_ = new OpensslKey(*dir_, "ed25519");
    p256_ = new OpensslKey(*dir_, "p256");
    p384_ = new OpensslKey(*dir_, "p384");
  }
  // The keys are deleted before the directory they were constructed with.
  static void TearDownTestSuite() {
    delete ed_;
    delete p256_;
    delete p384_;
    delete dir_;
  }
  static TempDir* dir_;
  static OpensslKey* ed_;
  static OpensslKey* p256_;
  static OpensslKey* p384_;
};
// Static data members declared in the class need these definitions outside it; they hold null
// until SetUpTestSuite runs.
TempDir* KeysTest::dir_;
OpensslKey* KeysTest::ed_;
OpensslKey* KeysTest::p256_;
OpensslKey* KeysTest::p384_;

// Each accepted form must also yield the expected OpenSSL key kind; the openssl P-256 key reaches
// the SSH form through SshBase64.
TEST_F(KeysTest, AcceptsEveryFormUnderItsTag) {
  struct Case {
    std::string what, algorithm, text;
    int type;
  };
  const std::vector<Case> cases = {
      {"ssh-keygen ed25519 line", "ed25519", sshField("ssh-ed25519.pub"), EVP_PKEY_ED25519},
      {"ssh-keygen ecdsa 256 line", "ecdsa-p256", sshField("ssh-ecdsa256.pub"), EVP_PKEY_EC},
      {"openssl ed25519 SPKI", "ed25519", ed_->SpkiBase64(), EVP_PKEY_ED25519},
      {"openssl ed25519 raw", "ed25519", ed_->RawBase64(), EVP_PKEY_ED25519},
      {"openssl P-256 SPKI", "ecdsa-p256", p256_->SpkiBase64(), EVP_PKEY_EC},
      {"openssl P-256 via ssh-keygen", "ecdsa-p256", p256_->SshBase64(), EVP_PKEY_EC},
  };
  for (const Case& c : cases) {
    auto key = ParsePublicKey(c.algorithm, c.text);
    ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type) << c.what;
  }
}

TEST_F(KeysTest, RefusesWrongKindsCurvesAndForms) {
  // The decoded ssh-ed25519 blob is a four-byte length of 11, the type string, a four-byte length
  // of 32, then the key, 51 bytes in all.
  const std::string ed_blob = *DecodeBase64(sshField("ssh-ed25519.pub"));
  std::string lying = ed_blob;
  // Byte 3 is the low byte of the type field's length, so 11 becomes 64, more than the 47 bytes
  // that follow, and reading the type fails.
  lying[3] = 0x40;  // the type string claims 64 bytes
  std::string short_key = ed_blob;
  // Byte 18 is the low byte of the key field's length (offset 4 + 11 + 3); at 31 the SSH parse
  // refuses the key size, and 51 bytes are neither DER nor a 32-byte raw key, so the generic form
  // error results.
  short_key[18] = 31;  // the key field claims 31 of its 32 bytes
  // raw31 holds all 32 raw key bytes; the case that uses it drops the first byte to get 31.
  const std::string raw31 = *DecodeBase64(ed_->RawBase64());
  struct Case {
    std::string what, algorithm, text, message;
  };
  // The first two cases show the tag is compared exactly, letter case included. The 32-byte raw
  // key is 44 base64 characters; cut to 43 the length is no longer a multiple of four, so decoding
  // fails at input byte 43. A 32-byte raw key is accepted only under ed25519, so under ecdsa-p256
  // it gets the generic form error.
  const std::vector<Case> cases = {
      {"unknown algorithm", "rsa", sshField("ssh-rsa.pub"), "signing: unknown algorithm: \"rsa\""},
      {"algorithm in other case", "Ed25519", ed_->RawBase64(),
       "signing: unknown algorithm: \"Ed25519\""},
      {"truncated base64", "ed25519", ed_->RawBase64().substr(0, 43),
       "signing: key is not valid base64: illegal base64 data at input byte 43"},
      {"ssh ecdsa 384 as p256", "ecdsa-p256", sshField("ssh-ecdsa384.pub"),
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"ssh ecdsa 521 as p256", "ecdsa-p256", sshField("ssh-ecdsa521.pub"),
       "signing: key is tagged ecdsa-p256 but uses curve P-521"},
      {"openssl P-384 SPKI as p256", "ecdsa-p256", p384_->SpkiBase64(),
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"fixture P-384 SPKI", "ecdsa-p256", Base64(ReadBytes("testdata/p384.spki.der")),
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"ssh rsa as p256", "ecdsa-p256", sshField("ssh-rsa.pub"),
       "signing: key is tagged ecdsa-p256 but is a RSA public key"},
      {"ssh rsa as ed25519", "ed25519", sshField("ssh-rsa.pub"),
       "signing: key is tagged ed25519 but is a RSA public key"},
      {"rsa SPKI as ed25519", "ed25519", Base64(ReadBytes("testdata/rsa.spki.der")),
       "signing: key is tagged ed25519 but is a RSA public key"},
      {"ssh ecdsa as ed25519", "ed25519", sshField("ssh-ecdsa256.pub"),
       "signing: key is tagged ed25519 but is a ECDSA public key"},
      {"ssh ed25519 as p256", "ecdsa-p256", sshField("ssh-ed25519.pub"),
       "signing: key is tagged ecdsa-p256 but is a Ed25519 public key"},
      {"x25519 SPKI as ed25519", "ed25519", Base64(ReadBytes("testdata/x25519.spki.der")),
       "signing: key is tagged ed25519 but is a X25519 public key"},
      {"31 raw bytes", "ed25519", Base64(raw31.substr(1)),
       "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"32 raw bytes as p256", "ecdsa-p256", ed_->RawBase64(),
       "signing: ecdsa-p256 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"ssh blob whose type length lies", "ed25519", Base64(lying),
       "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"ssh blob whose key length lies", "ed25519", Base64(short_key),
       "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"ssh blob with trailing bytes", "ed25519", Base64(ed_blob + "x"),
       "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"SPKI with trailing bytes", "ecdsa-p256", Base64(p256_->spki() + std::string(1, '\0')),
       "signing: ecdsa-p256 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
      {"cut SPKI", "ecdsa-p256", Base64(p256_->spki().substr(0, 60)),
       "signing: ecdsa-p256 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form"},
  };
  for (const Case& c : cases) {
    auto key = ParsePublicKey(c.algorithm, c.text);
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error().Message(), c.message) << c.what;
    // Only the two algorithm-name cases, whose labels start with "unknown" or "algorithm", may
    // match the ErrUnknownAlgorithm sentinel under base::Is; every other refusal must not.
    EXPECT_EQ(base::Is(key.error(), ErrUnknownAlgorithm),
              c.what.starts_with("unknown") || c.what.starts_with("algorithm"))
        << c.what;
  }
}

// An SSH wire string: a 32-bit big-endian length, then the bytes.
std::string wireString(std::string_view bytes) {
  // The length goes out most significant byte first, so an 11-byte string is preceded by 00 00 00
  // 0b.
  const auto n = static_cast<uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(bytes);
}

// SPKI and SSH containers are built by hand around chosen points, the SPKI builder is checked
// against a real key, and each weak point must be refused with its point-specific message rather
// than the generic form error.
TEST_F(KeysTest, RefusesKeysThatVerifyWithoutAPrivateKey) {
  // A P-256 SubjectPublicKeyInfo or SSH blob around any point.
  const std::string& p256 = p256_->spki();
  // The 91 bytes are a two-byte outer header, a 21-byte algorithm identifier, and a 68-byte bit
  // string of tag, length, a zero unused-bits byte and the 65-byte point; the builder below relies
  // on this layout.
  ASSERT_EQ(p256.size(), 91u);
  const std::string ec_prefix = p256.substr(2, 21);  // the algorithm identifier
  auto ec_spki = [&](const std::string& point) {
    // Single-byte lengths only hold for contents under 128 bytes; for a 65-byte point the bit
    // string is 68 bytes and the outer length is 21 + 68 = 89.
    const std::string bits =
        std::string("\x03", 1) + static_cast<char>(point.size() + 1) + std::string(1, '\0') + point;
    return std::string("\x30", 1) + static_cast<char>(ec_prefix.size() + bits.size()) + ec_prefix +
           bits;
  };
  auto ec_ssh = [](const std::string& point) {
    return wireString("ecdsa-sha2-nistp256") + wireString("nistp256") + wireString(point);
  };
  // The builder gives back the openssl key itself for its own point.
  ASSERT_EQ(ec_spki(p256.substr(p256.size() - 65)), p256);

  // These 12 bytes precede the 32-byte key in the Ed25519 SPKI, so appending any 32 bytes gives an
  // SPKI holding that point.
  const std::string ed_prefix = ed_->spki().substr(0, 12);
  // Ed25519 points are written as little-endian y with the x sign in the top bit of the last byte,
  // so this is y = 1 with the sign bit clear.
  const std::string identity = std::string(1, '\x01') + std::string(31, '\0');
  std::string identity_signed = identity;
  identity_signed[31] = '\x80';  // the same point with the sign bit set
  std::string order8(
      "\xc7\x17\x6a\x70\x3d\x4d\xd8\x4f\xba\x3c\x0b\x76\x0d\x10\x67\x0f\x2a\x20\x53\xfa\x2c\x39"
      "\xcc\xc6\x4e\xc7\xfd\x77\x92\xac\x03\x7a",
      32);
  std::string y_is_p(32, '\xff');  // y = p, a non-canonical zero
  y_is_p[0] = '\xed';
  y_is_p[31] = '\x7f';

  const std::string ec_message = "signing: ecdsa-p256 key is not a valid point on its curve";
  const std::string ed_message = "signing: ed25519 key is a point of small order";
  struct Case {
    std::string what, algorithm, bytes, message;
  };
  // The EC cases carry the point at infinity as its single zero byte, in SPKI and in SSH form; the
  // identity goes through raw, SPKI and SSH forms so each form reaches the small-order check.
  const std::vector<Case> cases = {
      {"P-256 SPKI point at infinity", "ecdsa-p256", ec_spki(std::string(1, '\0')), ec_message},
      {"P-256 SSH point at infinity", "ecdsa-p256", ec_ssh(std::string(1, '\0')), ec_message},
      {"Ed25519 raw identity", "ed25519", identity, ed_message},
      {"Ed25519 raw identity, sign bit set", "ed25519", identity_signed, ed_message},
      {"Ed25519 raw zero", "ed25519", std::string(32, '\0'), ed_message},
      {"Ed25519 raw y = p", "ed25519", y_is_p, ed_message},
      {"Ed25519 raw point of order 8", "ed25519", order8, ed_message},
      {"Ed25519 SPKI identity", "ed25519", ed_prefix + identity, ed_message},
      {"Ed25519 SSH identity", "ed25519", wireString("ssh-ed25519") + wireString(identity),
       ed_message},
  };
  for (const Case& c : cases) {
    // The cases hold bytes, and Base64 turns them into the text ParsePublicKey reads.
    auto key = ParsePublicKey(c.algorithm, Base64(c.bytes));
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error().Message(), c.message) << c.what;
  }
}

// EXPECT_TRUE rather than ASSERT_TRUE because the ASSERT macros only work in functions returning
// void; on a parse failure the key stays null, which Verify treats as never verifying.
PublicKey keyFrom(const std::string& algorithm, const std::string& text) {
  auto key = ParsePublicKey(algorithm, text);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().Message());
  PublicKey out;
  out.algorithm = algorithm;
  out.key_id = "k";
  out.key = key ? *key : nullptr;
  out.encoded = text;
  return out;
}

TEST_F(KeysTest, VerifiesOpensslSignaturesInEveryForm) {
  const std::string payload = R"({"hostId":"h1","intent":"host.reboot","nonce":"n"})";
  const std::string ed_sig = ed_->Sign(payload);
  const std::string p256_sig = p256_->Sign(payload);
  // An Ed25519 signature is always 64 bytes, while the ECDSA one is DER of varying length, so only
  // its leading sequence tag is checked.
  ASSERT_EQ(ed_sig.size(), 64u);
  ASSERT_EQ(p256_sig[0], '\x30');  // a DER sequence

  for (const std::string& text : {ed_->SpkiBase64(), ed_->RawBase64()}) {
    const PublicKey key = keyFrom("ed25519", text);
    EXPECT_TRUE(key.Verify(payload, ed_sig));
    EXPECT_FALSE(key.Verify(payload + " ", ed_sig));
    std::string bad = ed_sig;
    bad[10] ^= 1;
    EXPECT_FALSE(key.Verify(payload, bad));
    EXPECT_FALSE(key.Verify(payload, ed_sig.substr(0, 63)));
    EXPECT_FALSE(key.Verify(payload, p256_sig));
  }
  for (const std::string& text : {p256_->SpkiBase64(), p256_->SshBase64()}) {
    const PublicKey key = keyFrom("ecdsa-p256", text);
    EXPECT_TRUE(key.Verify(payload, p256_sig));
    EXPECT_FALSE(key.Verify(payload.substr(1), p256_sig));
    // The DER must be consumed exactly; a single extra zero byte after the sequence makes
    // verification fail.
    EXPECT_FALSE(key.Verify(payload, p256_sig + std::string(1, '\0')));  // trailing byte
    EXPECT_FALSE(key.Verify(payload, ed_sig));                           // not DER
    EXPECT_FALSE(key.Verify(payload, ""));
  }
  // Another P-256 key does not verify it.
  TempDir other_dir;
  OpensslKey other(other_dir, "p256");
  EXPECT_FALSE(keyFrom("ecdsa-p256", other.SpkiBase64()).Verify(payload, p256_sig));
}

// A default PublicKey has a null key, and the RSA key is built straight from DER with d2i_PUBKEY,
// bypassing ParsePublicKey, which refuses RSA under either tag.
TEST(PublicKeyVerify, KeysOfOtherKindsOrNoneNeverVerify) {
  EXPECT_FALSE(PublicKey{}.Verify("x", "y"));
  const std::string rsa = ReadBytes("testdata/rsa.spki.der");
  // d2i_PUBKEY advances the pointer it is given past what it reads, so it gets this local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rsa.data());
  PublicKey key;
  key.key =
      ossl::SharedPkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(rsa.size())), ossl::PkeyFree{});
  ASSERT_NE(key.key, nullptr);
  EXPECT_FALSE(key.Verify("x", std::string(256, 'a')));
}

}  // namespace
}  // namespace morlend::signing
