#include "internal/agent/jobs/nonces.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/identity/state.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/jsonstring.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"

namespace morlend::agent::jobs {

namespace {

// Whether a nonce that expires at `expiry` must still be remembered at `now`.
bool retained(const base::Timestamp& expiry, absl::Time now) {
  return expiry.instant + kMaxClockSkew > now;
}

// The job id a record keeps: only an identifier, so that no id can make an
// entry long (the file's bound assumes short ones) or be mistaken for
// another job's.
std::string recordedJob(std::string_view job_id) {
  return protocol::ValidJobID(job_id) ? std::string(job_id) : std::string();
}

// The value of one member: the expiry alone for a record that names no
// job, which is also what an older agent reads.
void appendValue(std::string& out, const SpentNonce& spent) {
  if (spent.job_id.empty()) {
    base::AppendJSONString(out, spent.expiry.RFC3339());
    return;
  }
  out.append(R"({"expiry":)");
  base::AppendJSONString(out, spent.expiry.RFC3339());
  out.append(R"(,"job":)");
  base::AppendJSONString(out, spent.job_id);
  out.push_back('}');
}

}  // namespace

NonceStore::NonceStore(std::string path, const std::map<std::string, SpentNonce>& seen, Clock now,
                       base::StateFs& fs)
    : path_(std::move(path)), fs_(&fs), now_(std::move(now)) {
  for (const auto& [nonce, spent] : seen) seen_.emplace(nonce, makeEntry(nonce, spent));
}

NonceStore::Entry NonceStore::makeEntry(std::string_view nonce, const SpentNonce& spent) {
  Entry e{spent.expiry, recordedJob(spent.job_id), {}};
  base::AppendJSONString(e.member, nonce);
  e.member.push_back(':');
  appendValue(e.member, SpentNonce{e.expiry, e.job_id});
  return e;
}

std::string NonceStore::encode() const {
  size_t size = 2;
  for (const auto& [nonce, entry] : seen_) size += entry.member.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [nonce, entry] : seen_) {
    if (out.size() > 1) out.push_back(',');
    out.append(entry.member);
  }
  out.push_back('}');
  return out;
}

NonceStore::NonceStore(NonceStore&& other) noexcept
    : path_(std::move(other.path_)),
      fs_(other.fs_),
      seen_(std::move(other.seen_)),
      now_(std::move(other.now_)),
      unusable_(std::move(other.unusable_)) {}

NonceStore NonceStore::Unusable(std::string path, base::Error why, Clock now) {
  NonceStore store(std::move(path), {}, std::move(now));
  store.unusable_ = std::move(why);
  return store;
}

base::Error NonceStore::full() const {
  absl::Time first = absl::InfiniteFuture();
  for (const auto& [nonce, entry] : seen_) first = std::min(first, entry.expiry.instant);
  return base::Error(base::Sprintf(
      "agent: the replay store is full: it holds %d nonces of jobs still valid; privileged jobs "
      "are refused until the first of them lapses at %s",
      static_cast<int64_t>(seen_.size()), base::Timestamp::UTC(first + kMaxClockSkew)));
}

bool NonceStore::Holds(std::string_view nonce) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return seen_.find(nonce) != seen_.end();
}

bool NonceStore::SpentBy(std::string_view nonce, std::string_view job_id) const {
  if (job_id.empty()) return false;
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = seen_.find(nonce);
  return it != seen_.end() && it->second.job_id == job_id;
}

size_t NonceStore::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

base::Result<std::string> EncodeNonces(const std::map<std::string, SpentNonce>& seen) {
  // std::map orders std::string keys by unsigned byte, as the file wants.
  json::Value out = json::Value::EmptyObject();
  for (const auto& [nonce, spent] : seen) {
    if (spent.job_id.empty()) {
      out.object().Set(nonce, spent.expiry.RFC3339());
      continue;
    }
    json::Value record = json::Value::EmptyObject();
    record.object().Set("expiry", spent.expiry.RFC3339());
    record.object().Set("job", spent.job_id);
    out.object().Set(nonce, std::move(record));
  }
  return json::WriteCompact(out);
}

base::Result<std::string> EncodeNonces(const std::map<std::string, base::Timestamp>& seen) {
  std::map<std::string, SpentNonce> records;
  for (const auto& [nonce, expiry] : seen) records.emplace(nonce, SpentNonce{expiry, {}});
  return EncodeNonces(records);
}

namespace {

// A record object as the file holds it.
struct RecordMembers {
  base::Timestamp expiry;
  std::string job;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("expiry", &RecordMembers::expiry),
                           json::Field("job", &RecordMembers::job));
  }
};

}  // namespace

base::Result<std::map<std::string, SpentNonce>> DecodeNonces(std::string_view text) {
  const json::Value v = TRY(json::Parse(text));
  std::map<std::string, SpentNonce> out;
  if (v.is_null()) return out;
  if (!v.is_object())
    return base::Fail(json::Decode<std::map<std::string, base::Timestamp>>(v).error());
  for (const json::Member& m : v.object()) {
    SpentNonce spent;
    if (m.value.is_object()) {
      auto record = json::Decode<RecordMembers>(m.value, {.strict = true});
      if (!record) return base::Failf("nonce %q: %w", m.key, record.error());
      // A record that lost its expiry would be forgotten at once, and its
      // nonce with it.
      if (record->expiry.IsZero()) return base::Failf("nonce %q: the record has no expiry", m.key);
      spent = SpentNonce{record->expiry, std::move(record->job)};
    } else {
      auto expiry = json::Decode<base::Timestamp>(m.value);
      if (!expiry) return base::Failf("nonce %q: %w", m.key, expiry.error());
      spent.expiry = *expiry;
    }
    // A repeated key: the last one wins, as a map decoder would have it.
    out.insert_or_assign(m.key, std::move(spent));
  }
  return out;
}

base::Result<bool> NonceStore::Check(std::string_view nonce, const base::Timestamp& expiry,
                                     std::string_view job_id) {
  if (nonce.empty()) return base::Fail("agent: a signed job must carry a nonce");
  if (expiry.IsZero()) {
    return base::Fail("agent: a signed job's nonce needs the expiry its signature covers");
  }
  if (nonce.size() > kMaxNonceBytes) {
    return base::Failf("agent: a nonce of %d bytes is longer than the %d this store records",
                       static_cast<int64_t>(nonce.size()), static_cast<int64_t>(kMaxNonceBytes));
  }
  std::lock_guard lock(mu_);
  if (unusable_) return base::Fail(*unusable_);
  if (seen_.find(nonce) != seen_.end()) return true;
  const absl::Time now = now_();
  if (expiry.instant - now > kMaxNonceLifetime) {
    return base::Failf(
        "agent: a nonce's expiry %s is more than %d days ahead; the store keeps "
        "none that long",
        expiry.RFC3339(), absl::ToInt64Hours(kMaxNonceLifetime) / 24);
  }
  std::erase_if(seen_, [now](const auto& entry) { return !retained(entry.second.expiry, now); });
  if (seen_.size() >= kMaxNonces) return base::Fail(full());
  const auto it =
      seen_.emplace(std::string(nonce), makeEntry(nonce, SpentNonce{expiry, std::string(job_id)}))
          .first;
  // Encoding cannot fail: keys are strings and every expiry came parsed.
  if (auto written = base::WriteFileAtomic(*fs_, path_, encode(), 0600); !written) {
    seen_.erase(it);
    return base::Fail(written.error());
  }
  return false;
}

base::Result<NonceStore> LoadNonceStore(const std::string& state_dir, NonceStore::Clock now,
                                        base::StateFs& fs) {
  const std::string path = identity::StatePath(state_dir, kNonceFile);
  std::map<std::string, SpentNonce> seen;
  // Only the size is looked at here; ReadFile reports everything else.
  if (struct stat st{}; stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<uint64_t>(st.st_size) > kMaxNonceFileBytes) {
    return NonceStore::Unusable(
        path,
        base::Error(base::Sprintf(
            "agent: %s is larger than the %d bytes this agent reads, so replays cannot be "
            "checked; privileged jobs are refused until the file is cleared",
            path, static_cast<int64_t>(kMaxNonceFileBytes))),
        std::move(now));
  }
  auto text = base::ReadFile(path, kMaxNonceFileBytes);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return NonceStore(path, {}, std::move(now), fs);
    return base::Failf("agent: reading %s: %w", path, text.error());
  }
  auto decoded = DecodeNonces(*text);
  if (!decoded) {
    return base::Failf(
        "agent: %s is unreadable; refusing to start with an empty replay defence: %w", path,
        decoded.error());
  }
  const absl::Time t = now();
  // An entry past the lifetime bound is kept: a replay of its job becomes
  // acceptable by that bound once the expiry draws near, and then it must
  // still be found. An over-long nonce can never pass acceptance again.
  for (auto& [nonce, spent] : *decoded) {
    if (nonce.size() <= kMaxNonceBytes && retained(spent.expiry, t)) seen.emplace(nonce, spent);
  }
  return NonceStore(path, std::move(seen), std::move(now), fs);
}

}  // namespace morlend::agent::jobs
