/*
 * Tests the signer-line parser, file loading, and SignerSet's Verify and Digest. Keys come from
 * OpenSSH public key files in testdata and from OpensslKey in a temporary directory. Most parse
 * tests use the string overload. TrickleReader drives the reader overload with three-byte reads
 * and an optional failure at the end. LoadSignersFrom runs against real paths in a TempDir, and
 * the error tests compare whole messages so that line numbers and wrapping stay checked.
 */
#include "internal/signing/signers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/digest.h"
#include "internal/testsupport/keys.h"

namespace morlend::signing {
namespace {

using ::testing::HasSubstr;
using testsupport::OpensslKey;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Returns the second whitespace-separated word of an OpenSSH .pub file, its base64 key, and drops
// the type and comment.
std::string sshField(const std::string& name) {
  std::istringstream line(ReadBytes("testdata/" + name));
  std::string type, b64;
  line >> type >> b64;
  return b64;
}

// Read during static initialisation through a relative path, so the tests must run from a
// directory containing testdata.
const std::string kEd = sshField("ssh-ed25519.pub");
const std::string kP256 = sshField("ssh-ecdsa256.pub");

TEST(ParseSigners, ReadsKeysInFileOrderWithTheirFields) {
  // Combines a comment, an empty line, a blank line, an indented key, a carriage return before the
  // line feed, a tab separator, runs of spaces and an indented comment. The carriage return is
  // trimmed as white space, so the first backend reads "hsm".
  const std::string text = "# trusted keys\n\n   \t\n  ed25519 " + kEd +
                           " ops-1 hsm\r\n"
                           "ecdsa-p256\t" +
                           kP256 + "   ops-2   #backend\n  # indented comment\n";
  auto set = ParseSigners(text, "signers.txt");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Len(), 2u);
  EXPECT_FALSE(set->Empty());
  EXPECT_EQ(set->Source(), "signers.txt");
  const std::vector<PublicKey> keys = set->Keys();
  EXPECT_EQ(keys[0].algorithm, "ed25519");
  EXPECT_EQ(keys[0].key_id, "ops-1");
  EXPECT_EQ(keys[0].backend, "hsm");
  EXPECT_EQ(keys[0].encoded, kEd);
  EXPECT_EQ(keys[1].key_id, "ops-2");
  EXPECT_EQ(keys[1].backend, "#backend");  // a fourth field is never a comment
  // The second line's key is parsed into an EC key.
  EXPECT_EQ(EVP_PKEY_get_base_id(keys[1].key.get()), EVP_PKEY_EC);
}

TEST(ParseSigners, UnicodeSpacesSeparateFieldsLikeBlanks) {
  // A no-break space and an ideographic space between fields, a next-line
  // character at the end.
  auto set = ParseSigners(
      "\xc2\xa0"
      "ed25519\xc2\xa0" +
          kEd +
          "\xe3\x80\x80"
          "k1 b\xc2\x85\n",
      "f");
  // The no-break space at the start and the next-line character at the end are trimmed, and the
  // inner ones split fields.
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Len(), 1u);
  EXPECT_EQ(set->Keys()[0].key_id, "k1");
  EXPECT_EQ(set->Keys()[0].backend, "b");
  // Other non-ASCII text stays in its field.
  auto id = ParseSigners("ed25519 " + kEd + " cl\xc3\xa9\n", "f");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Keys()[0].key_id, "cl\xc3\xa9");
}

TEST(ParseSigners, RefusesTheWholeFileForOneBadLine) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"\n# c\ned25519 " + kEd + "\n",
       "signing: src:3: expected \"<algorithm> <base64 key> <key-id>\", got 2 field(s)"},
      {"ed25519\n",
       "signing: src:1: expected \"<algorithm> <base64 key> <key-id>\", got 1 field(s)"},
      {"ed25519 " + kEd + " a b #c\n",
       "signing: src:1: too many fields; a key-id may not contain spaces"},
      {"ed25519 " + kEd + " a b c d\n",
       "signing: src:1: too many fields; a key-id may not contain spaces"},
      {"rsa " + kEd + " a\n", "signing: src:1: signing: unknown algorithm: \"rsa\""},
      {"ed25519 AAAA= a\n",
       "signing: src:1: signing: key is not valid base64: illegal base64 data at input byte 4"},
      {"ecdsa-p256 " + sshField("ssh-ecdsa384.pub") + " a\n",
       "signing: src:1: signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"ecdsa-p256 " + sshField("ssh-rsa.pub") + " a\n",
       "signing: src:1: signing: key is tagged ecdsa-p256 but is a RSA public key"},
      {"ed25519 " + testsupport::Base64(std::string(31, 'k')) + " a\n",
       "signing: src:1: signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw "
       "form"},
      {"ed25519 " + kEd + " a\ned25519 " +
           testsupport::Base64(std::string(1, '\x01') + std::string(31, '\0')) + " b\n",
       "signing: src:2: signing: ed25519 key is a point of small order"},
      {"ed25519 " + kEd + " a\n#\necdsa-p256 " + kP256 + " a\n",
       "signing: src:3: key-id \"a\" is already used on line 1; the audit log identifies signers "
       "by this field, so it must be unique"},
      {"ed25519 " + kEd + " \"q\"\ned25519 " + kEd + " \"q\"\n",
       "signing: src:2: key-id \"\\\"q\\\"\" is already used on line 1; the audit log identifies "
       "signers by this field, so it must be unique"},
      // The first bad line decides, even when a later one is bad too.
      {"ed25519 x a\nrsa " + kEd + " b\n",
       "signing: src:1: signing: key is not valid base64: illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    auto set = ParseSigners(c.text, "src");
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error().Message(), c.message);
  }
  // ErrUnknownAlgorithm can still be matched after the location prefix wraps it.
  auto unknown = ParseSigners("rsa " + kEd + " a\n", "src");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownAlgorithm));
}

TEST(ParseSigners, LineLengthLimitCountsTheLineFeed) {
  // A comment line of exactly the limit with its line feed is fine; one byte
  // more is a read error, reported only if no earlier line failed.
  const std::string fits = "#" + std::string(kMaxLineBytes - 2, 'x') + "\n";
  const std::string over = "#" + std::string(kMaxLineBytes - 1, 'x') + "\n";
  const std::string key = "ed25519 " + kEd + " a\n";
  auto ok = ParseSigners(key + fits + "ecdsa-p256 " + kP256 + " b\n", "src");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Len(), 2u);

  auto long_line = ParseSigners(key + over + key, "src");
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().Message(),
            "signing: reading src: line 2 is longer than 1048576 bytes");

  // The final line may fill the limit when no line feed follows it.
  EXPECT_TRUE(ParseSigners(key + "#" + std::string(kMaxLineBytes - 1, 'x'), "src").has_value());
  EXPECT_FALSE(ParseSigners(key + "#" + std::string(kMaxLineBytes, 'x'), "src").has_value());

  // A 2 MiB line of key text.
  auto huge = ParseSigners("ed25519 " + std::string(2 << 20, 'A') + " a\n", "src");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "signing: reading src: line 1 is longer than 1048576 bytes");

  // The first line fails on its algorithm before the scanner reaches the over-long second line.
  auto earlier = ParseSigners("rsa " + kEd + " a\n" + over, "src");
  ASSERT_FALSE(earlier.has_value());
  EXPECT_THAT(earlier.error().Message(), HasSubstr("src:1: signing: unknown algorithm"));
}

// Hands out its text a few bytes at a time, then fails.
class TrickleReader : public ByteReader {
 public:
  TrickleReader(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (text_.empty()) {
      // The failure replaces the 0 that would end the input. Since the text ends without a line
      // feed, the last key is still pending when it arrives, so the whole parse fails.
      if (fail_) return base::Fail("read src: input/output error");
      return size_t{0};
    }
    // Three bytes per call split each line and key across many reads, so fill runs many times.
    const size_t n = std::min({buf.size(), text_.size(), size_t{3}});
    std::copy_n(text_.begin(), n, buf.begin());
    text_.erase(0, n);
    return n;
  }

 private:
  std::string text_;
  bool fail_;
};

TEST(ParseSigners, ShortReadsAndReadErrors) {
  // The text ends without a line feed, so the last key is only handed out at end of input.
  const std::string text = "ed25519 " + kEd + " a\n\necdsa-p256 " + kP256 + " b";
  TrickleReader good(text, false);
  auto set = ParseSigners(good, "src");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->Len(), 2u);

  TrickleReader bad(text, true);
  auto failed = ParseSigners(bad, "src");
  ASSERT_FALSE(failed.has_value());
  // The reader's message is wrapped with "signing: reading src:".
  EXPECT_EQ(failed.error().Message(), "signing: reading src: read src: input/output error");
}

TEST(LoadSignersFrom, MissingUnreadableAndPresentFiles) {
  TempDir dir;
  const std::string missing = dir.File("trusted-signers");
  // The file does not exist yet, so loading gives an empty set without an error.
  LoadedSigners none = LoadSignersFrom(missing);
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(none.set.Empty());
  EXPECT_EQ(none.set.Source(), missing + " (absent)");

  // A directory opens but cannot be read.
  LoadedSigners directory = LoadSignersFrom(dir.path());
  ASSERT_TRUE(directory.error.has_value());
  // The reading error comes from FdReader's PathError.
  EXPECT_EQ(directory.error->Message(),
            "signing: reading " + dir.path() + ": read " + dir.path() + ": is a directory");
  // On failure the source is the plain path, without the absent suffix.
  EXPECT_EQ(directory.set.Source(), dir.path());

  WriteBytes(missing, "ed25519 " + kEd + " a\n");
  LoadedSigners one = LoadSignersFrom(missing);
  ASSERT_FALSE(one.error.has_value()) << one.error->Message();
  EXPECT_EQ(one.set.Len(), 1u);
  EXPECT_EQ(one.set.Source(), missing);

  // The key-id is missing, so the line has two fields.
  WriteBytes(missing, "ed25519 " + kEd + "\n");
  LoadedSigners bad = LoadSignersFrom(missing);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->Message(), "signing: " + missing +
                                      ":1: expected \"<algorithm> <base64 key> <key-id>\", got "
                                      "2 field(s)");
  // Keys are never kept from a file that failed to parse.
  EXPECT_TRUE(bad.set.Empty());

  // Root bypasses file permissions, so the denied case only runs for other users.
  if (geteuid() != 0) {
    chmod(missing.c_str(), 0);
    LoadedSigners denied = LoadSignersFrom(missing);
    ASSERT_TRUE(denied.error.has_value());
    EXPECT_EQ(denied.error->Message(),
              "signing: opening " + missing + ": open " + missing + ": permission denied");
  }
  // A path under a regular file fails with "not a directory", which is not ErrNotExist, so it is
  // an opening error rather than an absent file.
  LoadedSigners not_dir = LoadSignersFrom(missing + "/x");
  ASSERT_TRUE(not_dir.error.has_value());
  EXPECT_EQ(not_dir.error->Message(),
            "signing: opening " + missing + "/x: open " + missing + "/x: not a directory");
}

// Each test gets fresh ed25519 and P-256 keys made in its own temporary directory.
class SetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ed_ = std::make_unique<OpensslKey>(dir_, "ed25519");
    p256_ = std::make_unique<OpensslKey>(dir_, "p256");
  }
  TempDir dir_;
  std::unique_ptr<OpensslKey> ed_, p256_;
};

TEST_F(SetTest, VerifyReturnsTheFirstKeyThatVerifies) {
  const std::string payload = "{\"jobId\":\"j1\"}";
  // The ed25519 key is listed twice, in SPKI form as "first" and raw as "second". The P-256 key
  // comes first but cannot verify an ed25519 signature.
  const std::string text = "ecdsa-p256 " + p256_->SpkiBase64() + " p\ned25519 " +
                           ed_->SpkiBase64() + " first\ned25519 " + ed_->RawBase64() + " second\n";
  auto set = ParseSigners(text, "file");
  ASSERT_TRUE(set.has_value()) << set.error().Message();

  auto by_ed = set->Verify(payload, ed_->Sign(payload));
  ASSERT_TRUE(by_ed.has_value());
  // The earlier of the two matching lines wins.
  EXPECT_EQ(by_ed->key_id, "first");
  auto by_p256 = set->Verify(payload, p256_->Sign(payload));
  ASSERT_TRUE(by_p256.has_value());
  EXPECT_EQ(by_p256->key_id, "p");

  // A signature over a different payload verifies under none of the three keys.
  auto none = set->Verify(payload + "x", ed_->Sign(payload));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "signing: no trusted signer produced this signature (3 key(s) from file)");
  EXPECT_TRUE(base::Is(none.error(), ErrNoSignerVerified));
}

TEST_F(SetTest, SameKeyInAnotherEncodingDigestsDifferently) {
  auto spki = ParseSigners("ecdsa-p256 " + p256_->SpkiBase64() + " k\n", "f");
  auto ssh = ParseSigners("ecdsa-p256 " + p256_->SshBase64() + " k\n", "f");
  ASSERT_TRUE(spki.has_value());
  ASSERT_TRUE(ssh.has_value());
  // The digest is over the encoded text, so SPKI and OpenSSH forms of one key differ, yet both
  // verify.
  EXPECT_NE(*spki->Digest(), *ssh->Digest());
  const std::string payload = "{}";
  EXPECT_TRUE(ssh->Verify(payload, p256_->Sign(payload)).has_value());
}

TEST(SignerSet, AbsentAndEmptySets) {
  const SignerSet absent;
  EXPECT_TRUE(absent.Absent());
  EXPECT_TRUE(absent.Empty());
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_EQ(absent.Source(), "none");
  auto v = absent.Verify("p", "s");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "signing: no trusted signers configured (none)");
  EXPECT_TRUE(base::Is(v.error(), ErrNoTrustedSigners));

  auto comments = ParseSigners("# only\n\n#comments\n", "f");
  ASSERT_TRUE(comments.has_value());
  EXPECT_FALSE(comments->Absent());
  EXPECT_TRUE(comments->Empty());
  auto e = comments->Verify("p", "s");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "signing: no trusted signers configured (f)");

  // A file of comments digests like a missing file: the empty array.
  const std::string empty_digest = canonical::DigestBytes("[]");
  EXPECT_EQ(*comments->Digest(), empty_digest);
  EXPECT_EQ(*absent.Digest(), empty_digest);
  // A nonexistent path also digests as the empty array.
  EXPECT_EQ(*LoadSignersFrom("/nonexistent/trusted-signers").set.Digest(), empty_digest);
}

TEST(SignerSet, DigestCoversKeysNotOrderCommentsOrBackends) {
  const std::string a = "ed25519 " + kEd + " a";
  const std::string b = "ecdsa-p256 " + kP256 + " b";
  auto digest = [](const std::string& text) {
    auto set = ParseSigners(text, "f");
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    return *set->Digest();
  };
  const std::string base = digest(a + "\n" + b + "\n");
  // The digest is of the sorted "<algorithm> <encoded> <key-id>" texts.
  std::vector<std::string> texts = {a, b};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(base, *canonical::Digest(texts));
  // Reordering lines, adding a comment and adding backends leave the digest unchanged.
  EXPECT_EQ(base, digest("# x\n" + b + " backend\n\n" + a + " other\n"));
  // Changing one key-id changes the digest.
  EXPECT_NE(base, digest(a + "\necdsa-p256 " + kP256 + " c\n"));
  // Dropping a key changes the digest.
  EXPECT_NE(base, digest(a + "\n"));
}

}  // namespace
}  // namespace morlend::signing
