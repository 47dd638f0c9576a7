// The signer's pieces against the host's own code: jobs signed here verify
// with the agent's check over the same canonical payload, altered ones do
// not, keys go through OpenSSL's PEM loaders and back, and the refusals of
// what should not be signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "cmd/morlend-sign/keys.h"
#include "cmd/morlend-sign/review.h"
#include "cmd/morlend-sign/token.h"
#include "internal/json/writer.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"

namespace morlend::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

protocol::Job decodeJob(const std::string& text) {
  auto job = protocol::DecodeMessageText<protocol::Job>(text);
  EXPECT_TRUE(job.has_value()) << text << ": " << job.error().Message();
  return job ? *job : protocol::Job{};
}

// A key of `algorithm` as keygen writes it, read back as sign reads it.
SigningKey makeKey(std::string_view algorithm, std::string_view id) {
  auto key = GenerateKey(algorithm);
  EXPECT_TRUE(key.has_value());
  auto pem = PrivateKeyPEM(key->get(), id, std::nullopt);
  EXPECT_TRUE(pem.has_value());
  auto loaded = LoadPEMKey(*pem, "test key", nullptr, nullptr);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
  return std::move(*loaded);
}

signing::SignerSet trustedSet(const std::vector<const SigningKey*>& keys) {
  std::string text;
  for (const SigningKey* k : keys) text += *SignerLine(k->key.get(), k->key_id) + "\n";
  auto set = signing::ParseSigners(text, "/etc/morlend/trusted-signers");
  EXPECT_TRUE(set.has_value()) << set.error().Message();
  return set ? *set : signing::SignerSet();
}

// What the host reads: the signed job's wire text decoded afresh.
protocol::Job overTheWire(const protocol::Job& job) { return decodeJob(*json::EncodeCompact(job)); }

constexpr char kWindow[] =
    R"("notBefore":"2026-12-15T12:00:00.9Z","notAfter":"2026-12-15T14:00:00+02:00","nonce":"n-1")";

TEST(SignJob, TheHostsVerifierAcceptsEveryKindOfPayload) {
  const SigningKey ed = makeKey("ed25519", "ops-ed");
  const SigningKey ec = makeKey("ecdsa-p256", "ops-ec");
  const signing::SignerSet trusted = trustedSet({&ed, &ec});
  // The payloads the canonical form has to get right: every intent, no and
  // null params, unicode and escapes, integers at and past 2^53 (the host
  // holds them as doubles), nesting, the size of the parameter limit.
  std::vector<std::string> params = {
      "",
      R"("params":null,)",
      R"("params":{},)",
      R"("params":{"unit":"nginx.service"},)",
      R"("params":{"delaySeconds":3600,"message":"kernel update: 5.15"},)",
      R"("params":{"rebootIfRequired":true},)",
      R"("params":{"m":"é ü 日本 \u2028 \ud83d\ude00 tab\t nl\n q\" bs\\ \u001f"},)",
      R"("params":{"big":9007199254740993,"huge":4611686018427387904,"neg":-9007199254740992},)",
      R"("params":{"a":{"z":[1,{"y":null,"B":true}],"b":{}},"A":[]},)",
      R"("params":{"pad":")" + std::string(8000, 'x') + R"("},)",
  };
  int n = 0;
  for (const std::string& intent : intent::Names()) {
    for (const std::string& p : params) {
      std::string text = R"({"id":"J)" + std::to_string(n++);
      text += R"(","intent":")" + intent + R"(",)";
      text += p + kWindow + "}";
      for (const SigningKey* key : {&ed, &ec}) {
        protocol::Job job = decodeJob(text);
        ASSERT_TRUE(SignJob(*key, "host-1", job).has_value()) << text;
        EXPECT_EQ(job.signer_key_id, key->key_id);
        EXPECT_EQ(job.signer_algorithm, key->algorithm);
        const protocol::Job received = overTheWire(job);
        auto ok = signing::VerifyOfflineSignature("host-1", trusted, received);
        EXPECT_TRUE(ok.has_value()) << text << ": " << ok.error().Message();
      }
    }
  }
}

TEST(SignJob, AnyChangeToASignedFieldIsRefusedAndTheOthersAreNot) {
  const SigningKey ed = makeKey("ed25519", "ops-ed");
  const signing::SignerSet trusted = trustedSet({&ed});
  protocol::Job job = decodeJob(
      R"({"id":"J1","intent":"service.restart","params":{"unit":"nginx.service"},"class":"destructive","issuedAt":"2026-12-15T11:59:00Z",)" +
      std::string(kWindow) + "}");
  ASSERT_TRUE(SignJob(ed, "host-1", job).has_value());
  ASSERT_TRUE(signing::VerifyOfflineSignature("host-1", trusted, overTheWire(job)).has_value());

  struct Change {
    const char* field;
    void (*apply)(protocol::Job&);
  };
  const Change signed_fields[] = {
      {"id", [](protocol::Job& j) { j.id = "J2"; }},
      {"intent", [](protocol::Job& j) { j.intent = "service.stop"; }},
      {"params",
       [](protocol::Job& j) { (*j.params)["unit"] = json::Value(std::string("sshd.service")); }},
      {"params added", [](protocol::Job& j) { (*j.params)["x"] = json::Value(true); }},
      {"notBefore", [](protocol::Job& j) { j.not_before.instant -= absl::Seconds(1); }},
      {"notAfter", [](protocol::Job& j) { j.not_after.instant += absl::Hours(1); }},
      {"nonce", [](protocol::Job& j) { j.nonce = "n-2"; }},
  };
  for (const Change& c : signed_fields) {
    protocol::Job altered = overTheWire(job);
    c.apply(altered);
    auto r = signing::VerifyOfflineSignature("host-1", trusted, overTheWire(altered));
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_THAT(r.error().Message(), StartsWith("no key in /etc/morlend/trusted-signers produced"))
        << c.field;
  }
  EXPECT_FALSE(signing::VerifyOfflineSignature("host-2", trusted, overTheWire(job)).has_value());

  // Outside the payload: the class, the issue time, the fraction of a
  // second of the window, and the algorithm named.
  const Change unsigned_fields[] = {
      {"class", [](protocol::Job& j) { j.job_class = "read"; }},
      {"issuedAt", [](protocol::Job& j) { j.issued_at.instant += absl::Hours(5); }},
      {"fraction", [](protocol::Job& j) { j.not_before.instant += absl::Milliseconds(50); }},
      {"signerAlgorithm", [](protocol::Job& j) { j.signer_algorithm = "ecdsa-p256"; }},
  };
  for (const Change& c : unsigned_fields) {
    protocol::Job altered = overTheWire(job);
    c.apply(altered);
    auto r = signing::VerifyOfflineSignature("host-1", trusted, overTheWire(altered));
    EXPECT_TRUE(r.has_value()) << c.field << ": " << r.error().Message();
  }
  // The key id is compared with the key that verified.
  protocol::Job renamed = overTheWire(job);
  renamed.signer_key_id = "someone-else";
  EXPECT_EQ(signing::VerifyOfflineSignature("host-1", trusted, renamed).error().Message(),
            "the job names signer \"someone-else\" but verified against \"ops-ed\"");
}

TEST(SignJob, ParametersWithoutACanonicalFormCannotBeSigned) {
  const SigningKey ed = makeKey("ed25519", "ops-ed");
  // A fraction, and the largest integer, which a host holds as the double
  // 2^63: past the canonical form's range.
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"delaySeconds":5.5})",
       "the job cannot be signed: canonical: floating-point values are "
       "not permitted: 5.5"},
      {R"({"n":9223372036854775807})",
       "the job cannot be signed: canonical: 9223372036854776000 "
       "is not representable as an integer: "},
  };
  for (const auto& c : cases) {
    protocol::Job job = decodeJob(R"({"id":"J1","intent":"host.reboot","params":)" +
                                  std::string(c.params) + "," + kWindow + "}");
    auto r = SignJob(ed, "host-1", job);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    EXPECT_TRUE(job.signature.empty());
  }
}

TEST(Keys, PEMRoundTripsPlainAndEncryptedWithTheKeyID) {
  auto key = GenerateKey("ecdsa-p256");
  ASSERT_TRUE(key.has_value());
  const std::string line = *SignerLine(key->get(), "ops-1");
  EXPECT_THAT(line, StartsWith("ecdsa-p256 "));
  // The line is one the host's parser takes.
  ASSERT_TRUE(signing::ParseSigners(line, "f").has_value());

  const std::string plain = *PrivateKeyPEM(key->get(), "ops-1", std::nullopt);
  EXPECT_THAT(plain, HasSubstr("\n-----BEGIN PRIVATE KEY-----\n"));
  const std::string locked = *PrivateKeyPEM(key->get(), "ops-1", std::string("sesame"));
  EXPECT_THAT(locked, HasSubstr("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_EQ(PrivateKeyPEM(key->get(), "ops-1", std::string()).error().Message(),
            "an empty passphrase protects nothing");
  // Files written before scrypt, with OpenSSL's PBKDF2 default of 2,048
  // iterations, still load.
  signing::ossl::Bio old_bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(old_bio.get(), key->get(), EVP_aes_256_cbc(), "sesame", 6,
                                          nullptr, nullptr),
            1);
  char* old_data = nullptr;
  const long old_len = BIO_get_mem_data(old_bio.get(), &old_data);
  const std::string old_format = "Key-ID: ops-1\n" + std::string(old_data, old_len);

  struct Source {
    std::optional<std::string> pass;
    int asked = 0;
  };
  auto ask = [](void* c) {
    auto* s = static_cast<Source*>(c);
    ++s->asked;
    return s->pass;
  };
  struct Case {
    const char* name;
    const std::string* pem;
    std::optional<std::string> pass;
    std::string error;  // empty: loads
    int asked;
  };
  const Case cases[] = {
      {"plain, never asks", &plain, std::string("unused"), "", 0},
      {"encrypted, right passphrase", &locked, std::string("sesame"), "", 1},
      {"encrypted, wrong passphrase", &locked, std::string("sesame2"),
       "k.pem: wrong passphrase or damaged key", 1},
      {"encrypted, none to be had", &locked, std::nullopt,
       "k.pem: the key is encrypted and no passphrase was given", 1},
      {"the old format, right passphrase", &old_format, std::string("sesame"), "", 1},
      {"the old format, wrong passphrase", &old_format, std::string("sesame2"),
       "k.pem: wrong passphrase or damaged key", 1},
  };
  for (const Case& c : cases) {
    Source s{c.pass};
    auto loaded = LoadPEMKey(*c.pem, "k.pem", ask, &s);
    EXPECT_EQ(s.asked, c.asked) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Message();
      EXPECT_EQ(loaded->key_id, "ops-1") << c.name;
      EXPECT_EQ(loaded->algorithm, "ecdsa-p256") << c.name;
      EXPECT_EQ(*SignerLine(loaded->key.get(), "ops-1"), line) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().Message(), c.error) << c.name;
    }
  }
}

// The key derivation that guards a key file is scrypt with the parameters
// chosen, as OpenSSL reads them back from the file.
TEST(Keys, AnEncryptedKeyFileUsesScrypt) {
  auto key = GenerateKey("ed25519");
  ASSERT_TRUE(key.has_value());
  const std::string pem = *PrivateKeyPEM(key->get(), "ops-1", std::string("sesame"));
  signing::ossl::Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_SIG* sealed = PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(sealed, nullptr);
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sealed, &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  const void* param = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&oid, &ptype, &param, alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_pbes2);
  const auto* seq = static_cast<const ASN1_STRING*>(param);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, ASN1_STRING_length(seq));
  ASSERT_NE(pbe2, nullptr);
  EXPECT_EQ(OBJ_obj2nid(pbe2->keyfunc->algorithm), NID_id_scrypt);
  EXPECT_EQ(OBJ_obj2nid(pbe2->encryption->algorithm), NID_aes_256_cbc);
  const auto* kdf = static_cast<const ASN1_STRING*>(pbe2->keyfunc->parameter->value.sequence);
  p = ASN1_STRING_get0_data(kdf);
  SCRYPT_PARAMS* sp = d2i_SCRYPT_PARAMS(nullptr, &p, ASN1_STRING_length(kdf));
  ASSERT_NE(sp, nullptr);
  uint64_t n = 0, r = 0, par = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&n, sp->costParameter), 1);
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&r, sp->blockSize), 1);
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&par, sp->parallelizationParameter), 1);
  EXPECT_EQ(n, kScryptN);
  EXPECT_EQ(r, kScryptR);
  EXPECT_EQ(par, kScryptP);
  EXPECT_GE(ASN1_STRING_length(sp->salt), 16);
  SCRYPT_PARAMS_free(sp);
  PBE2PARAM_free(pbe2);
  X509_SIG_free(sealed);
}

TEST(Keys, OnlyEd25519AndP256KeysSign) {
  EXPECT_EQ(GenerateKey("rsa").error().Message(),
            "unknown algorithm \"rsa\": use ed25519 or ecdsa-p256");
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  const std::string p384_pem = *PrivateKeyPEM(p384, "x", std::nullopt);
  EVP_PKEY_free(p384);
  EXPECT_EQ(LoadPEMKey(p384_pem, "k", nullptr, nullptr).error().Message(),
            "the key is an ECDSA key on another curve than P-256");
  EXPECT_THAT(LoadPEMKey("not a key", "k", nullptr, nullptr).error().Message(),
              StartsWith("k: no private key ("));
}

TEST(Token, URIAttributesAreFoundAndPercentDecoded) {
  EXPECT_TRUE(IsTokenURI("pkcs11:token=a"));
  EXPECT_FALSE(IsTokenURI("/keys/pkcs11:token=a"));
  EXPECT_EQ(URIAttribute("pkcs11:token=t;object=ops%2D1%3b?pin-value=9", "object"), "ops-1;");
  EXPECT_EQ(URIAttribute("pkcs11:token=t;object=x?object=y", "token"), "t");
  EXPECT_EQ(URIAttribute("pkcs11:token=t?object=y", "object"), std::nullopt);
  EXPECT_EQ(URIAttribute("pkcs11:object=%zz", "object"), "%zz");
}

Reviewed review(const std::string& text) {
  auto r = ReviewJob(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Message();
  return r ? *r : Reviewed{};
}

TEST(Review, AJobNoHostWouldTakeIsRefusedWithTheHostsReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([1])", "the job is not a Job object: "},
      {R"({"id":"a-b","intent":"host.reboot"})", "the job id \"a-b\" cannot name a result"},
      {R"({"id":"J","intent":"Host.Reboot"})",
       "Host.Reboot: intent: unknown intent \"Host.Reboot\""},
      {R"({"id":"J","intent":"service.restart","params":{"unit":"-x.service"}})",
       "service.restart: intent: service.restart: unit name may not begin with a hyphen"},
      {R"({"id":"J","intent":"host.reboot","params":{"delaySeconds":1,"force":true}})",
       "host.reboot: intent: host.reboot: unknown parameter field: "},
  };
  for (const auto& c : cases) {
    auto r = ReviewJob(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.text;
  }
}

TEST(Review, DescribesTheJobInWordsWithTheSignedWindow) {
  const Reviewed r = review(
      R"({"id":"J1","intent":"host.reboot","params":{"delaySeconds":30,"message":"kernel"},)"
      R"("notBefore":"2026-12-15T12:00:00.9Z","notAfter":"2026-12-15T14:30:00+02:00","nonce":"n-1"})");
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  const std::string text = Describe(r, "web-1", berlin);
  EXPECT_EQ(text,
            "job         J1\n"
            "host        web-1\n"
            "intent      host.reboot: Reboot the host, subject to the policy's reboot rule\n"
            "class       destructive: a host runs it only with a signature by a key in its "
            "trusted signers\n"
            "parameters  in 30 seconds, message \"kernel\"\n"
            "valid from  2026-12-15 12:00:00 UTC (2026-12-15 13:00:00 CET local time)\n"
            "valid until 2026-12-15 12:30:00 UTC (2026-12-15 13:30:00 CET local time)\n"
            "lasting     30m0s\n"
            "taken until 2026-12-15 12:15:00 UTC (2026-12-15 13:15:00 CET local time): a host "
            "with the default policy refuses the job once it is 15m0s past its start "
            "(limits.max_job_age_seconds = 900); a host's own limit may differ\n"
            "nonce       n-1\n"
            "signature   none\n");
  // A window shorter than the limit ends first; the host the job names is
  // shown, and a different one given is set against it.
  const Reviewed short_window = review(
      R"({"id":"J1","intent":"host.reboot","hostId":"web-1","notBefore":"2026-12-15T12:00:00Z",)"
      R"("notAfter":"2026-12-15T12:10:00Z","nonce":"n-1"})");
  EXPECT_THAT(Describe(short_window, "", absl::UTCTimeZone()), HasSubstr("host        web-1\n"));
  EXPECT_THAT(Describe(short_window, "web-2", absl::UTCTimeZone()),
              HasSubstr("host        web-2, but the job was prepared for web-1\n"));
  EXPECT_THAT(Describe(short_window, "web-1", absl::UTCTimeZone()),
              HasSubstr("taken until 2026-12-15 12:10:00 UTC (2026-12-15 12:10:00 UTC local "
                        "time): the window's end, before a host with the default policy "
                        "(limits.max_job_age_seconds = 900) finds the job too old; a host's own "
                        "limit may differ\n"));
  EXPECT_EQ(ReviewJob(R"({"id":"J","intent":"host.reboot","hostId":7})").error().Message(),
            "the job's hostId is not a string");
  EXPECT_THAT(Describe(review(R"({"id":"J","intent":"facts.collect"})"), "", absl::UTCTimeZone()),
              HasSubstr("host        not named (sign names it with --host)\n"
                        "intent      facts.collect: Collect host inventory\n"
                        "class       read: it only reports, and needs no signature\n"
                        "parameters  none\n"
                        "valid from  not set\n"));
}

TEST(Review, RefusesToSignWhatNoHostShouldRun) {
  const absl::Time now = absl::FromUnixSeconds(1797336000);  // 2026-12-15T12:00:00Z
  auto job = [](const std::string& intent, const std::string& window) {
    return R"({"id":"J","intent":")" + intent + R"(",)" + window + "}";
  };
  const std::string ok_window =
      R"("notBefore":"2026-12-15T11:00:00Z","notAfter":"2026-12-15T13:00:00Z","nonce":"n")";
  const struct {
    std::string text;
    absl::Duration max;
    std::string error;  // empty: signable
  } cases[] = {
      {job("host.reboot", ok_window), absl::Hours(24), ""},
      {job("packages.applySecurity", ok_window), absl::Hours(24),
       "packages.applySecurity is a routine intent: hosts take it only with the control plane's "
       "online key, never with a key of their trusted signers, so a signature made here would "
       "be refused"},
      {job("facts.collect", ok_window), absl::Hours(24),
       "facts.collect is a read intent: hosts run it without looking at a signature, so there is "
       "nothing to sign"},
      {job("host.reboot",
           R"("notBefore":"2026-12-15T11:00:00Z","notAfter":"2026-12-15T13:00:00Z")"),
       absl::Hours(24), "the job carries no nonce, so nothing would stop it being replayed"},
      {job("host.reboot", R"("notAfter":"2026-12-15T13:00:00Z","nonce":"n")"), absl::Hours(24),
       "the job has no start time (notBefore); a host refuses it signed"},
      {job("host.reboot", R"("notBefore":"2026-12-15T11:00:00Z","nonce":"n")"), absl::Hours(24),
       "the job has no expiry (notAfter): the signature would never lapse"},
      {job("host.reboot",
           R"("notBefore":"2026-12-15T13:00:00Z","notAfter":"2026-12-15T12:30:00Z","nonce":"n")"),
       absl::Hours(24), "the job's validity window ends before it starts"},
      {job("host.reboot",
           R"("notBefore":"2026-12-15T10:00:00Z","notAfter":"2026-12-15T11:59:59Z","nonce":"n")"),
       absl::Hours(24), "the job's validity window has closed (at 2026-12-15 11:59:59 UTC)"},
      // The window's last second still counts, as on the host.
      {job("host.reboot",
           R"("notBefore":"2026-12-15T10:00:00Z","notAfter":"2026-12-15T12:00:00.5Z","nonce":"n")"),
       absl::Hours(24), ""},
      {job("host.reboot", ok_window), absl::Hours(2), ""},
      {job("host.reboot", ok_window), absl::Hours(2) - absl::Seconds(1),
       "the job's validity window lasts 2h0m0s, longer than the 1h59m59s allowed (--max-validity)"},
  };
  for (const auto& c : cases) {
    auto r = CheckSignable(review(c.text), now, c.max);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace morlend::sign
