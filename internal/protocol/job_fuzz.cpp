// Job decoding on arbitrary text: it decodes or fails, and a decoded job's
// signed payload either has a canonical form or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "internal/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jobs = morlend::protocol::DecodeMessageText<morlend::protocol::JobsResponse>(text);
  if (jobs) {
    for (const auto& job : jobs->jobs) (void)morlend::canonical::Marshal(job.SignedPayload("h"));
  }
  auto job = morlend::protocol::DecodeMessageText<morlend::protocol::Job>(text);
  if (job) (void)morlend::json::Encode(*job);
  return 0;
}
