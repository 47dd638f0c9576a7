// The control plane's state: plain files in one directory, each written
// atomically, so that `job` and `show` can work on the directory while
// `serve` runs in another process.
//
//   ca.key ca.crt            the private CA (P-256)
//   server.key server.crt    the server certificate
//   offline.key online.key   the job-signing keys (Ed25519, ECDSA P-256)
//   trusted-signers          the offline key as a signer line
//   online-signer            the online key as a signer line
//   server-url               written by `serve` once it listens
//   hosts/ID/host.json       one enrolled host
//   hosts/ID/heartbeat.json  its last heartbeat
//   hosts/ID/documents.json  the documents it last sent, with their digests
//   hosts/ID/queue/          jobs waiting for its next poll, oldest first
//   hosts/ID/delivered/      jobs it has been given, by job id
//   hosts/ID/results/        results it reported, by job id
//   hosts/ID/closed/         delivered jobs no longer offered although no
//                            result came: when and why, by job id
//
// Private keys are 0600; everything else is readable by the owner's group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"
#include "internal/json/value.h"
#include "internal/protocol/protocol.h"

namespace morlend::devcp {

inline constexpr char kCAKey[] = "ca.key";
inline constexpr char kCACert[] = "ca.crt";
inline constexpr char kServerKey[] = "server.key";
inline constexpr char kServerCert[] = "server.crt";
inline constexpr char kOfflineKey[] = "offline.key";
inline constexpr char kOnlineKey[] = "online.key";
inline constexpr char kTrustedSigners[] = "trusted-signers";
inline constexpr char kOnlineSigner[] = "online-signer";
inline constexpr char kServerURL[] = "server-url";

inline constexpr char kOfflineKeyID[] = "devcp-offline";
inline constexpr char kOnlineKeyID[] = "devcp-online";

// A host id names a directory and a certificate: 1 to 64 ASCII letters,
// digits, ".", "_" and "-", not starting with ".".
[[nodiscard]] bool ValidHostID(std::string_view id);

struct HostRecord {
  std::string host_id;
  base::Timestamp enrolled_at;
  std::string cert_serial;
  base::Timestamp cert_not_after;
  base::Timestamp renewed_at;

  static constexpr auto JsonFields() {
    using H = HostRecord;
    return std::make_tuple(
        json::Field("hostId", &H::host_id), json::Field("enrolledAt", &H::enrolled_at),
        json::Field("certSerial", &H::cert_serial), json::Field("certNotAfter", &H::cert_not_after),
        json::Field("renewedAt", &H::renewed_at, json::kOmitEmpty));
  }
};

// A heartbeat as received, without its documents.
struct HeartbeatRecord {
  base::Timestamp received_at;
  std::string agent_version;
  std::string boot_id;
  int64_t uptime_seconds = 0;
  std::string facts_digest;
  std::string policy_digest;
  std::string signers_digest;
  int64_t clock_offset_seconds = 0;
  bool paused = false;
  bool documents = false;  // the heartbeat carried the documents

  static constexpr auto JsonFields() {
    using H = HeartbeatRecord;
    return std::make_tuple(
        json::Field("receivedAt", &H::received_at), json::Field("agentVersion", &H::agent_version),
        json::Field("bootId", &H::boot_id), json::Field("uptimeSeconds", &H::uptime_seconds),
        json::Field("factsDigest", &H::facts_digest),
        json::Field("policyDigest", &H::policy_digest),
        json::Field("signersDigest", &H::signers_digest),
        json::Field("clockOffsetSeconds", &H::clock_offset_seconds),
        json::Field("paused", &H::paused), json::Field("documents", &H::documents));
  }
};

// The documents a host last sent, each with the digest its heartbeat gave.
struct DocumentsRecord {
  std::string facts_digest;
  json::Value facts;
  std::string policy_digest;
  json::Value policy;
  std::string signers_digest;
  std::optional<std::vector<protocol::SignerSummary>> signers;

  static constexpr auto JsonFields() {
    using D = DocumentsRecord;
    return std::make_tuple(
        json::Field("factsDigest", &D::facts_digest), json::Field("facts", &D::facts),
        json::Field("policyDigest", &D::policy_digest), json::Field("policy", &D::policy),
        json::Field("signersDigest", &D::signers_digest), json::Field("signers", &D::signers));
  }
};

struct StoredResult {
  base::Timestamp received_at;
  protocol::ResultRequest result;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("receivedAt", &StoredResult::received_at),
                           json::Field("result", &StoredResult::result));
  }
};

// Every result reported under one job id, in the order they arrived: an
// exact replay of a job is reported under the id of the original.
struct ResultsFile {
  std::vector<StoredResult> results;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("results", &ResultsFile::results));
  }
};

// Why a delivered job is no longer offered to its host although no result
// was taken for it.
struct ClosedRecord {
  base::Timestamp closed_at;
  std::string reason;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("closedAt", &ClosedRecord::closed_at),
                           json::Field("reason", &ClosedRecord::reason));
  }
};

// Where a delivered job stands.
struct DeliveredState {
  bool answered = false;               // a result was taken
  std::optional<ClosedRecord> closed;  // no longer offered
};

// A job found by its id, and the host it was queued for.
struct FoundJob {
  std::string host_id;
  std::string text;  // the job's JSON exactly as queued
};

class Store {
 public:
  // A directory `init` has prepared. Error: "DIR is not a control-plane
  // directory (no ca.key); run `morlend-devcp init DIR` first".
  [[nodiscard]] static base::Result<Store> Open(const std::string& dir);
  // A store over `dir` without checking it (for `init`).
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] std::string Path(std::string_view name) const;
  [[nodiscard]] std::string HostPath(std::string_view host_id, std::string_view name) const;

  // Reads a file of the directory (at most 16 MiB).
  [[nodiscard]] base::Result<std::string> Read(std::string_view name) const;
  // Atomically replaces a file of the directory.
  [[nodiscard]] base::Result<void> Write(std::string_view name, std::string_view content,
                                         mode_t mode) const;

  // Creates hosts/ID with its sub-directories, whole or not at all: they
  // are built under a temporary name and renamed into place, so a watcher
  // of hosts/ sees the finished directory appear. Error when it exists.
  [[nodiscard]] base::Result<void> AddHost(const HostRecord& host) const;
  // Error "unknown host %q" when the host was never enrolled here.
  [[nodiscard]] base::Result<HostRecord> LoadHost(std::string_view host_id) const;
  [[nodiscard]] base::Result<void> SaveHost(const HostRecord& host) const;
  // Every enrolled host id, sorted.
  [[nodiscard]] base::Result<std::vector<std::string>> Hosts() const;

  [[nodiscard]] base::Result<std::optional<HeartbeatRecord>> LoadHeartbeat(
      std::string_view host_id) const;
  [[nodiscard]] base::Result<void> SaveHeartbeat(std::string_view host_id,
                                                 const HeartbeatRecord& hb) const;
  [[nodiscard]] base::Result<std::optional<DocumentsRecord>> LoadDocuments(
      std::string_view host_id) const;
  [[nodiscard]] base::Result<void> SaveDocuments(std::string_view host_id,
                                                 const DocumentsRecord& docs) const;

  // Adds the job text (compact JSON) to the host's queue.
  [[nodiscard]] base::Result<void> Queue(std::string_view host_id, std::string_view job_id,
                                         std::string_view job_text) const;
  // Takes every queued job of the host whose window has opened by
  // `opened_by` (its notBefore is not later; a job without one, or one
  // that does not decode, is always due), oldest first, moving each to
  // delivered/. A job whose window opens later stays queued. A job another
  // poller took first is skipped, so each queued copy is taken once.
  [[nodiscard]] base::Result<std::vector<json::Value>> TakeQueued(std::string_view host_id,
                                                                  absl::Time opened_by) const;
  // The delivered jobs of the host still owed a result, in the order they
  // were queued, to be offered again: a poll reply may have been lost, or
  // the agent stopped before it kept any record of the job. A job with a
  // result, or closed, is not among them. A job whose window has closed by
  // `now`, or that names no end to its window, is closed here (its record
  // says why) and left out: the host would only refuse it, and nothing
  // else would bound how long it is offered.
  [[nodiscard]] base::Result<std::vector<json::Value>> Unanswered(std::string_view host_id,
                                                                  absl::Time now) const;
  // Closes a delivered job: it is offered no more. An earlier record stays;
  // the time is kept in whole seconds.
  [[nodiscard]] base::Result<void> Close(std::string_view host_id, std::string_view job_id,
                                         const ClosedRecord& record) const;
  [[nodiscard]] DeliveredState StateOf(std::string_view host_id, std::string_view job_id) const;
  // How many jobs wait in the host's queue.
  [[nodiscard]] size_t QueuedCount(std::string_view host_id) const;
  [[nodiscard]] size_t DeliveredCount(std::string_view host_id) const;
  // The ids of the jobs delivered to the host, sorted.
  [[nodiscard]] std::vector<std::string> DeliveredIDs(std::string_view host_id) const;
  [[nodiscard]] bool Delivered(std::string_view host_id, std::string_view job_id) const;
  // The job with this id, queued or delivered, for any host. Error "no job
  // %q was queued here".
  [[nodiscard]] base::Result<FoundJob> FindJob(std::string_view job_id) const;

  // Appends a result to the job's results; a result equal to one already
  // stored (a retried report) is not added again.
  [[nodiscard]] base::Result<void> AddResult(std::string_view host_id,
                                             const StoredResult& result) const;
  // Every result of the host, in the order they arrived.
  [[nodiscard]] base::Result<std::vector<StoredResult>> Results(std::string_view host_id) const;

 private:
  std::string dir_;
};

}  // namespace morlend::devcp
