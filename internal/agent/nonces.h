// The replay store: every nonce of a signed privileged job that passed
// acceptance, remembered on disk until the job's own expiry plus the
// largest clock skew privileged intents tolerate has passed. The margin
// keeps a nonce refused when the host clock is stepped back by up to that
// skew after its expiry; a host clock further off refuses the job anyway.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"

namespace morlend::agent {

inline constexpr char kNonceFile[] = "nonces.json";

// Privileged intents fail closed when the host clock is further than this
// from the control plane's.
inline constexpr absl::Duration kMaxClockSkew = absl::Seconds(300);

// The store's file "nonces.json" is one JSON object, keys in ascending byte
// order, no white space and no final line feed; each value is the expiry in
// RFC 3339 with the fraction only where needed and the offset the job's
// notAfter carried. An empty object and null both mean an empty store. It is
// written only through WriteFileAtomic, mode 0600.
class NonceStore {
 public:
  using Clock = std::function<absl::Time()>;

  NonceStore(std::string path, const std::map<std::string, base::Timestamp>& seen, Clock now);
  NonceStore(NonceStore&& other) noexcept;
  NonceStore& operator=(NonceStore&&) = delete;

  // Whether `nonce` was recorded already. False with no error means it is
  // new and now recorded durably with `expiry`. Errors:
  //   "agent: a signed job must carry a nonce" (empty nonce);
  //   "agent: a signed job's nonce needs the expiry its signature covers";
  //   WriteFileAtomic's error, unchanged: the nonce is then not remembered.
  // Recording also drops every entry whose expiry plus kMaxClockSkew is not
  // after now.
  [[nodiscard]] base::Result<bool> Check(std::string_view nonce, const base::Timestamp& expiry);

  [[nodiscard]] const std::string& path() const { return path_; }
  // The number of entries in memory, expired ones included.
  [[nodiscard]] size_t size() const;

 private:
  struct Entry {
    base::Timestamp expiry;
    // The member as the file holds it ("nonce":"expiry"), formatted once:
    // every recording rewrites the whole map, and formatting thousands of
    // times would cost more than the write.
    std::string member;
  };
  static Entry MakeEntry(std::string_view nonce, const base::Timestamp& expiry);
  [[nodiscard]] std::string Encode() const;

  mutable std::mutex mu_;  // held across the look-up and the write
  std::string path_;
  std::map<std::string, Entry, std::less<>> seen_;
  Clock now_;
};

// Opens the store in `state_dir`, keeping only entries whose expiry plus
// kMaxClockSkew is after now (the file itself is not rewritten). A missing file is an empty store.
// Errors: "agent: reading PATH: ..." and "agent: PATH is unreadable;
// refusing to start with an empty replay defence: ...".
[[nodiscard]] base::Result<NonceStore> LoadNonceStore(const std::string& state_dir,
                                                      NonceStore::Clock now = absl::Now);

// The file's content for `seen`, formatted from scratch.
[[nodiscard]] base::Result<std::string> EncodeNonces(
    const std::map<std::string, base::Timestamp>& seen);

}  // namespace morlend::agent
