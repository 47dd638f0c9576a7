// The control plane's replies (heartbeat, jobs, renewal, error body) from
// arbitrary text, as the client decodes them. Each decodes or fails; a
// decoded reply encodes, and what it encodes to decodes to a record that
// encodes to the same text again, so nothing the agent keeps or forwards
// of a reply changes on a second pass. The heartbeat interval the agent
// takes from a reply stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/json/record.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace morlend;

template <typename T>
void roundTrip(std::string_view text) {
  auto decoded = protocol::DecodeMessageText<T>(text);
  if (!decoded) return;
  auto first = json::EncodeCompact(*decoded);
  // Numbers were read as doubles, so a job parameter that reads as an
  // infinity or a non-integral number can still fail to encode; it must
  // fail the same way on every attempt.
  if (!first) {
    if (json::EncodeCompact(*decoded)) abort();
    return;
  }
  auto again = protocol::DecodeMessageText<T>(*first);
  if (!again) abort();
  auto second = json::EncodeCompact(*again);
  if (!second || *second != *first) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<protocol::HeartbeatResponse>(text);
  roundTrip<protocol::JobsResponse>(text);
  roundTrip<protocol::RenewResponse>(text);
  roundTrip<protocol::ErrorBody>(text);
  if (auto hb = protocol::DecodeMessageText<protocol::HeartbeatResponse>(text);
      hb && hb->next_heartbeat_seconds > 0) {
    const int64_t s = protocol::ClampHeartbeatSeconds(hb->next_heartbeat_seconds);
    if (s < protocol::kMinHeartbeatSeconds || s > protocol::kMaxHeartbeatSeconds) abort();
    if (hb->next_heartbeat_seconds >= protocol::kMinHeartbeatSeconds &&
        hb->next_heartbeat_seconds <= protocol::kMaxHeartbeatSeconds &&
        s != hb->next_heartbeat_seconds) {
      abort();
    }
  }
  return 0;
}
