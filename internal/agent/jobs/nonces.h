// The replay store: every nonce of a signed privileged job that passed
// acceptance, remembered on disk until the job's own expiry plus the
// largest clock skew privileged intents tolerate has passed. The margin
// keeps a nonce refused when the host clock is stepped back by up to that
// skew after its expiry; a host clock further off refuses the job anyway.
//
// The store is bounded so that neither the file nor the cost of a
// recording can grow past what a host needs: a nonce is at most
// kMaxNonceBytes long, its expiry at most kMaxNonceLifetime ahead, and at
// most kMaxNonces entries are live at once. A full store refuses to record
// (the caller then refuses the job) but still answers for every nonce it
// holds, so a replay is refused either way.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/statefs.h"
#include "internal/base/timestamp.h"

namespace morlend::agent::jobs {

inline constexpr char kNonceFile[] = "nonces.json";

// Privileged intents fail closed when the host clock is further than this
// from the control plane's.
inline constexpr absl::Duration kMaxClockSkew = absl::Seconds(300);

// The longest nonce the store records. Acceptance refuses a longer one
// before it reaches the store, so a longer entry in a file an older agent
// wrote can never be replayed, and is dropped when the file is loaded.
// Raising the limit later would let the jobs of entries dropped so in again.
inline constexpr size_t kMaxNonceBytes = 128;

// The furthest ahead of now an expiry may lie. Acceptance refuses a job
// whose validity lasts longer, so every recorded entry lapses within this.
inline constexpr absl::Duration kMaxNonceLifetime = absl::Hours(24 * 14);

// The most live entries the store holds: 10,000 entries of the longest
// nonce, escaped at worst, stay under 10 MB of file.
inline constexpr size_t kMaxNonces = 10000;

// The largest file LoadNonceStore reads. A larger one (only an older agent,
// which bounded nothing, could have written it) leaves the store unusable:
// the agent runs, and refuses every privileged job until it is cleared.
inline constexpr size_t kMaxNonceFileBytes = size_t{64} << 20;

// A recorded nonce: until when it is remembered, and the job that spent it.
struct SpentNonce {
  base::Timestamp expiry;
  // Empty when the record names no job (written by an agent that kept no
  // job ids, or for an id that is not an identifier): the nonce is still
  // refused, only a job offered again cannot be told from a replay.
  std::string job_id;
};

// The store's file "nonces.json" is one JSON object, keys in ascending byte
// order, no white space and no final line feed. Each value is either the
// expiry in RFC 3339 with the fraction only where needed and the offset the
// job's notAfter carried (a record that names no job, the only form older
// agents wrote), or {"expiry":EXPIRY,"job":ID} naming the job that spent the
// nonce. An empty object and null both mean an empty store. It is written
// only through WriteFileAtomic over `fs`, mode 0600.
class NonceStore {
 public:
  using Clock = std::function<absl::Time()>;

  // `fs` must outlive the store.
  NonceStore(std::string path, const std::map<std::string, SpentNonce>& seen, Clock now,
             base::StateFs& fs = base::RealStateFs());
  NonceStore(NonceStore&& other) noexcept;
  NonceStore& operator=(NonceStore&&) = delete;

  // Whether `nonce` was recorded already. False with no error means it is
  // new and now recorded durably with `expiry` and `job_id` (recorded only
  // when it is an identifier, see protocol::ValidJobID). Errors:
  //   "agent: a signed job must carry a nonce" (empty nonce);
  //   "agent: a signed job's nonce needs the expiry its signature covers";
  //   a nonce longer than kMaxNonceBytes, or an expiry further than
  //   kMaxNonceLifetime ahead: nothing is recorded;
  //   "agent: the replay store is full: ..." when kMaxNonces live entries
  //   are held already (a held nonce still answers true);
  //   the reason the store is unusable, when it could not be loaded;
  //   WriteFileAtomic's error, unchanged: the nonce is then not remembered.
  // Recording also drops every entry whose expiry plus kMaxClockSkew is not
  // after now.
  [[nodiscard]] base::Result<bool> Check(std::string_view nonce, const base::Timestamp& expiry,
                                         std::string_view job_id = {});

  // Whether `nonce` is recorded, without recording anything: what Check
  // would answer true for. An unusable store holds nothing.
  [[nodiscard]] bool Holds(std::string_view nonce) const;

  // Whether `nonce` is recorded as spent by the job `job_id` (never for an
  // empty id, nor for a record that names no job): that job, not another
  // one reusing its nonce, has been carried out here.
  [[nodiscard]] bool SpentBy(std::string_view nonce, std::string_view job_id) const;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The number of entries in memory, expired ones included.
  [[nodiscard]] size_t size() const;
  // Why every Check fails, when the file could not be checked at load.
  [[nodiscard]] const std::optional<base::Error>& unusable() const { return unusable_; }

  // A store that refuses every Check with `why`: it answers for nothing it
  // could not read, so nothing it was meant to refuse gets through.
  [[nodiscard]] static NonceStore Unusable(std::string path, base::Error why, Clock now);

 private:
  struct Entry {
    base::Timestamp expiry;
    std::string job_id;
    // The member as the file holds it, formatted once: every recording
    // rewrites the whole map, and formatting thousands of times would cost
    // more than the write.
    std::string member;
  };
  static Entry makeEntry(std::string_view nonce, const SpentNonce& spent);
  [[nodiscard]] std::string encode() const;
  [[nodiscard]] base::Error full() const;

  mutable std::mutex mu_;  // held across the look-up and the write
  std::string path_;
  base::StateFs* fs_;
  std::map<std::string, Entry, std::less<>> seen_;
  Clock now_;
  std::optional<base::Error> unusable_;
};

// Opens the store in `state_dir`, writing through `fs`, keeping only entries whose expiry plus
// kMaxClockSkew is after now and whose nonce is at most kMaxNonceBytes (the
// file itself is not rewritten). A missing file is an empty store; a file
// larger than kMaxNonceFileBytes gives an unusable store (see unusable()).
// Errors: "agent: reading PATH: ..." and "agent: PATH is unreadable;
// refusing to start with an empty replay defence: ...".
[[nodiscard]] base::Result<NonceStore> LoadNonceStore(const std::string& state_dir,
                                                      NonceStore::Clock now = absl::Now,
                                                      base::StateFs& fs = base::RealStateFs());

// Every member of a store file's content, as written: no entry is dropped
// here, and a job id is kept as it is. Both forms of a value are read; a
// record object must carry a set expiry. Errors are the JSON reader's and
// decoder's, unwrapped, and "nonce %q: ..." for a value of neither form.
[[nodiscard]] base::Result<std::map<std::string, SpentNonce>> DecodeNonces(std::string_view text);

// The file's content for `seen`, formatted from scratch: a record with a
// job id as an object, one without as its expiry alone.
[[nodiscard]] base::Result<std::string> EncodeNonces(const std::map<std::string, SpentNonce>& seen);
// The content an older agent wrote: every record without a job id.
[[nodiscard]] base::Result<std::string> EncodeNonces(
    const std::map<std::string, base::Timestamp>& seen);

}  // namespace morlend::agent::jobs
