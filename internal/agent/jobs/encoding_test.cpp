/*
 * Checks that JsonRecord writes a record as two-space-indented JSON ending in a line feed, and
 * that an encoding failure comes back prefixed with the agent's error text.
 */
#include "internal/agent/jobs/encoding.h"

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/reader.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::StartsWith;

// A type with no fields encodes as an empty object, so its record is just "{}\n".
struct EmptyRecord {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

TEST(JsonRecord, IndentsByTwoAndEndsWithALineFeed) {
  EXPECT_EQ(*JsonRecord(EmptyRecord{}), "{}\n");
  protocol::ResultRequest r;
  r.job_id = "j1";
  r.status = "succeeded";
  r.result = *json::Parse(R"({"a":[1]})");
  // Fields left unset still appear: the timestamps as the zero time 0001-01-01T00:00:00Z and the
  // exit code as 0.
  EXPECT_EQ(*JsonRecord(r),
            "{\n  \"jobId\": \"j1\",\n  \"status\": \"succeeded\",\n"
            "  \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"finishedAt\": \"0001-01-01T00:00:00Z\",\n  \"exitCode\": 0,\n"
            "  \"result\": {\n    \"a\": [\n      1\n    ]\n  }\n}\n");
  // NaN has no JSON form, so encoding fails and JsonRecord wraps that error.
  auto nan = JsonRecord(std::map<std::string, double>{{"x", std::nan("")}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_THAT(nan.error().Message(), StartsWith("agent: encoding a record: "));
}

}  // namespace
}  // namespace morlend::agent::jobs
