// Job parameters from arbitrary text through the path acceptance takes:
// the job is decoded, its params re-encoded, and the bytes decoded strictly
// by every catalogue entry. Also feeds the raw text to each decoder, so the
// strict decoding sees objects the job reader would not produce.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/intent/intent.h"
#include "internal/json/record.h"
#include "internal/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlend;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto names = intent::Names();
  for (const std::string& name : names) (void)intent::Decode(name, text);
  auto job = protocol::DecodeMessageText<protocol::Job>(text);
  if (!job) return 0;
  auto raw = json::EncodeCompact(job->params);
  if (!raw) return 0;
  for (const std::string& name : names) {
    auto decoded = intent::Decode(name, *raw);
    if (decoded) (void)intent::MayNotReturn(decoded->spec, decoded->params);
  }
  return 0;
}
