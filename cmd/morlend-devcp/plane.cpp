/*
 * Turns each agent request into a Reply: the caller passes the host named by the client
 * certificate and the request text, and gets back a status, a compact JSON body and extra log
 * attributes. Load reads the CA, its key and the online signer line from the store once.
 * Heartbeat, Result and Renew change stored records under write_mu_. PollJobs waits on wait_cv_
 * under wait_mu_, where Wake bumps generation_ and Stop sets stopping_. A store or encoding
 * failure becomes a 500 with code "internal".
 */
#include "cmd/morlend-devcp/plane.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/time/clock.h"
#include "internal/base/format.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"

namespace morlend::devcp {
namespace {

// A store or encoding failure becomes a 500 whose message is the error's own text.
Reply internalError(const base::Error& err) { return ErrorReply(500, "internal", err.Message()); }

// Encodes `rec` compactly; if encoding fails the caller gets a 500 instead, and the log attributes
// are dropped with it.
template <typename T>
Reply jsonReply(const T& rec, std::vector<base::log::Attr> log = {}) {
  auto text = json::EncodeCompact(rec);
  if (!text) return internalError(text.error());
  return Reply{200, std::move(*text), std::move(log)};
}

base::Result<int64_t> parseWait(std::string_view text) {
  // An absent wait parameter means the poll does not wait.
  if (text.empty()) return 0;
  // Only one to six ASCII digits pass, so the largest value, 999999, cannot overflow: "30" gives
  // 30, while "-1", "+5", " 5" and "1e3" are refused.
  if (text.size() > 6 || !std::all_of(text.begin(), text.end(), absl::ascii_isdigit)) {
    return base::Failf("wait=%s is not a whole number of seconds", text);
  }
  int64_t n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

// The message also goes into the log line; if the ErrorBody cannot be encoded the status stands
// and the body falls back to an empty object.
Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  protocol::ErrorBody body{std::string(code), std::string(message)};
  auto text = json::EncodeCompact(body);
  return Reply{status, text ? *text : "{}", {{"error", message}}};
}

// Each step is required: a missing or unparsable CA certificate, CA key or online signer file
// makes Load fail with that error, and no plane is returned.
base::Result<std::unique_ptr<ControlPlane>> ControlPlane::Load(Store store, PlaneOptions options) {
  std::unique_ptr<ControlPlane> plane(new ControlPlane(std::move(store), options));
  plane->ca_pem_ = TRY(plane->store_.Read(kCACert));
  plane->ca_ = TRY(ParseCertPEM(plane->ca_pem_));
  plane->ca_key_ = TRY(ParsePrivateKeyPEM(TRY(plane->store_.Read(kCAKey))));
  // The online signer line is kept trimmed of surrounding whitespace and sent unchanged in every
  // heartbeat reply.
  plane->online_key_ =
      std::string(absl::StripAsciiWhitespace(TRY(plane->store_.Read(kOnlineSigner))));
  return plane;
}

std::optional<Reply> ControlPlane::Authorise(std::string_view host_id) const {
  // Both a well-formed id and a successful host lookup are needed; an invalid id is refused before
  // any store lookup, and a failed lookup counts as not enrolled.
  if (ValidHostID(host_id) && store_.LoadHost(host_id)) return std::nullopt;
  return ErrorReply(401, "unknown_host",
                    base::Sprintf("the client certificate names host %q, which is not enrolled "
                                  "here",
                                  host_id));
}

Reply ControlPlane::Heartbeat(std::string_view host_id, std::string_view body) {
  auto req = protocol::DecodeMessageText<protocol::HeartbeatRequest>(body);
  if (!req) {
    return ErrorReply(400, "bad_request",
                      base::Sprintf("the heartbeat does not decode: %v", req.error()));
  }
  const absl::Time now = absl::Now();
  // A heartbeat carries documents when any of facts, policy or signers is present; only those
  // present overwrite the stored copies and their digests, so a heartbeat with only facts leaves
  // the stored policy and signers as they were.
  const bool sent = !req->facts.is_null() || !req->policy.is_null() || req->signers.has_value();

  // Held from the load through both saves, so two heartbeats for one host in this process cannot
  // interleave and lose one of the merges.
  std::lock_guard lock(write_mu_);
  auto stored = store_.LoadDocuments(host_id);
  if (!stored) return internalError(stored.error());
  // docs ends up as what is now stored, so the want flags below are judged against the merged
  // record.
  std::optional<DocumentsRecord> docs = std::move(*stored);
  if (sent) {
    DocumentsRecord d = docs.value_or(DocumentsRecord{});
    if (!req->facts.is_null()) {
      d.facts = req->facts;
      d.facts_digest = req->facts_digest;
    }
    if (!req->policy.is_null()) {
      d.policy = req->policy;
      d.policy_digest = req->policy_digest;
    }
    if (req->signers) {
      d.signers = req->signers;
      d.signers_digest = req->signers_digest;
    }
    if (auto saved = store_.SaveDocuments(host_id, d); !saved) return internalError(saved.error());
    docs = std::move(d);
  }
  // Every heartbeat is recorded, whether or not it brought documents; `documents` notes which.
  const HeartbeatRecord hb{.received_at = base::Timestamp::UTC(now),
                           .agent_version = req->agent_version,
                           .boot_id = req->boot_id,
                           .uptime_seconds = req->uptime_seconds,
                           .facts_digest = req->facts_digest,
                           .policy_digest = req->policy_digest,
                           .signers_digest = req->signers_digest,
                           .clock_offset_seconds = req->clock_offset_seconds,
                           .paused = req->paused,
                           .documents = sent};
  if (auto saved = store_.SaveHeartbeat(host_id, hb); !saved) return internalError(saved.error());

  protocol::HeartbeatResponse resp;
  resp.server_time = base::Timestamp::UTC(now);
  resp.next_heartbeat_seconds = options_.heartbeat_seconds;
  resp.online_key = online_key_;
  // Ask for what is missing or no longer matches the digest the host
  // reports; a host never heard from in full sends everything.
  if (!docs) {
    resp.want_full_report = true;
  } else {
    // Example: a stored facts digest "a" against a reported "b" sets want_facts; a null stored
    // field is wanted whatever digest is reported.
    resp.want_facts = docs->facts.is_null() || docs->facts_digest != req->facts_digest;
    resp.want_policy = docs->policy.is_null() || docs->policy_digest != req->policy_digest;
    resp.want_signers = !docs->signers || docs->signers_digest != req->signers_digest;
  }
  const bool wanted =
      resp.want_full_report || resp.want_facts || resp.want_policy || resp.want_signers;
  return jsonReply(resp, {{"documents", sent}, {"want_documents", wanted}});
}

absl::Duration ControlPlane::holdFor(std::string_view host_id) const {
  // The host checks a window against its own clock. One that runs behind
  // the server's (the offset its last heartbeat reported, truncated toward
  // zero, so up to a second short) would see a job handed out at its
  // notBefore as not yet valid.
  const int64_t offset = store_.LoadHeartbeat(host_id)
                             .value_or(std::nullopt)
                             .value_or(HeartbeatRecord{})
                             .clock_offset_seconds;
  // A host at or ahead of the server needs no hold; when the heartbeat cannot be loaded or none
  // exists, a default record's offset is used.
  if (offset >= 0) return absl::ZeroDuration();
  // Example: an offset of -3 gives a hold of 4 seconds, covering the up to one second lost to
  // truncation.
  return absl::Seconds(-offset + 1);
}

Reply ControlPlane::PollJobs(std::string_view host_id, std::string_view wait_text) {
  auto wait = parseWait(wait_text);
  if (!wait) return ErrorReply(400, "bad_request", wait.error().Message());
  // The requested wait is capped by max_wait: wait=120 with the default 60-second cap waits at
  // most 60 seconds, and wait=0 puts the deadline at now, so the first pass returns.
  const absl::Duration wait_for = std::min(absl::Seconds(*wait), options_.max_wait);
  const absl::Time deadline = absl::Now() + wait_for;
  const absl::Duration hold = holdFor(host_id);

  // A job handed out before and still owed a result goes out again, at
  // once and once per reply: the reply that carried it may never have
  // arrived. The host knows a job it has taken by its id and does not run
  // it twice.
  auto again = store_.Unanswered(host_id, absl::Now());
  if (!again) return internalError(again.error());
  // Owed jobs were read once, before this loop, so they go out in this reply only, however many
  // passes the loop makes.
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(wait_mu_);
      // The generation is read before the queue is taken: a Wake between the take and the wait
      // changes it, so the wait's predicate is already true and the new job is not missed.
      seen = generation_;
    }
    // Queued jobs are judged against the server's time moved back by the hold, which stands in for
    // the host's clock.
    auto jobs = store_.TakeQueued(host_id, absl::Now() - hold);
    if (!jobs) return internalError(jobs.error());
    std::unique_lock lock(wait_mu_);
    // Returns when there is anything to send, after Stop, or once the deadline has passed; in the
    // last case the jobs array may be empty.
    if (!jobs->empty() || !again->empty() || stopping_ || absl::Now() >= deadline) {
      // A queued copy of a job owed a result (a replay) stands for it, and
      // a result that came in meanwhile settles a job.
      std::vector<json::Value> reply_jobs;
      for (json::Value& owed : *again) {
        const json::Value* id = owed.Find("id");
        // An owed job without a string id can be neither matched nor looked up, so it is left out.
        if (id == nullptr || !id->is_string()) continue;
        const bool requeued = std::any_of(jobs->begin(), jobs->end(), [&](const json::Value& j) {
          const json::Value* q = j.Find("id");
          return q != nullptr && *q == *id;
        });
        if (!requeued && !store_.StateOf(host_id, id->text()).answered) {
          reply_jobs.push_back(std::move(owed));
        }
      }
      // Owed jobs come first in the array, then the newly taken queued ones; the log counts both
      // and reports how many were offered again.
      const auto offered_again = static_cast<int64_t>(reply_jobs.size());
      for (json::Value& j : *jobs) reply_jobs.push_back(std::move(j));
      const auto count = static_cast<int64_t>(reply_jobs.size());
      json::Value reply = json::Value::EmptyObject();
      reply.Set("jobs", json::Value(std::move(reply_jobs)));
      std::vector<base::log::Attr> log = {{"jobs", count}};
      if (offered_again > 0) log.emplace_back("offered_again", offered_again);
      return Reply{200, json::WriteCompact(reply), std::move(log)};
    }
    // Woken by a queued job or Stop(); the queue is also looked at every
    // second, in case a change was missed and for jobs whose window opens.
    const absl::Time until = std::min(deadline, absl::Now() + absl::Seconds(1));
    wait_cv_.wait_until(lock, absl::ToChronoTime(until),
                        [&] { return generation_ != seen || stopping_; });
  }
}

Reply ControlPlane::Result(std::string_view host_id, std::string_view job_id,
                           std::string_view body) {
  const std::vector<base::log::Attr> job_attr = {{"job", job_id}};
  // Only a job already delivered to this same host takes a result; a valid id delivered to another
  // host also gets 404.
  if (!protocol::ValidJobID(job_id) || !store_.Delivered(host_id, job_id)) {
    Reply r = ErrorReply(404, "unknown_job",
                         base::Sprintf("no job %q was given to host %q", job_id, host_id));
    r.log.insert(r.log.begin(), job_attr.begin(), job_attr.end());
    return r;
  }
  auto result = protocol::DecodeMessageText<protocol::ResultRequest>(body);
  std::string code, why;
  // A body that does not decode, or that names a different job, is refused; both checks run before
  // the lock, so decoding stays outside the write section.
  if (!result) {
    code = "bad_request";
    why = base::Sprintf("the result does not decode: %v", result.error());
  } else if (result->job_id != job_id) {
    code = "job_mismatch";
    why = base::Sprintf("the result names job %q but was sent for job %q", result->job_id, job_id);
  }
  // Closing the job and storing the result are both writes, so either happens under write_mu_.
  std::lock_guard lock(write_mu_);
  if (!why.empty()) {
    // The host discards a result refused like this, so none will come for
    // the job: it is not offered again.
    const ClosedRecord closed{base::Timestamp::UTC(absl::Now()),
                              "a result was refused for good: " + why};
    if (auto r = store_.Close(host_id, job_id, closed); !r) return internalError(r.error());
    Reply r = ErrorReply(400, code, why);
    r.log.insert(r.log.begin(), job_attr.begin(), job_attr.end());
    return r;
  }
  // The receipt time is the server's clock, not anything the host reported.
  const StoredResult stored{base::Timestamp::UTC(absl::Now()), *result};
  if (auto added = store_.AddResult(host_id, stored); !added) return internalError(added.error());
  return Reply{200, "{}", {{"job", job_id}, {"result_status", result->status}}};
}

Reply ControlPlane::Renew(std::string_view host_id, std::string_view body) {
  auto req = protocol::DecodeMessageText<protocol::RenewRequest>(body);
  if (!req) {
    return ErrorReply(400, "bad_request",
                      base::Sprintf("the renewal request does not decode: %v", req.error()));
  }
  // Only the CSR's public key is used; the certificate's common name is the authenticated host id,
  // whatever subject the CSR names.
  auto key = ParseCSR(req->csr);
  if (!key) return ErrorReply(400, "bad_csr", key.error().Message());
  IssueRequest issue;
  issue.common_name = std::string(host_id);
  issue.subject_key = key->get();
  issue.use = CertUse::kClient;
  issue.lifetime = options_.cert_lifetime;
  issue.issuer = ca_.get();
  issue.issuer_key = ca_key_.get();
  // Issuing and encoding happen outside write_mu_; only the host record update below is
  // serialised.
  auto cert = Issue(issue);
  if (!cert) return internalError(cert.error());
  auto pem = CertPEM(cert->get());
  if (!pem) return internalError(pem.error());

  const base::Timestamp not_after = base::Timestamp::UTC(NotAfter(cert->get()));
  {
    std::lock_guard lock(write_mu_);
    // The host record is read again under the lock, so fields written by another writer in this
    // process are not overwritten with an older copy.
    auto host = store_.LoadHost(host_id);
    if (!host) return internalError(host.error());
    host->cert_serial = SerialHex(cert->get());
    host->cert_not_after = not_after;
    // Renewal time is truncated to whole seconds; the expiry comes from the issued certificate
    // itself.
    host->renewed_at =
        base::Timestamp::UTC(absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())));
    if (auto saved = store_.SaveHost(*host); !saved) return internalError(saved.error());
  }
  // The reply carries the new certificate, the CA certificate to trust and the expiry, which is
  // also logged.
  protocol::RenewResponse resp{*pem, ca_pem_, not_after};
  return jsonReply(resp, {{"not_after", not_after}});
}

void ControlPlane::Wake() {
  {
    std::lock_guard lock(wait_mu_);
    // Waiting polls compare this counter with the value they read before taking the queue;
    // notifying after the lock is released lets them wake without blocking on it.
    ++generation_;
  }
  wait_cv_.notify_all();
}

void ControlPlane::Stop() {
  {
    std::lock_guard lock(wait_mu_);
    // stopping_ is never cleared, so every later poll returns on its first pass.
    stopping_ = true;
  }
  wait_cv_.notify_all();
}

}  // namespace morlend::devcp
