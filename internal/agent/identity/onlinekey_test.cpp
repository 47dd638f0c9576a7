/*
 * Tests StoreOnlineKey and LoadOnlineKey with real keys made once per suite and a fresh state
 * directory for each test. Whether a call rewrote the file is read from its inode. The tests cover
 * trimming and file mode, identical or blank texts that never rewrite, unusable texts that leave
 * the cache as it was, two lines that give two verifying keys, and how loading reports a missing,
 * duplicated or unreadable file.
 */
#include "internal/agent/identity/onlinekey.h"

#include <sys/stat.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/results.h"

namespace morlend::agent::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::OpensslKey;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

class OnlineKeyTest : public ::testing::Test {
 protected:
  // Key generation is done once and shared by all tests, in a directory of its own apart from each
  // test's dir_.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    first_ = new OpensslKey(*keys_, "ed25519", "-first");
    second_ = new OpensslKey(*keys_, "p256", "-second");
  }
  static void TearDownTestSuite() {
    // The keys are deleted before the directory that holds them.
    delete first_;
    delete second_;
    delete keys_;
  }
  // Signer lines are algorithm, key and key id; the Ed25519 key is given as raw base64, the P-256
  // key as SPKI base64.
  static std::string FirstLine() { return "ed25519 " + first_->RawBase64() + " online-1"; }
  static std::string SecondLine() { return "ecdsa-p256 " + second_->SpkiBase64() + " online-2"; }

  std::string file() const { return dir_.File(kOnlineKeyFile); }
  // The inode number tells a rewrite (a new file renamed into place) from
  // an untouched file.
  ino_t inode() const {
    struct stat st {};
    // A failed stat, such as for a missing file, gives 0.
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Created per test, so every test starts without an online-key file.
  TempDir dir_;
  static TempDir* keys_;
  static OpensslKey* first_;
  static OpensslKey* second_;
};
TempDir* OnlineKeyTest::keys_ = nullptr;
OpensslKey* OnlineKeyTest::first_ = nullptr;
OpensslKey* OnlineKeyTest::second_ = nullptr;

TEST_F(OnlineKeyTest, StoresTrimmedTextWithModeAndSkipsRewritesOfTheSameKey) {
  // Leading blanks and the trailing blank lines are stripped before storing.
  ASSERT_TRUE(StoreOnlineKey(dir_.path(), "\n  " + FirstLine() + " \n\n"));
  EXPECT_EQ(ReadBytes(file()), FirstLine() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits, so only permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const ino_t before = inode();
  for (const std::string& same :
       {FirstLine(), FirstLine() + "\n", "\t" + FirstLine() + "\r\n\n", std::string("")}) {
    ASSERT_TRUE(StoreOnlineKey(dir_.path(), same)) << same;
    EXPECT_EQ(inode(), before) << "rewritten for " << testing::PrintToString(same);
  }
  // White space only trims to empty and leaves both the inode and the content unchanged.
  ASSERT_TRUE(StoreOnlineKey(dir_.path(), " \n\t "));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(ReadBytes(file()), FirstLine() + "\n");
}

TEST_F(OnlineKeyTest, AnUnusableKeyNeverReplacesTheCachedOne) {
  ASSERT_TRUE(StoreOnlineKey(dir_.path(), FirstLine()));
  // 2 << 20 is 2,097,152 bytes of 'A', under the 4 MiB read cap, so the refusal comes from the
  // parser; that case checks only the "signing: " prefix.
  const std::string two_mib_line = "ed25519 " + std::string(2 << 20, 'A') + " big";
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"rsa line", "rsa AAAA k1", "signing: the control plane:1: "},
      {"two fields", "ed25519 " + first_->RawBase64(), "signing: the control plane:1: "},
      {"duplicate key id", FirstLine() + "\ned25519 " + first_->RawBase64() + " online-1",
       "signing: the control plane:2: "},
      {"2 MiB line", two_mib_line, "signing: "},
      // Keys that would verify signatures made without any private key.
      {"P-256 point at infinity", "ecdsa-p256 MBkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDAgAA k-inf",
       "signing: the control plane:1: "},
      {"Ed25519 identity point", "ed25519 AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= k-id",
       "signing: the control plane:1: "},
  };
  for (const auto& c : cases) {
    auto r = StoreOnlineKey(dir_.path(), c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(),
                StartsWith("agent: the control plane sent an unusable online key: " + c.cause))
        << c.name;
    // After every refused text the file still holds the first key and one line feed.
    EXPECT_EQ(ReadBytes(file()), FirstLine() + "\n") << c.name;
  }
  auto loaded = LoadOnlineKey(dir_.path());
  EXPECT_FALSE(loaded.error);
  // The cache still loads cleanly with exactly one signer.
  EXPECT_EQ(loaded.set.Len(), 1u);
}

TEST_F(OnlineKeyTest, TwoLinesCacheTwoKeysAndEitherVerifies) {
  ASSERT_TRUE(StoreOnlineKey(dir_.path(), FirstLine() + "\n" + SecondLine()));
  auto loaded = LoadOnlineKey(dir_.path());
  ASSERT_FALSE(loaded.error) << loaded.error->Message();
  EXPECT_EQ(loaded.set.Source(), file());
  ASSERT_EQ(loaded.set.Len(), 2u);
  for (const OpensslKey* k : {first_, second_}) {
    // A signature from each key must verify against the loaded set and report that key's own id.
    auto verified = loaded.set.Verify("payload", k->Sign("payload"));
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_EQ(verified->key_id, k == first_ ? "online-1" : "online-2");
  }
  // A different key replaces the cache.
  ASSERT_TRUE(StoreOnlineKey(dir_.path(), SecondLine()));
  EXPECT_EQ(ReadBytes(file()), SecondLine() + "\n");
}

TEST_F(OnlineKeyTest, LoadGivesAnEmptySetForNoFileAndErrorsForBadOnes) {
  auto none = LoadOnlineKey(dir_.path());
  EXPECT_FALSE(none.error);
  // Present but holding no signers is what a missing file gives.
  EXPECT_FALSE(none.set.Absent());
  EXPECT_TRUE(none.set.Empty());

  // Written directly, so that a file StoreOnlineKey would have refused can be loaded; its second
  // line repeats the id online-1.
  WriteBytes(file(), FirstLine() + "\ned25519 " + second_->RawBase64() + " online-1\n");
  auto dup = LoadOnlineKey(dir_.path());
  ASSERT_TRUE(dup.error);
  EXPECT_THAT(dup.error->Message(), StartsWith("agent: parsing " + file() + ": signing: " + file() +
                                               ":2: key-id \"online-1\""));
  EXPECT_TRUE(dup.set.Empty());
  EXPECT_FALSE(dup.set.Absent());

  ASSERT_EQ(::unlink(file().c_str()), 0);
  // A directory in place of the file makes the read fail with an error other than not-exist.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  auto unreadable = LoadOnlineKey(dir_.path());
  ASSERT_TRUE(unreadable.error);
  EXPECT_THAT(unreadable.error->Message(), StartsWith("agent: reading " + file() + ": "));
  EXPECT_TRUE(unreadable.set.Empty());
}

}  // namespace
}  // namespace morlend::agent::identity
