/*
 * Tests for the privileged-helper boundary: the fixed route table and call limits, the wire form
 * of Request and Response, the journal-state names and the protocol's exit codes. Small builders
 * (at, req, withJob, lookupOf) assemble Requests, which most tests pass through EncodeRequest and
 * then DecodeRequest, so the agent's writer and the helper's strict reader are checked against
 * each other. Refusal tables then feed hand-written text to the decoders and match either the full
 * error message or only its fixed prefix.
 */
#include "internal/privsep/privsep.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"
#include "internal/intent/intent.h"

namespace morlend::privsep {
namespace {

// Each intent goes through both Endpoint and InvokeFor: 2700 s is the 45-minute update limit and
// 120 s the 2-minute one. Unrouted intents still get 2 minutes, because InvokeFor only singles out
// the two update names and lets everything else, the empty string included, fall through.
TEST(Routes, EveryPrivilegedIntentHasItsSocketAndNothingElseDoes) {
  const struct {
    const char* intent;
    const char* socket;  // nullptr: no route
    absl::Duration limit;
  } cases[] = {
      {"packages.applySecurity", "/run/morlend/apply-updates.sock", absl::Seconds(2700)},
      {"packages.applyAll", "/run/morlend/apply-updates.sock", absl::Seconds(2700)},
      {"service.start", "/run/morlend/restart-unit.sock", absl::Seconds(120)},
      {"service.stop", "/run/morlend/restart-unit.sock", absl::Seconds(120)},
      {"service.restart", "/run/morlend/restart-unit.sock", absl::Seconds(120)},
      {"host.reboot", "/run/morlend/reboot-host.sock", absl::Seconds(120)},
      {"facts.collect", nullptr, absl::Seconds(120)},
      {"services.list", nullptr, absl::Seconds(120)},
      {"morlend.unroutable.probe", nullptr, absl::Seconds(120)},
      {"Host.Reboot", nullptr, absl::Seconds(120)},  // names are exact
      {"", nullptr, absl::Seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const auto got = Endpoint(c.intent);
    if (c.socket == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.socket);
    }
    EXPECT_EQ(InvokeFor(c.intent), c.limit);
  }
  // The list must come back in the order of the three socket constants, with no duplicate even
  // though several intents share a socket.
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"/run/morlend/apply-updates.sock",
                                                   "/run/morlend/restart-unit.sock",
                                                   "/run/morlend/reboot-host.sock"}));
}

// The route table and the catalogue must agree: every privileged intent
// reaches a helper, and nothing that runs inside the agent does.
TEST(Routes, AgreeWithTheCatalogue) {
  // The ASSERT inside the loop stops the whole test at the first catalogue name that Lookup cannot
  // resolve.
  for (const std::string& name : intent::Names()) {
    SCOPED_TRACE(name);
    const auto spec = intent::Lookup(name);
    ASSERT_TRUE(spec.has_value());
    // A name gets a route exactly when the catalogue marks its class privileged, so a new
    // privileged intent in the catalogue fails here until kRoutes gains its line.
    EXPECT_EQ(Endpoint(name).has_value(), intent::Privileged(spec->cls));
  }
  // The probe must stay out of the catalogue too, or a helper might treat it as a real intent and
  // not refuse it.
  EXPECT_FALSE(intent::Lookup(kProbeIntent).has_value());
}

// Builds the wall-clock time in a fixed zone `offset` seconds east of UTC and keeps that offset
// beside the instant; the encoder writes this offset, so 19800 becomes "+05:30" and -3600 becomes
// "-01:00".
base::Timestamp at(int y, int mo, int d, int h, int mi, int s, absl::Duration frac, int offset) {
  return base::Timestamp{
      absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(offset)) + frac,
      offset};
}

// Leaves job empty and lookup false, so the request is encoded without a "job" member.
Request req(std::string job_id, std::string intent, std::string params, base::Timestamp issued) {
  Request r;
  r.job_id = std::move(job_id);
  r.intent = std::move(intent);
  r.params = std::move(params);
  r.issued_at = issued;
  return r;
}

Request withJob(Request r, std::string job) {
  r.job = std::move(job);
  return r;
}

Request lookupOf(std::string job_id, std::string intent) {
  // Params and a job are filled in on purpose: the encoder's lookup branch must drop both, along
  // with issuedAt.
  Request r = req(std::move(job_id), std::move(intent), R"({"unit":"x"})", base::Timestamp{});
  r.job = R"({"id":"x"})";
  r.lookup = true;
  return r;
}

TEST(EncodeRequest, CompactMembersInOrderWithParamsEmbedded) {
  const struct {
    Request req;
    std::string want;
  } cases[] = {
      {req("job-1", "service.restart", R"( { "unit" : "nginx.service" , "n": 1.50 } )",
           at(2026, 12, 15, 18, 0, 0, absl::ZeroDuration(), 0)),
       R"({"jobId":"job-1","intent":"service.restart","params":{"unit":"nginx.service","n":1.50},)"
       R"("issuedAt":"2026-12-15T18:00:00Z"})"},
      // The offset the job's time carried, and a fraction only as far as it has digits.
      {req("j", "host.reboot", "{}", at(2026, 3, 1, 9, 30, 5, absl::Milliseconds(250), 19800)),
       R"({"jobId":"j","intent":"host.reboot","params":{},"issuedAt":"2026-03-01T09:30:05.25+05:30"})"},
      {req("j", "host.reboot", "null", at(2026, 3, 1, 9, 30, 5, absl::ZeroDuration(), -3600)),
       R"({"jobId":"j","intent":"host.reboot","params":null,"issuedAt":"2026-03-01T09:30:05-01:00"})"},
      // No parameter text at all is null; the zero time is the first second of year 1.
      {req("", "morlend.unroutable.probe", "", base::Timestamp{}),
       R"({"jobId":"","intent":"morlend.unroutable.probe","params":null,"issuedAt":"0001-01-01T00:00:00Z"})"},
      {req("q\"\n", "x", "[1,\"\\u00e9\"]", base::Timestamp{}),
       "{\"jobId\":\"q\\\"\\n\",\"intent\":\"x\",\"params\":[1,\"\xC3\xA9\"],"
       "\"issuedAt\":\"0001-01-01T00:00:00Z\"}"},
      // The job travels as an object, compact, after issuedAt.
      {withJob(req("j", "host.reboot", "{}", base::Timestamp{}),
               R"( {"id" : "j", "params": {"a": [1, 2]}, "signature": "c2ln"} )"),
       R"({"jobId":"j","intent":"host.reboot","params":{},"issuedAt":"0001-01-01T00:00:00Z",)"
       R"("job":{"id":"j","params":{"a":[1,2]},"signature":"c2ln"}})"},
      // A lookup names the job and the intent, nothing else.
      {lookupOf("job-9", "service.stop"),
       R"({"jobId":"job-9","intent":"service.stop","lookup":true})"},
  };
  // ASSERT stops at the first case whose encoding fails and prints the encoder's error.
  for (const auto& c : cases) {
    auto got = EncodeRequest(c.req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EncodeRequest, ParamsThatAreNotOneJSONValueAreRefused) {
  // Unclosed object, two values, single quotes and a trailing comma: none of these is exactly one
  // JSON value, so json::Parse fails before the members are built.
  for (const char* params : {"{", "{} {}", "'x'", "{\"a\":1,}"}) {
    SCOPED_TRACE(params);
    auto got = EncodeRequest(req("j", "host.reboot", params, base::Timestamp{}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("privsep: encoding the request: "))
        << got.error().Message();
  }
  // A job must be one object: a helper reads nothing else as a job.
  for (const char* job : {"{", "[]", "\"{}\"", "null", "{} {}"}) {
    // "{" and "{} {}" fail in json::Parse, while "[]", "\"{}\"" and "null" parse but fail the
    // is_object check; both paths give messages that start with "the job".
    SCOPED_TRACE(job);
    auto got = EncodeRequest(withJob(req("j", "host.reboot", "{}", base::Timestamp{}), job));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("privsep: encoding the request: the job"))
        << got.error().Message();
  }
}

// The job and the lookup flag come back as they were sent; a lookup needs
// no issuedAt.
TEST(DecodeRequest, ReadsBackTheJobAndTheLookup) {
  // The job text is already compact, so the string comparison below holds; DecodeRequest rewrites
  // the job compactly, which would make spaced input compare unequal.
  const Request sent =
      withJob(req("job-3", "service.restart", R"({"unit":"a.service"})",
                  at(2026, 12, 15, 18, 0, 0, absl::ZeroDuration(), 0)),
              R"({"id":"job-3","nonce":"bm9uY2U=","params":{"unit":"a.service"}})");
  auto back = DecodeRequest(*EncodeRequest(sent));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->job, sent.job);
  EXPECT_FALSE(back->lookup);

  // The encoder sent no params, job or issuedAt for this lookup, so the decoder leaves job empty
  // and issued_at at its zero value.
  auto lookup = DecodeRequest(*EncodeRequest(lookupOf("job-4", "host.reboot")));
  ASSERT_TRUE(lookup.has_value()) << lookup.error().Message();
  EXPECT_TRUE(lookup->lookup);
  EXPECT_EQ(lookup->job_id, "job-4");
  EXPECT_EQ(lookup->intent, "host.reboot");
  EXPECT_TRUE(lookup->job.empty());
  EXPECT_TRUE(lookup->issued_at.IsZero());

  // Without "job" (or with null) the job is empty; "lookup":false is no lookup.
  auto plain = DecodeRequest(
      R"({"jobId":"j","intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z","job":null,"lookup":false})");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_TRUE(plain->job.empty());
  EXPECT_FALSE(plain->lookup);
}

// kNone has no name to parse back: ToString gives it "", and ParseJournalState refuses "" along
// with a wrong case, the word "none" and a trailing space.
TEST(JournalState, NamesReadBack) {
  const struct {
    JournalState state;
    const char* name;
  } cases[] = {
      {JournalState::kFinished, "finished"},
      {JournalState::kInProgress, "in_progress"},
      {JournalState::kOutcomeUnknown, "outcome_unknown"},
      {JournalState::kNeverSeen, "never_seen"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.state), c.name);
    EXPECT_EQ(ParseJournalState(c.name), c.state);
  }
  EXPECT_EQ(ToString(JournalState::kNone), "");
  for (const char* other : {"", "Finished", "none", "finished "}) {
    EXPECT_FALSE(ParseJournalState(other).has_value()) << other;
  }
}

// These numbers are shared with the helpers, so changing one here breaks the protocol; the mixed
// operator== compares a raw reply code with an ExitCode.
TEST(ExitCode, TheProtocolsNumbers) {
  EXPECT_EQ(Code(ExitCode::kSucceeded), 0);
  EXPECT_EQ(Code(ExitCode::kFailed), 1);
  EXPECT_EQ(Code(ExitCode::kRefusedByPolicy), 3);
  EXPECT_EQ(Code(ExitCode::kUnsupported), 4);
  EXPECT_EQ(Code(ExitCode::kInProgress), 75);
  EXPECT_TRUE(int64_t{75} == ExitCode::kInProgress);
  EXPECT_FALSE(int64_t{1} == ExitCode::kInProgress);
}

// The exact message from DecodeResponse's ExitCodeOnly check, which runs before the full Response
// decode.
constexpr char kNoExitCode[] =
    "privsep: the helper's reply could not be decoded: it carries no numeric \"exitCode\"";

// What the agent encodes, a helper reads back unchanged: the time in the
// offset it was written with, the parameters as the same JSON.
TEST(DecodeRequest, ReadsBackWhatTheAgentEncodes) {
  Request req;
  req.job_id = "job-7";
  req.intent = "host.reboot";
  req.params = R"({"delaySeconds":60,"message":"patch day"})";
  // 250 ms past a whole second with a +02:00 offset checks that the fraction and the offset both
  // survive the round trip; the params are already compact, so comparing strings is exact.
  req.issued_at = base::Timestamp{absl::FromUnixMillis(1781000000250), 2 * 3600};
  auto text = EncodeRequest(req);
  ASSERT_TRUE(text.has_value());
  auto back = DecodeRequest(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->job_id, req.job_id);
  EXPECT_EQ(back->intent, req.intent);
  EXPECT_EQ(back->params, req.params);
  EXPECT_EQ(back->issued_at, req.issued_at);

  // A default Request has empty params, which travel as null and come back as the text "null", and
  // a zero time, written as year 1, which reads back as zero.
  Request probe;  // empty params travel as null
  probe.intent = std::string(kProbeIntent);
  auto probe_back = DecodeRequest(*EncodeRequest(probe));
  ASSERT_TRUE(probe_back.has_value()) << probe_back.error().Message();
  EXPECT_EQ(probe_back->params, "null");
  EXPECT_TRUE(probe_back->issued_at.IsZero());
}

// Strict decoding refuses an unknown member ("x"), a second spelling of a member ("INTENT"), an
// unparsable time, a wrongly typed value and trailing text; an issuedAt of null counts as absent,
// and "lookup":false still needs issuedAt.
TEST(DecodeRequest, RefusesWhatTheAgentNeverSends) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"intent":"host.reboot","params":{},"issuedAt":"2026-01-01T00:00:00Z","x":1})",
       "privsep: the request could not be decoded: "},
      {R"({"intent":"host.reboot","INTENT":"service.stop","issuedAt":"2026-01-01T00:00:00Z"})",
       "privsep: the request could not be decoded: "},
      {R"({"intent":"host.reboot","issuedAt":"yesterday"})",
       "privsep: the request could not be decoded: "},
      {R"({"intent":7,"issuedAt":"2026-01-01T00:00:00Z"})",
       "privsep: the request could not be decoded: "},
      {R"({"params":{},"issuedAt":"2026-01-01T00:00:00Z"})",
       "privsep: the request could not be decoded: it carries no \"intent\""},
      {R"({"intent":"host.reboot","issuedAt":null})",
       "privsep: the request could not be decoded: it carries no \"issuedAt\""},
      {R"({"intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z"}x)",
       "privsep: the request could not be decoded: "},
      {"null", "privsep: the request could not be decoded: expected object, found null"},
      // A member given twice, at the top or inside the parameters, which
      // travel on re-encoded with only the last value.
      {R"({"jobId":"j","intent":"morlend.unroutable.probe","intent":"packages.applySecurity","issuedAt":"2026-01-01T00:00:00Z"})",
       R"(privsep: the request could not be decoded: member "intent" is given twice)"},
      {R"({"intent":"service.restart","params":{"unit":"nginx.service","unit":"dbus.service"},"issuedAt":"2026-01-01T00:00:00Z"})",
       R"(privsep: the request could not be decoded: member "params.unit" is given twice)"},
      {R"({"intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z","issuedAt":"2026-01-01T00:00:00Z"})",
       R"(privsep: the request could not be decoded: member "issuedAt" is given twice)"},
      // The job is an object, with no member given twice; a lookup is a bool.
      {R"({"intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z","job":"{}"})",
       R"(privsep: the request could not be decoded: member "job" is string, not an object)"},
      {R"({"intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z","job":[]})",
       R"(privsep: the request could not be decoded: member "job" is array, not an object)"},
      {R"({"intent":"host.reboot","issuedAt":"2026-01-01T00:00:00Z","job":{"id":"a","id":"b"}})",
       R"(privsep: the request could not be decoded: member "job.id" is given twice)"},
      {R"({"intent":"host.reboot","lookup":1})", "privsep: the request could not be decoded: "},
      {R"({"intent":"host.reboot","lookup":false})",
       "privsep: the request could not be decoded: it carries no \"issuedAt\""},
  };
  for (const auto& c : cases) {
    auto req = DecodeRequest(c.text);
    ASSERT_FALSE(req.has_value()) << c.text;
    // rfind at position 0 is a prefix test, so the entries holding only the generic prefix accept
    // any reason after it.
    EXPECT_EQ(req.error().Message().rfind(c.error, 0), 0u) << req.error().Message();
  }
}

// Unknown members are skipped and trailing white space is allowed; with "exitCode":null followed
// by "EXITCODE":2 the later key wins, since the decoder matches member names in any case.
TEST(DecodeResponse, MembersUnknownMissingAndTrailing) {
  const struct {
    const char* text;
    Response want;
  } good[] = {
      {R"({"exitCode":0})", {}},
      {R"({"exitCode":4,"error":"no"})", {4, "", false, "no", ""}},
      {"{\"exitCode\":-1,\"output\":\"a\\nb\",\"outputTruncated\":true}\n\t ",
       {-1, "a\nb", true, "", ""}},
      {R"({"version":2,"exitCode":3,"error":"x","extra":{"a":[1]}})", {3, "", false, "x", ""}},
      {R"({"exitCode":0,"output":"only"})",
       {0, "only", false, "", ""}},  // missing members keep zero
      {R"({"exitCode":null,"EXITCODE":2})", {2, "", false, "", ""}},
      {R"({"exitCode":1,"error":"e","journal":"never_seen"})", {1, "", false, "e", "never_seen"}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto got = DecodeResponse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // Entries with a null message check only the prefix: a string or fractional exit code passes the
  // ExitCodeOnly check without setting a value and then fails in the full Response decode. A later
  // null, whether given as "exitCode" or "EXITCODE", overrides an earlier 1 and is refused.
  const struct {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"exitCode":4} {"exitCode":0})",
       "privsep: the helper's reply could not be decoded: invalid character '{' after top-level "
       "value"},
      {"null", "privsep: the helper's reply could not be decoded: expected object, found null"},
      {"[]", "privsep: the helper's reply could not be decoded: expected object, found array"},
      // Without an exit code a reply would read as success.
      {"{}", kNoExitCode},
      {R"({"output":"only"})", kNoExitCode},
      {R"({"exitCode":null})", kNoExitCode},
      {R"({"exitCode":1,"exitCode":null})", kNoExitCode},
      {R"({"exitCode":1,"EXITCODE":null})", kNoExitCode},
      {R"({"exitCode":"4"})", nullptr},
      {R"({"exitCode":1.5})", nullptr},
      {R"({"exitCode":0)", nullptr},
      {"  ", nullptr},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto got = DecodeResponse(c.text);
    ASSERT_FALSE(got.has_value());
    if (c.want != nullptr) {
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      EXPECT_TRUE(
          got.error().Message().starts_with("privsep: the helper's reply could not be decoded: "))
          << got.error().Message();
    }
  }
}

// Every member shows when set; for Response{} all but exitCode are omitted by kOmitEmpty, while
// exitCode is written even when it is 0.
TEST(EncodeResponse, DecodesBackAndOmitsEmptyMembers) {
  const Response r{7, "out", true, "why", "finished"};
  auto text = EncodeResponse(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"exitCode":7,"output":"out","outputTruncated":true,"error":"why","journal":"finished"})");
  auto back = DecodeResponse(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
  EXPECT_EQ(*EncodeResponse(Response{}), R"({"exitCode":0})");
}

}  // namespace
}  // namespace morlend::privsep
