/*
 * Keeps the control plane's online key in a file in the state directory and reads it back as a
 * signer set. StoreOnlineKey trims the text and checks it with the same parser LoadOnlineKey uses
 * before it touches the file. It then compares the key with the file's trimmed content, so a
 * heartbeat that repeats the cached key leaves the file as it is. LoadOnlineKey treats a missing
 * file as an empty set with no error.
 */
#include "internal/agent/identity/onlinekey.h"

#include <string>

#include "internal/agent/identity/state.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace morlend::agent::identity {
namespace {

// The key file is a few lines; anything much longer than the longest
// signer line the parser accepts is not a key file.
constexpr size_t kMaxKeyFileBytes = size_t{4} << 20;

}  // namespace

base::Result<void> StoreOnlineKey(const std::string& state_dir, std::string_view text) {
  const std::string_view key = base::TrimUnicodeSpace(text);
  // A text that trims to empty is a reply without a key, so the cache is kept.
  if (key.empty()) return {};
  // The parsed set is only a check and is dropped; what gets stored is the trimmed text.
  if (auto parsed = signing::ParseSigners(key, "the control plane"); !parsed) {
    return base::Failf("agent: the control plane sent an unusable online key: %w", parsed.error());
  }
  const std::string path = StatePath(state_dir, kOnlineKeyFile);
  // Any read failure, a missing file included, falls through to a rewrite instead of failing.
  if (auto current = base::ReadFile(path, kMaxKeyFileBytes);
      current && base::TrimUnicodeSpace(*current) == key) {
    return {};
  }
  TRY(base::WriteFileAtomic(path, std::string(key) + "\n", 0640));
  base::log::Info(
      "the control plane's online key changed; routine jobs will be verified against the new one",
      {{"path", path}});
  return {};
}

signing::LoadedSigners LoadOnlineKey(const std::string& state_dir) {
  const std::string path = StatePath(state_dir, kOnlineKeyFile);
  // Every failure path returns this set, which has no signers and names the path as its source.
  const signing::SignerSet empty(path, {});
  auto content = base::ReadFile(path, kMaxKeyFileBytes);
  if (!content) {
    // A missing file means no key has been received yet, which is not an error.
    if (base::Is(content.error(), base::ErrNotExist)) return {empty, std::nullopt};
    return {empty, base::Errorf("agent: reading %s: %w", path, content.error())};
  }
  auto set = signing::ParseSigners(*content, path);
  if (!set) return {empty, base::Errorf("agent: parsing %s: %w", path, set.error())};
  return {*std::move(set), std::nullopt};
}

}  // namespace morlend::agent::identity
