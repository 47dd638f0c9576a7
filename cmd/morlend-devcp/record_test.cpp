// The exchange recorder of `serve --record`.
#include "cmd/morlend-devcp/record.h"

#include <gtest/gtest.h>

#include "internal/json/reader.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::devcp {
namespace {

using testsupport::ModeOf;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The directory already holds 7.json and 000012.json, so the test expects numbering to go on from
// the highest, 12: the two records below land in 000013.json and 000014.json, and notes.txt and
// 99x.json take no part in the count.
TEST(Recorder, KeepsEachExchangeWholeAndNumbersOnAfterTheFilesAlreadyThere) {
  TempDir dir;
  // A fresh directory is made private to the server's group.
  auto fresh = Recorder::Open(dir.File("new/exchanges"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // Open is expected to create the whole nested path, not only its last part, and to give the
  // directory mode 0750.
  EXPECT_EQ(ModeOf(dir.File("new/exchanges")), 0750);

  // A server started again over an earlier run's files adds after them.
  WriteBytes(dir.File("7.json"), "{}");
  WriteBytes(dir.File("000012.json"), "{}");
  WriteBytes(dir.File("notes.txt"), "");
  WriteBytes(dir.File("99x.json"), "{}");
  auto recorder = Recorder::Open(dir.path());
  ASSERT_TRUE(recorder) << recorder.error().Message();
  const Exchange ex{.method = "POST",
                    .target = "/agent/v1/jobs/a1/result?x=1",
                    .status = 400,
                    .request_headers = {{"Content-Type", "application/json"}},
                    .request_body = "{\"jobId\":",  // not JSON: kept as sent
                    .reply_headers = {},
                    .reply_body = "{\"error\":\"bad_request\"}"};
  // The same exchange recorded twice gives two files: nothing is merged or skipped.
  ASSERT_TRUE((*recorder)->Record(ex));
  ASSERT_TRUE((*recorder)->Record(ex));
  // The earlier file 000012.json must come through unchanged, so the numbering never reuses an
  // existing name.
  EXPECT_EQ(ReadBytes(dir.File("000012.json")), "{}");
  ASSERT_TRUE(std::filesystem::exists(dir.File("000014.json")));
  EXPECT_EQ(ModeOf(dir.File("000013.json")), 0640);

  auto v = json::Parse(ReadBytes(dir.File("000013.json")));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("method")->text(), "POST");
  EXPECT_EQ(v->Find("target")->text(), "/agent/v1/jobs/a1/result?x=1");
  EXPECT_EQ(v->Find("status")->text(), "400");
  EXPECT_EQ(v->Find("requestHeaders")->Find("Content-Type")->text(), "application/json");
  // The request body is not valid JSON, yet it comes back as a JSON string holding exactly the
  // bytes sent.
  EXPECT_EQ(v->Find("requestBody")->text(), "{\"jobId\":");
  // An empty header list is still written as an object, not left out.
  EXPECT_TRUE(v->Find("replyHeaders")->is_object());
  EXPECT_EQ(v->Find("replyBody")->text(), "{\"error\":\"bad_request\"}");
}

}  // namespace
}  // namespace morlend::devcp
