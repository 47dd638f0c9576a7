// "nonces.json" from arbitrary bytes. The content decodes or fails; what
// decodes is written back by the store's encoder and decodes to the same
// entries, offsets included. Loaded as the agent loads it, the store keeps
// exactly the entries it can ever need (a nonce within the length bound
// whose expiry, with the skew, is still ahead) and answers every one of
// them as already used.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/agent/jobs/nonces.h"

namespace {

using namespace morlend;

struct StateDir {
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nonces-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

bool same(const std::map<std::string, agent::jobs::SpentNonce>& a,
          const std::map<std::string, agent::jobs::SpentNonce>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second.expiry == j->second.expiry) ||
        i->second.expiry.RFC3339() != j->second.expiry.RFC3339() ||
        i->second.job_id != j->second.job_id) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const StateDir state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = agent::jobs::DecodeNonces(text);
  if (decoded) {
    const auto encoded = agent::jobs::EncodeNonces(*decoded);
    if (!encoded) abort();
    const auto again = agent::jobs::DecodeNonces(*encoded);
    if (!again || !same(*decoded, *again)) abort();
  }

  const std::string file = state.path + "/nonces.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  const absl::Time now = absl::FromUnixSeconds(1797336000);  // 2026-12-15T12:00:00Z
  auto store = agent::jobs::LoadNonceStore(state.path, [now] { return now; });
  if (store.has_value() != decoded.has_value()) abort();
  if (!store) return 0;
  if (store->unusable()) abort();
  size_t kept = 0;
  for (const auto& [nonce, spent] : *decoded) {
    if (nonce.size() > agent::jobs::kMaxNonceBytes ||
        spent.expiry.instant + agent::jobs::kMaxClockSkew <= now) {
      continue;
    }
    ++kept;
    if (nonce.empty()) continue;  // Check refuses it before any look-up
    auto seen = store->Check(nonce, spent.expiry);
    if (!seen || !*seen) abort();
  }
  if (store->size() != kept) abort();
  return 0;
}
