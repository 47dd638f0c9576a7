/*
 * Writes each Exchange as one indented JSON file in a directory, numbered in sequence. Open finds
 * the highest number already used, so a restarted server carries on after it. Record takes the
 * next number from an atomic counter, so concurrent callers never share a file name.
 */
#include "cmd/morlend-devcp/record.h"

#include <charconv>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"

namespace morlend::devcp {
namespace {

constexpr std::string_view kSuffix = ".json";

json::Value headerObject(const std::vector<std::pair<std::string, std::string>>& headers) {
  json::Value out = json::Value::EmptyObject();
  for (const auto& [name, value] : headers) out.Set(name, value);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& dir) {
  TRY(base::MkdirAll(dir, 0750));
  uint64_t last = 0;
  for (const base::DirEntry& e : TRY(base::ListDir(dir))) {
    std::string_view name = e.name;
    // Only plain files whose whole stem is a decimal number count: with "000041.json" and
    // "notes.json" present, last is 41 and the next file is "000042.json".
    if (e.is_dir || !name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n > last) last = n;
  }
  return std::unique_ptr<Recorder>(new Recorder(dir, last));
}

base::Result<void> Recorder::Record(const Exchange& ex) {
  json::Value rec = json::Value::EmptyObject();
  rec.Set("method", ex.method);
  rec.Set("target", ex.target);
  rec.Set("status", ex.status);
  rec.Set("requestHeaders", headerObject(ex.request_headers));
  rec.Set("requestBody", ex.request_body);
  rec.Set("replyHeaders", headerObject(ex.reply_headers));
  rec.Set("replyBody", ex.reply_body);
  // Numbers are zero-padded to six digits and grow wider past 999999.
  const std::string path = base::Sprintf("%s/%06d%s", dir_, next_++, kSuffix);
  return base::WriteFileAtomic(path, json::WriteIndented(rec) + "\n", 0640);
}

}  // namespace morlend::devcp
