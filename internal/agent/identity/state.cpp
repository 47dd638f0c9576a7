/*
 * Builds paths inside the agent's state directory and reads and writes the enrolment record as
 * JSON. LoadState reads agent.json, parses it and decodes it through State's JsonFields, keeps the
 * directory as given, and then demands a non-empty serverUrl and hostId. Save encodes through the
 * same fields, so a saved record loads back.
 */
#include "internal/agent/identity/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "absl/time/clock.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::agent::identity {

// For example ("sub", "online-key") gives "sub/online-key", ("d/", "x") gives "d/x" and ("", "x")
// gives "x".
std::string StatePath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir).append(name);
  return std::string(dir).append("/").append(name);
}

std::string State::Path(std::string_view name) const { return StatePath(dir_, name); }

base::Result<void> State::Save(const std::string& path) const {
  const json::Value v = TRY(json::Encode(*this));
  return base::WriteFileAtomic(path, json::WriteIndented(v) + "\n", 0640);
}

base::Result<State> LoadState(const std::string& dir) {
  const std::string path = StatePath(dir, kStateFile);
  auto text = base::ReadFile(path);
  if (!text) {
    // The open error is wrapped with %w, so callers can still test the result for ErrNotExist.
    if (base::Is(text.error(), base::ErrNotExist)) {
      return base::Failf("agent: this host is not enrolled; run `morlend enroll`: %w",
                         text.error());
    }
    return base::Failf("agent: reading enrolment state: %w", text.error());
  }
  auto value = json::Parse(*text);
  if (!value) return base::Failf("agent: enrolment state is unreadable: %w", value.error());
  auto state = json::Decode<State>(*value);
  if (!state) return base::Failf("agent: enrolment state is unreadable: %w", state.error());
  // dir_ is not among the JSON fields; only this assignment sets it.
  state->dir_ = dir;
  // Checked after decoding, so "{}" and "null", which decode, fail here as incomplete rather than
  // unreadable.
  if (state->server_url.empty() || state->host_id.empty()) {
    return base::Fail("agent: enrolment state is incomplete");
  }
  return std::move(*state);
}

}  // namespace morlend::agent::identity
