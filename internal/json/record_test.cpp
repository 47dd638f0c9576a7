/*
 * Tests the record layer end to end. Job declares its fields with JsonFields; Limits and Pair use
 * the Fields trait. Records are encoded to compact text and checked against exact strings, and
 * Parse from the reader turns text back into a Value for Decode. The tests cover omit-empty,
 * number and time formats, exact-then-folded key matching, repeated keys, strict mode and the
 * error text for each kind of mismatch.
 */
#include "internal/json/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "absl/time/civil_time.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::test_records {

// Nested in Job as "limits", so its errors carry the "limits." path prefix; its fields come from
// the trait specialisation below.
struct Limits {
  int32_t count = 0;
  uint64_t bytes = 0;
};

// Has one field of each supported kind. The flags are set so that a zero Job keeps only id,
// urgent, units and limits.
struct Job {
  std::string id;
  bool urgent = false;
  int64_t delay = 0;
  double weight = 0;
  base::Timestamp not_after;
  std::optional<std::vector<std::string>> units;
  std::vector<int> codes;
  std::map<std::string, std::string> labels;
  std::optional<int64_t> retries;
  Limits limits;
  json::Value extra;

  // Declared inside the record: works from any namespace.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Job::id), json::Field("urgent", &Job::urgent),
        json::Field("delay", &Job::delay, json::kOmitEmpty),
        json::Field("weight", &Job::weight, json::kOmitEmpty),
        json::Field("notAfter", &Job::not_after, json::kOmitEmpty),
        json::Field("units", &Job::units), json::Field("codes", &Job::codes, json::kOmitEmpty),
        json::Field("labels", &Job::labels, json::kOmitEmpty),
        json::Field("retries", &Job::retries, json::kOmitEmpty),
        json::Field("limits", &Job::limits), json::Field("extra", &Job::extra, json::kOmitEmpty));
  }
};

// Its keys "ID" and "id" differ only in letter case, and "ID" is declared first, so a key that
// matches neither exactly folds to upper_id.
struct Pair {
  std::string name;
  int64_t upper_id = 0;
  int64_t id = 0;
};

}  // namespace morlend::test_records

// Declared with the trait.
template <>
struct morlend::json::Fields<morlend::test_records::Limits> {
  using L = morlend::test_records::Limits;
  // Specialised outside the record's namespace, as the trait form allows; neither field is
  // kOmitEmpty, so a zero Limits still writes both.
  static constexpr auto value =
      std::make_tuple(json::Field("count", &L::count), json::Field("bytes", &L::bytes));
};

template <>
struct morlend::json::Fields<morlend::test_records::Pair> {
  using P = morlend::test_records::Pair;
  static constexpr auto value = std::make_tuple(
      json::Field("name", &P::name), json::Field("ID", &P::upper_id), json::Field("id", &P::id));
};

namespace morlend::json {
namespace {

using test_records::Job;
using test_records::Limits;
using test_records::Pair;

// `offset` is in seconds east of UTC: the civil time is read in that fixed zone, `frac` is added,
// and the Timestamp keeps the offset so encoding can write it (3600 gives "+01:00").
base::Timestamp at(int y, int mo, int d, int h, int mi, int s, absl::Duration frac, int offset) {
  const absl::Time t =
      absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(offset)) + frac;
  return base::Timestamp{t, offset};
}

TEST(Record, EncodeZeroAndOmitEmpty) {
  auto text = EncodeCompact(Job{});
  ASSERT_TRUE(text.has_value());
  // Only the fields without kOmitEmpty remain; absent list is null.
  EXPECT_EQ(*text, R"({"id":"","urgent":false,"units":null,"limits":{"count":0,"bytes":0}})");
}

TEST(Record, EncodeFull) {
  Job job;
  // The byte after "j" is not valid UTF-8; Value's string constructor runs ValidUTF8, so the
  // expected text holds the replacement bytes instead.
  job.id = "j\xFF";
  job.urgent = true;
  job.delay = -5;
  job.weight = 3.0;
  // Half a second at +01:00 is written as ".5+01:00", with the fraction cut to its one significant
  // digit.
  job.not_after = at(2026, 12, 15, 18, 0, 0, absl::Milliseconds(500), 3600);
  // Present but empty: the optional list encodes as [] rather than the null of an absent one.
  job.units = std::vector<std::string>{};
  job.codes = {1, 2};
  // Inserted out of order; std::map iterates in byte order, so "a" is written first.
  job.labels = {{"b", "2"}, {"a", "1"}};
  // Zero but present: kOmitEmpty on an optional looks only at has_value, so "retries":0 is still
  // written.
  job.retries = 0;
  // The largest uint64_t, to check that it is written and read back in full.
  job.limits = {7, 18446744073709551615u};
  // A Value field is written verbatim, so the number text "1.5" stays as it is.
  job.extra = Value::Number("1.5");
  auto text = EncodeCompact(job);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"id\":\"j\xEF\xBF\xBD\",\"urgent\":true,\"delay\":-5,\"weight\":3,"
            "\"notAfter\":\"2026-12-15T18:00:00.5+01:00\",\"units\":[],\"codes\":[1,2],"
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"},\"retries\":0,"
            "\"limits\":{\"count\":7,\"bytes\":18446744073709551615},\"extra\":1.5}");
  // And back: the decoded record encodes to the same text.
  auto parsed = Parse(*text);
  ASSERT_TRUE(parsed.has_value());
  auto back = Decode<Job>(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->not_after, job.not_after);
  ASSERT_TRUE(back->units.has_value());
  EXPECT_TRUE(back->units->empty());
  EXPECT_EQ(*EncodeCompact(*back), *text);
}

TEST(Record, DoublesAndTimes) {
  struct Case {
    double weight;
    std::string want;
  } cases[] = {{0.5, "0.5"}, {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {-2.0, "-2"}};
  for (const Case& c : cases) {
    Job job;
    job.weight = c.weight;
    auto v = Encode(job);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Find("weight")->text(), c.want);
  }
  Job nan;
  // The NaN in one field fails the whole encode with the message from the double encoder.
  nan.weight = std::nan("");
  auto v = Encode(nan);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "unsupported value: NaN");

  struct TimeCase {
    base::Timestamp t;
    std::string want;
  } times[] = {
      {at(2026, 1, 2, 3, 4, 5, absl::ZeroDuration(), 0), "2026-01-02T03:04:05Z"},
      {at(2026, 1, 2, 3, 4, 5, absl::Nanoseconds(120), 0), "2026-01-02T03:04:05.00000012Z"},
      {at(2026, 1, 2, 3, 4, 5, absl::ZeroDuration(), -(5 * 3600 + 30 * 60)),
       "2026-01-02T03:04:05-05:30"},
  };
  for (const TimeCase& c : times) {
    Job job;
    job.not_after = c.t;
    auto e = Encode(job);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Find("notAfter")->text(), c.want);
    auto back = Decode<Job>(*e);
    ASSERT_TRUE(back.has_value());
    // The decoded time compares equal to the original, offset included.
    EXPECT_EQ(back->not_after, c.t) << c.want;
  }
}

TEST(Record, DecodeNullAndAbsentLeaveZero) {
  // Null leaves each field at its zero value; for "limits" DecodeRecord returns at once and does
  // not touch the nested record.
  auto v = Parse(R"({"id":null,"notAfter":null,"units":null,"limits":null,"retries":null})");
  ASSERT_TRUE(v.has_value());
  auto job = Decode<Job>(*v);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_EQ(job->id, "");
  EXPECT_TRUE(job->not_after.IsZero());
  EXPECT_FALSE(job->units.has_value());
  EXPECT_FALSE(job->retries.has_value());
  // A null top-level value decodes to an all-zero Job rather than failing.
  auto whole = Decode<Job>(Value());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->delay, 0);
}

TEST(Record, KeysMatchExactlyThenWithoutCase) {
  auto v = Parse(R"({"ID":1,"Id":2,"NAME":"n"})");
  ASSERT_TRUE(v.has_value());
  auto p = Decode<Pair>(*v);
  ASSERT_TRUE(p.has_value());
  // "ID" matches upper_id exactly; "Id" matches no key exactly and folds to the
  // first field so spelt, upper_id again, applied after it.
  EXPECT_EQ(p->upper_id, 2);
  EXPECT_EQ(p->id, 0);
  EXPECT_EQ(p->name, "n");
  // "id" matches id exactly. "Id" has no exact match, and folding tries "name" and then "ID", so
  // it sets upper_id.
  v = Parse(R"({"id":5,"Id":6})");
  p = Decode<Pair>(*v);
  EXPECT_EQ(p->id, 5);
  EXPECT_EQ(p->upper_id, 6);
}

TEST(Record, RepeatedKeysApplyInTextOrder) {
  // "delay" is set first and last, "DELAY" (the same field) in between:
  // the member last in the text wins, though the object keeps "delay" in
  // its first place.
  auto v = Parse(R"({"delay":1,"DELAY":2,"delay":3})");
  ASSERT_TRUE(v.has_value());
  auto job = Decode<Job>(*v);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->delay, 3);
  // ApplyOrder puts "DELAY" before the later "delay", so with only these two members "DELAY" is
  // the last member naming the field and wins.
  v = Parse(R"({"delay":1,"DELAY":2})");
  EXPECT_EQ(Decode<Job>(*v)->delay, 2);
}

// Whether a key is repeated exactly or in another case, the earlier
// members are as if absent, so a trailing null cannot go unnoticed in one
// spelling and reset the field in the other.
TEST(Record, KeysRepeatedExactlyOrInAnotherCaseDecodeAlike) {
  // Each pair differs only in whether the repeat is exact or in another case; equal encodings show
  // the two decoded alike.
  for (const auto& [exact, folded] : std::vector<std::pair<std::string, std::string>>{
           {R"({"delay":1,"delay":null})", R"({"delay":1,"DELAY":null})"},
           {R"({"delay":1,"delay":2})", R"({"Delay":1,"delay":2})"},
           {R"({"limits":{"count":1},"limits":{"bytes":2}})",
            R"({"limits":{"count":1},"LIMITS":{"bytes":2}})"},
           {R"({"units":["a"],"units":null})", R"({"units":["a"],"Units":null})"},
       }) {
    auto a = Decode<Job>(*Parse(exact));
    auto b = Decode<Job>(*Parse(folded));
    ASSERT_TRUE(a.has_value() && b.has_value()) << folded;
    EXPECT_EQ(*EncodeCompact(*a), *EncodeCompact(*b)) << folded;
  }
  // The trailing null is the only member decoded, so delay keeps the zero it started with rather
  // than 1.
  EXPECT_EQ(Decode<Job>(*Parse(R"({"delay":1,"DELAY":null})"))->delay, 0);

  // Strict decoding refuses members that name one field, nested ones too;
  // an exact repeat is already one member when the reader is done.
  struct Case {
    std::string in, want;
  };
  // The second case fails inside the nested record, so the path reads "limits.count"; the message
  // gives the earlier member's spelling first.
  for (const Case& c : std::vector<Case>{
           {R"({"delay":1,"DELAY":2})", R"(field "delay": given twice, as "delay" and "DELAY")"},
           {R"({"limits":{"Count":1,"bytes":1,"count":2}})",
            R"(field "limits.count": given twice, as "Count" and "count")"},
       }) {
    auto strict = Decode<Job>(*Parse(c.in), {.strict = true});
    ASSERT_FALSE(strict.has_value()) << c.in;
    EXPECT_EQ(strict.error().Message(), c.want);
    // A repeat is a different error from an unknown key and does not carry ErrUnknownField.
    EXPECT_FALSE(base::Is(strict.error(), ErrUnknownField));
  }
  // An exact repeat reaches the decoder as one member holding the last value, so strict mode
  // accepts it.
  EXPECT_EQ(Decode<Job>(*Parse(R"({"delay":1,"delay":2})"), {.strict = true})->delay, 2);
}

TEST(Record, StrictDecoding) {
  // "extra2" matches no field of Limits. Plain decoding ignores it; strict decoding reports it
  // with its full path.
  auto v = Parse(R"({"id":"x","limits":{"count":1,"extra2":true}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(Decode<Job>(*v).has_value());
  auto strict = Decode<Job>(*v, {.strict = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), R"(unknown field "limits.extra2")");
  EXPECT_TRUE(base::Is(strict.error(), ErrUnknownField));
  // The UnknownField payload carries the same dotted path as the message.
  const UnknownField* info = base::As<UnknownField>(strict.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->key, "limits.extra2");
  // Keys inside a map or a Value are data, never unknown fields.
  v = Parse(R"({"labels":{"any":"x"},"extra":{"whatever":1}})");
  EXPECT_TRUE(Decode<Job>(*v, {.strict = true}).has_value());
}

// Each case must fail with exactly the given message. An empty `want` checks only the "notAfter"
// prefix, leaving the time parser's own wording open.
TEST(Record, TypeErrorsNameTheField) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"id":1})", R"(field "id": expected string, found number)"},
      {R"({"urgent":"yes"})", R"(field "urgent": expected bool, found string)"},
      {R"({"delay":1.5})", R"(field "delay": number 1.5 is not an integer)"},
      {R"({"delay":1e3})", R"(field "delay": number 1e3 is not an integer)"},
      {R"({"delay":9223372036854775808})",
       R"(field "delay": number 9223372036854775808 is out of range)"},
      {R"({"limits":{"count":2147483648}})",
       R"(field "limits.count": number 2147483648 is out of range)"},
      {R"({"limits":{"bytes":-1}})",
       R"(field "limits.bytes": number -1 is not valid for this field)"},
      {R"({"weight":1e400})", R"(field "weight": number 1e400 is out of range)"},
      {R"({"codes":[1,"2"]})", R"(field "codes[1]": expected integer, found string)"},
      {R"({"units":"a"})", R"(field "units": expected array, found string)"},
      {R"({"limits":[]})", R"(field "limits": expected object, found array)"},
      {R"({"notAfter":"yesterday"})", ""},
      {R"({"notAfter":5})", R"(field "notAfter": expected time string, found number)"},
      {R"([])", "expected object, found array"},
  };
  // Every input must still parse, so each failure comes from decoding and not from the reader.
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    auto job = Decode<Job>(*v);
    ASSERT_FALSE(job.has_value()) << c.in;
    if (c.want.empty()) {
      EXPECT_TRUE(job.error().Message().starts_with("field \"notAfter\": ")) << c.in;
    } else {
      EXPECT_EQ(job.error().Message(), c.want) << c.in;
    }
  }
}

// "-0" is accepted as the integer 0, a whole number fills a double, and the uint64_t maximum fits
// an unsigned field.
TEST(Record, DecodeWholeNumbersIntoDoublesAndIntegers) {
  auto v = Parse(R"({"weight":2,"delay":-0,"limits":{"bytes":18446744073709551615}})");
  ASSERT_TRUE(v.has_value());
  auto job = Decode<Job>(*v);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_EQ(job->weight, 2.0);
  EXPECT_EQ(job->delay, 0);
  EXPECT_EQ(job->limits.bytes, 18446744073709551615u);
}

}  // namespace
}  // namespace morlend::json
