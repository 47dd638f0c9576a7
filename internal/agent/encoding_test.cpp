/*
 * Checks the form of jsonRecord's output: an empty record and a result request come out indented
 * by two spaces with a final line feed, and a value that JSON cannot hold comes back as an error
 * carrying the agent's prefix.
 */
#include "internal/agent/encoding.h"

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/reader.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent {
namespace {

using ::testing::StartsWith;

// It has no fields at all, so it encodes as the bare "{}" that the first expectation checks.
struct EmptyRecord {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

TEST(JsonRecord, IndentsByTwoAndEndsWithALineFeed) {
  EXPECT_EQ(*jsonRecord(EmptyRecord{}), "{}\n");
  protocol::ResultRequest r;
  r.job_id = "j1";
  r.status = "succeeded";
  r.result = *json::Parse(R"({"a":[1]})");
  EXPECT_EQ(*jsonRecord(r),
            "{\n  \"jobId\": \"j1\",\n  \"status\": \"succeeded\",\n"
            "  \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"finishedAt\": \"0001-01-01T00:00:00Z\",\n  \"exitCode\": 0,\n"
            "  \"result\": {\n    \"a\": [\n      1\n    ]\n  }\n}\n");
  auto nan = jsonRecord(std::map<std::string, double>{{"x", std::nan("")}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_THAT(nan.error().Message(), StartsWith("agent: encoding a record: "));
}

}  // namespace
}  // namespace morlend::agent
