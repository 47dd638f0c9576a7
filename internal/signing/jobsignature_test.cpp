/*
 * Exercises the job signature checks end to end. OpenSSL keys made once per suite sign the
 * canonical payload a job has for a host, and the checks must accept exactly those signatures. The
 * tests cover base64 decoding, which fields an offline signature binds, each refusal message and
 * the order of checks behind it, the diagnosed causes, and the online key, including a number that
 * loses precision on decoding.
 */
#include "internal/signing/jobsignature.h"

#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::signing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Base64;
using testsupport::OpensslKey;
using testsupport::TempDir;

TEST(DecodeSignature, EmptyAndMalformedText) {
  auto empty = DecodeSignature("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "agent: the signed payload carries no signature");
  auto bad = DecodeSignature("not base64!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              StartsWith("agent: the signature is not valid base64: illegal base64 data at input "
                         "byte "));
  // The expected bytes are built with an explicit length of two, so an embedded zero byte is
  // compared too instead of ending the string.
  EXPECT_EQ(*DecodeSignature("AAE="), std::string("\0\1", 2));
}

// Jobs signed by openssl over the canonical payload bytes this test writes
// out, verified by the agent.
class SignatureTest : public ::testing::Test {
 protected:
  // Keys are generated once for the whole suite, each made with the shared temporary directory,
  // which TearDownTestSuite deletes after them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    offline_ = new OpensslKey(*dir_, "ed25519");
    offline2_ = new OpensslKey(*dir_, "p256", "-offline");
    online_ = new OpensslKey(*dir_, "p256", "-online");
  }
  static void TearDownTestSuite() {
    delete offline_;
    delete offline2_;
    delete online_;
    delete dir_;
  }

  static SignerSet Set(const std::string& text, const std::string& source) {
    auto set = ParseSigners(text, source);
    // A parse failure is reported but yields an empty set, so a broken fixture shows up as
    // refusals.
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    return set ? *set : SignerSet();
  }
  static SignerSet Trusted() {
    // Two keys of different algorithms, ops-a and ops-b, so the messages below count 2 key(s) from
    // this source.
    return Set("ed25519 " + offline_->SpkiBase64() + " ops-a\necdsa-p256 " +
                   offline2_->SpkiBase64() + " ops-b\n",
               "/etc/morlend/trusted-signers");
  }
  static SignerSet Online() {
    return Set("ecdsa-p256 " + online_->SpkiBase64() + " cp-1\n", "/var/lib/morlend/online-key");
  }

  // A destructive reboot job with no signature and no claimed signer; tests sign and edit copies
  // of it.
  static protocol::Job Job() {
    auto job = protocol::DecodeMessageText<protocol::Job>(R"({
      "id": "J1", "intent": "host.reboot", "params": {"delaySeconds": 30},
      "class": "destructive", "issuedAt": "2026-12-15T11:59:00Z",
      "notBefore": "2026-12-15T12:00:00Z", "notAfter": "2026-12-15T13:00:00Z",
      "nonce": "n-1"})");
    EXPECT_TRUE(job.has_value());
    return *job;
  }
  static void Sign(protocol::Job& job, const OpensslKey& key, std::string_view host = "host-1") {
    // The signature covers the canonical payload for host, host-1 unless one is given, which is
    // the same bytes verifyWith rebuilds.
    job.signature = Base64(key.Sign(*canonical::Marshal(job.SignedPayload(host))));
  }

  static TempDir* dir_;
  static OpensslKey* offline_;
  static OpensslKey* offline2_;
  static OpensslKey* online_;
};
TempDir* SignatureTest::dir_;
OpensslKey* SignatureTest::offline_;
OpensslKey* SignatureTest::offline2_;
OpensslKey* SignatureTest::online_;

TEST_F(SignatureTest, OfflineSignaturesVerifyAgainstTheTrustedSigners) {
  for (const OpensslKey* key : {offline_, offline2_}) {
    protocol::Job job = Job();
    Sign(job, *key);
    auto r = VerifyOfflineSignature("host-1", Trusted(), job);
    EXPECT_TRUE(r.has_value()) << r.error().Message();

    // Fields outside the payload can change; the payload's cannot, nor the host.
    protocol::Job outside = job;
    // These three fields lie outside the signed payload, so changing them leaves the signature
    // valid.
    outside.job_class = "read";
    outside.issued_at = base::Timestamp{};
    outside.signer_algorithm = "ed25519";
    EXPECT_TRUE(VerifyOfflineSignature("host-1", Trusted(), outside).has_value());
    // The same signature checked as host-2 fails, because the host id is part of the payload.
    EXPECT_FALSE(VerifyOfflineSignature("host-2", Trusted(), job).has_value());
    // There are six copies, each with one payload field changed: id, intent, a parameter, either
    // end of the window, and the nonce.
    std::vector<protocol::Job> changed(6, job);
    changed[0].id = "J2";
    changed[1].intent = "host.shutdown";
    (*changed[2].params)["delaySeconds"] = json::Value::Double(31);
    changed[3].not_before.instant += absl::Seconds(1);
    changed[4].not_after.instant += absl::Seconds(1);
    changed[5].nonce = "n-2";
    for (const protocol::Job& c : changed) {
      auto bad = VerifyOfflineSignature("host-1", Trusted(), c);
      ASSERT_FALSE(bad.has_value());
      // No signer is claimed and no hint is passed, so diagnoseOffline falls through to its widest
      // wording.
      EXPECT_EQ(bad.error().Message(),
                "no key in /etc/morlend/trusted-signers produced this signature: signing: no "
                "trusted signer produced this signature (2 key(s) from "
                "/etc/morlend/trusted-signers); the job names no signer, so it was signed by a "
                "key that file does not list, changed after it was signed, or signed for "
                "another host than \"host-1\"");
      EXPECT_TRUE(base::Is(bad.error(), ErrNoSignerVerified));
    }
  }
}

TEST_F(SignatureTest, OfflineRefusals) {
  protocol::Job job = Job();
  Sign(job, *offline_);
  // A default SignerSet has no keys, so the no-keys message comes before the signature is looked
  // at.
  auto none = VerifyOfflineSignature("host-1", SignerSet(), job);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "host.reboot requires a signature from a key in /etc/morlend/trusted-signers, and "
            "this host has none");
  // The file named is the one the set was read from, and a missing one is
  // called missing.
  EXPECT_EQ(
      VerifyOfflineSignature("host-1", Set("# none\n", "/srv/root-signers"), job).error().Message(),
      "host.reboot requires a signature from a key in /srv/root-signers, and this host has "
      "none");
  // A file that does not exist loads as a set that fileOf marks missing, giving the "does not
  // exist" wording with the plain path.
  EXPECT_EQ(VerifyOfflineSignature("host-1", LoadSignersFrom(dir_->File("nothing")).set, job)
                .error()
                .Message(),
            "host.reboot requires a signature from a key in " + dir_->File("nothing") +
                ", which does not exist");

  // Signed by the online key only: the online key is no offline signer.
  protocol::Job by_online = Job();
  // The same job signed by the online key passes the online check and is refused offline, since
  // the trusted set lacks that key.
  Sign(by_online, *online_);
  EXPECT_TRUE(VerifyOnlineSignature("host-1", Online(), by_online).has_value());
  EXPECT_THAT(VerifyOfflineSignature("host-1", Trusted(), by_online).error().Message(),
              StartsWith("no key in /etc/morlend/trusted-signers produced this signature: "));

  protocol::Job named = job;
  // ops-a verified but the job claims ops-b, so the claim check fails although both are listed;
  // claiming ops-a passes.
  named.signer_key_id = "ops-b";
  EXPECT_EQ(VerifyOfflineSignature("host-1", Trusted(), named).error().Message(),
            "the job names signer \"ops-b\" but verified against \"ops-a\"");
  named.signer_key_id = "ops-a";
  EXPECT_TRUE(VerifyOfflineSignature("host-1", Trusted(), named).has_value());

  protocol::Job unsigned_job = Job();
  // With a nonempty set the signature is decoded next, so an unsigned job fails there rather than
  // at verification.
  EXPECT_EQ(VerifyOfflineSignature("host-1", Trusted(), unsigned_job).error().Message(),
            "agent: the signed payload carries no signature");
  unsigned_job.signature = "%%%";
  EXPECT_THAT(VerifyOfflineSignature("host-1", Trusted(), unsigned_job).error().Message(),
              StartsWith("agent: the signature is not valid base64: "));

  protocol::Job fraction = job;
  (*fraction.params)["delaySeconds"] = json::Value::Double(1.5);
  auto canon = VerifyOfflineSignature("host-1", Trusted(), fraction);
  ASSERT_FALSE(canon.has_value());
  EXPECT_EQ(canon.error().Message(),
            "could not canonicalise the signed payload: canonical: floating-point values are not "
            "permitted: 1.5");
  EXPECT_TRUE(base::Is(canon.error(), canonical::ErrFloatingPoint));
}

// Each cause of a refused offline signature says which it is: the key the
// job claims, whether the file read lists it, and with the host the job says
// it was prepared for, whether it was signed for another host or changed.
TEST_F(SignatureTest, OfflineRefusalsNameTheirCause) {
  const SignerSet trusted = Set("ed25519 " + offline_->SpkiBase64() + " ops-a\n", "/srv/signers");
  const std::string head =
      "no key in /srv/signers produced this signature: signing: no trusted signer produced this "
      "signature (1 key(s) from /srv/signers); ";
  // signer_key_id is set after signing, which leaves the signature intact, as the last check here
  // shows.
  auto signed_by = [](const OpensslKey& key, const std::string& claims, std::string_view host) {
    protocol::Job job = Job();
    Sign(job, key, host);
    job.signer_key_id = claims;
    return job;
  };
  protocol::Job edited = signed_by(*offline_, "ops-a", "host-1");
  // A nonce changed after ops-a signed for host-1 stands for an edited job.
  edited.nonce = "n-2";
  // Each case picks one branch of diagnoseOffline: an unlisted claim; a listed claim with no hint;
  // a hint naming another host where the signature verifies; a hint equal to the checked host,
  // leaving only an edit; a hint naming another host that still fails because the nonce changed;
  // no claim with a hint that explains it; and no claim with a hint that does not.
  const struct {
    const char* name;
    protocol::Job job;
    std::string_view check_host;
    std::string_view prepared_for;
    std::string cause;
  } cases[] = {
      {"a key the file does not list", signed_by(*offline2_, "ops-x", "host-1"), "host-1", "",
       "the job names signer \"ops-x\", which that file does not list"},
      {"the right key, another host, no hint", signed_by(*offline_, "ops-a", "host-2"), "host-1",
       "",
       "the job names signer \"ops-a\", which that file lists, so either the job was changed "
       "after it was signed or it was signed for another host than \"host-1\""},
      {"the right key, another host, hinted", signed_by(*offline_, "ops-a", "host-2"), "host-1",
       "host-2",
       "the job names signer \"ops-a\", which that file lists, and it was signed for host "
       "\"host-2\", not \"host-1\""},
      {"edited after signing, hinted", edited, "host-1", "host-1",
       "the job names signer \"ops-a\", which that file lists, so the job was changed after it "
       "was signed"},
      {"edited, hinting another host", edited, "host-2", "host-1",
       "the job names signer \"ops-a\", which that file lists, so the job was changed after it "
       "was signed"},
      {"no signer named, another host, hinted", signed_by(*offline_, "", "host-2"), "host-1",
       "host-2",
       "the job names no signer; key \"ops-a\" of that file signed it for host \"host-2\", not "
       "\"host-1\""},
      {"no signer named, hinted", signed_by(*offline2_, "", "host-1"), "host-1", "host-1",
       "the job names no signer, so it was signed by a key that file does not list, or changed "
       "after it was signed"},
  };
  for (const auto& c : cases) {
    auto r = VerifyOfflineSignature(c.check_host, trusted, c.job, c.prepared_for);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), head + c.cause) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrNoSignerVerified)) << c.name;
  }
  // The hint never makes a signature for another host count.
  EXPECT_TRUE(
      VerifyOfflineSignature("host-2", trusted, signed_by(*offline_, "ops-a", "host-2"), "host-2")
          .has_value());
}

TEST_F(SignatureTest, OnlineChecks) {
  protocol::Job job = Job();
  // The intent is changed before signing, so it is inside the signed payload and appears in the
  // no-keys message.
  job.intent = "units.restart";
  Sign(job, *online_);
  EXPECT_TRUE(VerifyOnlineSignature("host-1", Online(), job).has_value());

  auto none = VerifyOnlineSignature("host-1", SignerSet(), job);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "units.restart requires a signature by the control plane's online key, and this host "
            "has not been given one");
  // Whatever the signature: no key is checked first.
  protocol::Job garbage = job;
  // An empty signature would fail decoding, but the empty set is checked first, so the message is
  // unchanged.
  garbage.signature = "";
  EXPECT_EQ(VerifyOnlineSignature("host-1", SignerSet(), garbage).error().Message(),
            none.error().Message());

  protocol::Job offline_signed = job;
  Sign(offline_signed, *offline_);
  // An offline-signed job is refused with the set's error and nothing appended, since the online
  // check has no diagnosis.
  EXPECT_EQ(VerifyOnlineSignature("host-1", Online(), offline_signed).error().Message(),
            "the control plane's online key did not produce this signature: signing: no trusted "
            "signer produced this signature (1 key(s) from /var/lib/morlend/online-key)");

  // A job whose parameter was 2^53 + 1 when signed decodes to 2^53 and fails.
  const std::string sent =
      R"({"hostId":"host-1","intent":"units.restart","jobId":"J9","nonce":"n",)"
      R"("notAfter":"2026-12-15T13:00:00Z","notBefore":"2026-12-15T12:00:00Z",)"
      R"("params":{"n":9007199254740993}})";
  auto big = protocol::DecodeMessageText<protocol::Job>(
      R"({"id":"J9","intent":"units.restart","params":{"n":9007199254740993},"nonce":"n",)"
      R"("notBefore":"2026-12-15T12:00:00Z","notAfter":"2026-12-15T13:00:00Z","signature":")" +
      Base64(online_->Sign(sent)) + "\"}");
  ASSERT_TRUE(big.has_value());
  // Decoding rounds the parameter to 9007199254740992, so the rebuilt payload differs from sent
  // and the signature fails.
  EXPECT_FALSE(VerifyOnlineSignature("host-1", Online(), *big).has_value());
  auto exact = protocol::DecodeMessageText<protocol::Job>(
      R"({"id":"J9","intent":"units.restart","params":{"n":9007199254740992},"nonce":"n",)"
      R"("notBefore":"2026-12-15T12:00:00Z","notAfter":"2026-12-15T13:00:00Z","signature":")" +
      Base64(online_->Sign(std::string(sent).replace(sent.find("993"), 3, "992"))) + "\"}");
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(VerifyOnlineSignature("host-1", Online(), *exact).has_value());
}

}  // namespace
}  // namespace morlend::signing
