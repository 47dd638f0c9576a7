/*
 * Tests how protocol records decode and encode and what a job's signed payload contains. Job tests
 * go from text through DecodeMessageText and SignedPayload to canonical::Marshal, so they check
 * the exact bytes a signature would cover. The heartbeat, result and renew tests check which empty
 * fields are left out on encoding. The last tests check job ids, heartbeat clamping and output
 * truncation at their boundaries.
 */
#include "internal/protocol/protocol.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/json/writer.h"

namespace morlend::protocol {
namespace {

using ::testing::HasSubstr;

Job mustJob(std::string_view text) {
  auto job = DecodeMessageText<Job>(text);
  // Gtest streams the message only when the expectation fails. Returning an empty Job keeps the
  // calling test running after a failed decode.
  EXPECT_TRUE(job.has_value()) << text << ": " << (job ? "" : job.error().Message());
  return job ? *job : Job{};
}

std::string signedText(const Job& job, std::string_view host = "h1") {
  auto bytes = canonical::Marshal(job.SignedPayload(host));
  // The message is built only on failure, so error() is read only when no bytes were produced.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  return bytes ? *bytes : "";
}

TEST(Job, DecodesEveryKeyWithReadingRules) {
  const Job job = mustJob(R"({
    "id": "j1", "INTENT": "host.reboot", "params": {"unit": "a.service", "n": 3},
    "class": "read", "issuedAt": "2026-12-15T10:00:00.123456789-05:00",
    "notBefore": "2026-12-15T12:00:00.9Z", "notAfter": null, "nonce": "abc",
    "signature": "c2ln", "signerKeyId": "k1", "signerAlgorithm": "ed25519",
    "somethingNew": {"ignored": true}})");
  EXPECT_EQ(job.id, "j1");
  // The key was written "INTENT", so this passes only through the case-insensitive match.
  EXPECT_EQ(job.intent, "host.reboot");  // keys match without regard to case
  ASSERT_TRUE(job.params.has_value());
  EXPECT_EQ(job.params->at("unit"), json::Value("a.service"));
  EXPECT_EQ(job.job_class, "read");
  // A -05:00 offset is kept as -18000 seconds, and RFC3339 writes the time back with its offset
  // and all nine fraction digits.
  EXPECT_EQ(job.issued_at.offset_seconds, -5 * 3600);
  EXPECT_EQ(job.issued_at.RFC3339(), "2026-12-15T10:00:00.123456789-05:00");
  EXPECT_EQ(job.not_before.RFC3339(), "2026-12-15T12:00:00.9Z");
  EXPECT_TRUE(job.not_after.IsZero());
  EXPECT_EQ(job.nonce, "abc");
  EXPECT_EQ(job.signature, "c2ln");
  EXPECT_EQ(job.signer_key_id, "k1");
  EXPECT_EQ(job.signer_algorithm, "ed25519");

  const Job empty = mustJob("{}");
  EXPECT_FALSE(empty.params.has_value());
  EXPECT_TRUE(empty.not_before.IsZero());

  // Each of these fails for a different reason: the time is not RFC 3339, a string field holds a
  // number, and the top level is an array rather than an object.
  EXPECT_FALSE(DecodeMessageText<Job>(R"({"notAfter": "tomorrow"})").has_value());
  EXPECT_FALSE(DecodeMessageText<Job>(R"({"id": 5})").has_value());
  EXPECT_FALSE(DecodeMessageText<Job>(R"([])").has_value());
}

TEST(Job, SignedPayloadCoversTheSevenMembersInCanonicalOrder) {
  const Job job = mustJob(R"({"id": "j1", "intent": "units.restart", "params": {"unit": "x"},
    "class": "routine", "issuedAt": "2026-12-15T10:00:00Z",
    "notBefore": "2026-12-15T12:00:00.9Z", "notAfter": "2026-12-15T14:30:00.5+02:00",
    "nonce": "n-1", "signature": "c2ln", "signerKeyId": "k", "signerAlgorithm": "ed25519"})");
  // The keys come out sorted. The +02:00 time becomes 12:30:00Z and both fractions are dropped.
  // class, issuedAt and the three signer fields are not part of the payload.
  EXPECT_EQ(signedText(job),
            R"({"hostId":"h1","intent":"units.restart","jobId":"j1","nonce":"n-1",)"
            R"("notAfter":"2026-12-15T12:30:00Z","notBefore":"2026-12-15T12:00:00Z",)"
            R"("params":{"unit":"x"}})");

  // Absent and null params both sign as {}; absent times as the zero instant.
  const std::string absent = signedText(mustJob(R"({"id": "j"})"));
  EXPECT_EQ(absent, signedText(mustJob(R"({"id": "j", "params": null})")));
  // An absent time is written as the zero instant 0001-01-01T00:00:00Z, and absent params sign as
  // {}.
  EXPECT_EQ(
      absent,
      R"({"hostId":"h1","intent":"","jobId":"j","nonce":"","notAfter":"0001-01-01T00:00:00Z",)"
      R"("notBefore":"0001-01-01T00:00:00Z","params":{}})");

  // Unsigned fields do not change the payload; the host id does.
  Job changed = job;
  changed.job_class = "read";
  changed.issued_at = base::Timestamp{};
  changed.signature = "";
  changed.signer_key_id = "other";
  changed.signer_algorithm = "ecdsa-p256";
  // The payload stays the same when every unsigned field changes, so those fields can be altered
  // without breaking a signature.
  EXPECT_EQ(signedText(changed), signedText(job));
  EXPECT_NE(signedText(job, "h2"), signedText(job));
}

TEST(Job, ParameterNumbersAreDoubles) {
  // 5, 5.0 and 1e3 all become doubles, and the canonical form writes them as the integers 5, 5 and
  // 1000.
  EXPECT_THAT(signedText(mustJob(R"({"params": {"n": 5}})")), HasSubstr(R"("params":{"n":5})"));
  EXPECT_THAT(signedText(mustJob(R"({"params": {"n": 5.0}})")), HasSubstr(R"("params":{"n":5})"));
  EXPECT_THAT(signedText(mustJob(R"({"params": {"n": 1e3}})")),
              HasSubstr(R"("params":{"n":1000})"));
  // 2^53 survives, 2^53 + 1 becomes 2^53, so a signature over the sent value fails.
  EXPECT_THAT(signedText(mustJob(R"({"params": {"n": 9007199254740992}})")),
              HasSubstr("9007199254740992"));
  // 9007199254740993 has no exact double, so it reads as 9007199254740992.
  EXPECT_THAT(signedText(mustJob(R"({"params": {"n": 9007199254740993}})")),
              HasSubstr(R"("n":9007199254740992})"));
  // Nested numbers too.
  EXPECT_THAT(signedText(mustJob(R"({"params": {"a": [1, {"b": 2.0}]}})")),
              HasSubstr(R"("params":{"a":[1,{"b":2}]})"));

  // A fraction stays a fraction, and the canonical payload then fails.
  const Job fraction = mustJob(R"({"params": {"n": 5.5}})");
  auto bytes = canonical::Marshal(fraction.SignedPayload("h"));
  // Decoding accepts the fraction, but the canonical encoding refuses it with ErrFloatingPoint.
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(base::Is(bytes.error(), canonical::ErrFloatingPoint));
  const Job huge = mustJob(R"({"params": {"n": 1e300}})");
  // 1e300 is finite, so decoding succeeds, but it cannot be written canonically.
  EXPECT_FALSE(canonical::Marshal(huge.SignedPayload("h")).has_value());

  auto overflow = DecodeMessageText<Job>(R"({"params": {"n": [1e400]}})");
  ASSERT_FALSE(overflow.has_value());
  // The message names only the top parameter key "n" and not the position inside the list.
  EXPECT_EQ(overflow.error().Message(), "field \"params.n\": number 1e400 is out of range");
  auto in_list = DecodeMessageText<JobsResponse>(R"({"jobs": [{}, {"params": {"x": -1e999}}]})");
  ASSERT_FALSE(in_list.has_value());
  // The index counts from zero, so the second job is "jobs[1]".
  EXPECT_EQ(in_list.error().Message(), "field \"jobs[1].params.x\": number -1e999 is out of range");
  auto jobs = DecodeMessageText<JobsResponse>(R"({"jobs": [{"params": {"x": 7.0}}]})");
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(json::WriteCompact(jobs->jobs[0].params->at("x")), "7");
}

TEST(Heartbeat, SignersAreNullOrAListAndDocumentsAreOmittedWhenAbsent) {
  HeartbeatRequest without;
  without.agent_version = "0.1.0";
  // Null facts and policy are left out, but null signers is written. Members appear in the order
  // JsonFields declares them.
  EXPECT_EQ(*json::EncodeCompact(without),
            R"({"agentVersion":"0.1.0","bootId":"","uptimeSeconds":0,"factsDigest":"",)"
            R"("policyDigest":"","signersDigest":"","clockOffsetSeconds":0,"paused":false,)"
            R"("signers":null})");
  HeartbeatRequest with = without;
  with.facts = json::Value::EmptyObject();
  with.policy = json::Value::EmptyObject();
  // emplace gives an empty list, which is written as [] rather than null.
  with.signers.emplace();
  EXPECT_THAT(*json::EncodeCompact(with), HasSubstr(R"("facts":{},"policy":{},"signers":[]})"));
  // The first signer's empty backend is left out, while the second keeps "hsm".
  with.signers->push_back(SignerSummary{"k1", "ed25519", ""});
  with.signers->push_back(SignerSummary{"k2", "ecdsa-p256", "hsm"});
  EXPECT_THAT(*json::EncodeCompact(with),
              HasSubstr(R"("signers":[{"keyId":"k1","algorithm":"ed25519"},)"
                        R"({"keyId":"k2","algorithm":"ecdsa-p256","backend":"hsm"}])"));

  auto reply = DecodeMessageText<HeartbeatResponse>(
      R"({"serverTime": "2026-12-15T12:00:00.5+01:00", "nextHeartbeatSeconds": 5,
          "wantSigners": true, "onlineKey": "ed25519 AAAA k", "extra": 1})");
  ASSERT_TRUE(reply.has_value());
  // 12:00:00.5+01:00 is 11:00:00.5Z, that is 1797332400500 ms. The unknown "extra" key is ignored.
  EXPECT_EQ(reply->server_time.instant, absl::FromUnixMillis(1797332400500));
  // Decoding does not clamp, so a 5-second interval is kept as sent.
  EXPECT_EQ(reply->next_heartbeat_seconds, 5);
  EXPECT_TRUE(reply->want_signers);
  EXPECT_FALSE(reply->want_facts);
  EXPECT_EQ(reply->online_key, "ed25519 AAAA k");
  auto no_time = DecodeMessageText<HeartbeatResponse>(R"({"serverTime": null})");
  ASSERT_TRUE(no_time.has_value());
  EXPECT_TRUE(no_time->server_time.IsZero());
  // An integer field refuses a fractional number rather than rounding it.
  EXPECT_FALSE(
      DecodeMessageText<HeartbeatResponse>(R"({"nextHeartbeatSeconds": 1.5})").has_value());
}

TEST(Result, OmitsEmptyFieldsAndKeepsTheRest) {
  ResultRequest r;
  r.job_id = "j1";
  r.status = "failed";
  r.started_at = base::Timestamp::UTC(absl::FromUnixSeconds(1797332400));
  r.finished_at = base::Timestamp::UTC(absl::FromUnixMillis(1797332401250));
  // Empty output, a false truncation flag, a null result and an empty error are left out. exitCode
  // 0 stays because it has no kOmitEmpty. Unlike the signed payload, the .25 fraction is kept.
  EXPECT_EQ(*json::EncodeCompact(r),
            R"({"jobId":"j1","status":"failed","startedAt":"2026-12-15T11:00:00Z",)"
            R"("finishedAt":"2026-12-15T11:00:01.25Z","exitCode":0})");
  r.output = "out";
  r.output_truncated = true;
  r.result = json::Value::EmptyObject();
  r.error = "e";
  r.exit_code = 3;
  EXPECT_THAT(*json::EncodeCompact(r),
              HasSubstr(R"("exitCode":3,"output":"out","outputTruncated":true,"result":{},)"
                        R"("error":"e"})"));
}

TEST(OtherRecords, RenewAndErrorBodies) {
  // Only the csr field exists, so the encoding has one member.
  EXPECT_EQ(*json::EncodeCompact(RenewRequest{"PEM"}), R"({"csr":"PEM"})");
  auto renew = DecodeMessageText<RenewResponse>(
      R"({"certificate": "C", "caBundle": "", "notAfter": "2027-01-01T00:00:00Z"})");
  ASSERT_TRUE(renew.has_value());
  EXPECT_EQ(renew->certificate, "C");
  EXPECT_EQ(renew->not_after.RFC3339(), "2027-01-01T00:00:00Z");
  auto body = DecodeMessageText<ErrorBody>(R"({"error": "revoked", "message": "Host revoked."})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->error, "revoked");
  EXPECT_EQ(body->message, "Host revoked.");
}

TEST(ValidJobID, LettersAndDigitsOneToSixtyFour) {
  EXPECT_TRUE(ValidJobID("a1B2"));
  EXPECT_TRUE(ValidJobID(std::string(64, 'Z')));
  // The cases are empty, 65 letters, punctuation, non-ASCII UTF-8, a path with "..", a space, and
  // an embedded NUL. The length-3 constructor is needed so the NUL stays in the string.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a-b"),
                                 std::string("a_b"), std::string("\xc3\xa9t\xc3\xa9"),
                                 std::string("../x"), std::string("a b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidJobID(bad)) << bad;
  }
}

TEST(ClampHeartbeatSeconds, LimitsToFifteenSecondsAndOneHour) {
  // Values below 15 rise to 15 and values above 3600 fall to 3600. The bounds themselves are kept.
  EXPECT_EQ(ClampHeartbeatSeconds(5), 15);
  EXPECT_EQ(ClampHeartbeatSeconds(15), 15);
  EXPECT_EQ(ClampHeartbeatSeconds(60), 60);
  EXPECT_EQ(ClampHeartbeatSeconds(3600), 3600);
  EXPECT_EQ(ClampHeartbeatSeconds(7200), 3600);
}

TEST(TruncateOutput, KeepsTheLastBytes) {
  std::string big(65537, 'a');
  big[0] = 'X';
  big[65536] = 'Z';
  // 65537 bytes lose only the first one, so 'X' is gone and the final 'Z' stays last.
  auto [cut, truncated] = TruncateOutput(big, false);
  EXPECT_EQ(cut.size(), 65536u);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut.back(), 'Z');
  EXPECT_EQ(cut.find('X'), std::string::npos);

  // Exactly 65536 bytes is not over the limit, so nothing is cut and the flag stays false.
  auto [same, flag] = TruncateOutput(std::string(65536, 'b'), false);
  EXPECT_EQ(same.size(), 65536u);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(TruncateOutput("x", true).second);  // an earlier cut is kept

  // The cut counts bytes and may split a character.
  std::string utf8 = "\xc3\xa9" + std::string(65535, 'c');
  // The two-byte character plus 65535 bytes makes 65537 bytes. Dropping the first byte leaves its
  // continuation byte 0xa9 at the front.
  EXPECT_EQ(TruncateOutput(utf8, false).first[0], '\xa9');
}

}  // namespace
}  // namespace morlend::protocol
