/*
 * Implements the payload that job signatures cover, the conversion of parameter numbers to
 * doubles, and the small checks on ids, heartbeat intervals and output size. DecodeMessage in the
 * header calls NumbersToDoubles on each parameter value, and NumbersToDoubles calls asDouble on
 * every number leaf. SignedPayload builds the object that canonical marshalling turns into signed
 * bytes.
 */
#include "internal/protocol/protocol.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "internal/base/format.h"

namespace morlend::protocol {

namespace {

json::Value signedTime(const base::Timestamp& t) {
  // Converting to UTC with whole seconds makes "14:30:00.5+02:00" sign as "12:30:00Z".
  return json::Value(base::Timestamp::UTC(t.instant).RFC3339Seconds());
}

base::Result<json::Value> asDouble(const std::string& text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Range is checked before syntax, so "1e400" and "-1e999" get the out-of-range message; a finite
  // parse that stops before the end of the text is invalid.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
    return base::Failf("number %s is out of range", text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Failf("invalid number %s", text);
  }
  return json::Value::Double(d);
}

}  // namespace

json::Value Job::SignedPayload(std::string_view host_id) const {
  json::Value params_value = json::Value::EmptyObject();
  if (params) {
    for (const auto& [key, value] : *params) params_value.Set(key, value);
  }
  json::Value out = json::Value::EmptyObject();
  out.Set("jobId", id);
  out.Set("hostId", host_id);
  out.Set("intent", intent);
  out.Set("params", std::move(params_value));
  out.Set("notBefore", signedTime(not_before));
  out.Set("notAfter", signedTime(not_after));
  out.Set("nonce", nonce);
  return out;
}

base::Result<void> NumbersToDoubles(json::Value& root) {
  // An explicit stack: parameters come from the network and may nest deeply.
  std::vector<json::Value*> todo = {&root};
  // A number is a leaf, so replacing it never resizes an array or object whose children are still
  // on the stack.
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case json::Kind::kNumber:
        *v = TRY(asDouble(v->text()));
        break;
      case json::Kind::kArray:
        for (json::Value& item : v->array()) todo.push_back(&item);
        break;
      case json::Kind::kObject:
        for (size_t i = 0; i < v->object().size(); ++i) {
          // Members are reached through Find so the object stays intact.
          todo.push_back(v->object().Find(v->object()[i].key));
        }
        break;
      default:
        break;
    }
  }
  return {};
}

bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    // Plain char comparisons reject every byte outside these ASCII ranges, UTF-8 bytes and NUL
    // included.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

int64_t ClampHeartbeatSeconds(int64_t seconds) {
  if (seconds < kMinHeartbeatSeconds) return kMinHeartbeatSeconds;
  if (seconds > kMaxHeartbeatSeconds) return kMaxHeartbeatSeconds;
  return seconds;
}

std::pair<std::string, bool> TruncateOutput(std::string output, bool truncated) {
  // For a 65537-byte output the substring starts at offset 1, which drops only the first byte.
  if (output.size() <= kMaxOutputBytes) return {std::move(output), truncated};
  return {output.substr(output.size() - kMaxOutputBytes), true};
}

}  // namespace morlend::protocol
