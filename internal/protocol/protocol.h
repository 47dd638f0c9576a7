// The messages the agent and the control plane exchange, and the small
// rules both sides share.
//
// Every record encodes to a JSON object with exactly the keys declared
// below. Reading ignores unknown keys, leaves absent keys (and null) at the
// zero value, accepts times in RFC 3339 with any offset and fraction, and
// matches keys exactly or else without regard to case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/json/value.h"

namespace morlend::protocol {

// A job's parameters. Once read, every number in them (at any depth) is a
// double-precision value: integers up to 2^53 survive exactly, larger ones
// only where a double holds them, and fractions stay fractions.
using Params = std::map<std::string, json::Value>;

// One job sent by the control plane.
struct Job {
  std::string id;
  std::string intent;
  std::optional<Params> params;  // absent or null: no value
  std::string job_class;         // not signed and never consulted
  base::Timestamp issued_at;     // not signed
  base::Timestamp not_before;
  base::Timestamp not_after;
  std::string nonce;
  std::string signature;  // base64
  std::string signer_key_id;
  std::string signer_algorithm;

  // The signed payload for `host_id`: an object with "jobId", "hostId",
  // "intent", "params" ({} when there are none), "notBefore" and
  // "notAfter" (in UTC with whole seconds, the fraction dropped; an absent
  // time as 0001-01-01T00:00:00Z) and "nonce".
  [[nodiscard]] json::Value SignedPayload(std::string_view host_id) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Job::id), json::Field("intent", &Job::intent),
        json::Field("params", &Job::params), json::Field("class", &Job::job_class),
        json::Field("issuedAt", &Job::issued_at), json::Field("notBefore", &Job::not_before),
        json::Field("notAfter", &Job::not_after), json::Field("nonce", &Job::nonce),
        json::Field("signature", &Job::signature, json::kOmitEmpty),
        json::Field("signerKeyId", &Job::signer_key_id, json::kOmitEmpty),
        json::Field("signerAlgorithm", &Job::signer_algorithm, json::kOmitEmpty));
  }
};

struct JobsResponse {
  std::vector<Job> jobs;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobs", &JobsResponse::jobs));
  }
};

// One trusted signer as a heartbeat reports it.
struct SignerSummary {
  std::string key_id;
  std::string algorithm;
  std::string backend;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyId", &SignerSummary::key_id),
                           json::Field("algorithm", &SignerSummary::algorithm),
                           json::Field("backend", &SignerSummary::backend, json::kOmitEmpty));
  }
};

struct HeartbeatRequest {
  std::string agent_version;
  std::string boot_id;
  int64_t uptime_seconds = 0;
  std::string facts_digest;
  std::string policy_digest;
  std::string signers_digest;
  int64_t clock_offset_seconds = 0;
  bool paused = false;
  json::Value facts;   // null: left out
  json::Value policy;  // null: left out
  // Never left out: null when the documents are not sent, a list (perhaps
  // []) when they are.
  std::optional<std::vector<SignerSummary>> signers;

  static constexpr auto JsonFields() {
    using H = HeartbeatRequest;
    return std::make_tuple(
        json::Field("agentVersion", &H::agent_version), json::Field("bootId", &H::boot_id),
        json::Field("uptimeSeconds", &H::uptime_seconds),
        json::Field("factsDigest", &H::facts_digest),
        json::Field("policyDigest", &H::policy_digest),
        json::Field("signersDigest", &H::signers_digest),
        json::Field("clockOffsetSeconds", &H::clock_offset_seconds),
        json::Field("paused", &H::paused), json::Field("facts", &H::facts, json::kOmitEmpty),
        json::Field("policy", &H::policy, json::kOmitEmpty), json::Field("signers", &H::signers));
  }
};

struct HeartbeatResponse {
  base::Timestamp server_time;  // zero: no clock measurement
  int64_t next_heartbeat_seconds = 0;
  bool want_full_report = false;
  bool want_facts = false;
  bool want_policy = false;
  bool want_signers = false;
  std::string online_key;

  static constexpr auto JsonFields() {
    using H = HeartbeatResponse;
    return std::make_tuple(json::Field("serverTime", &H::server_time),
                           json::Field("nextHeartbeatSeconds", &H::next_heartbeat_seconds),
                           json::Field("wantFullReport", &H::want_full_report),
                           json::Field("wantFacts", &H::want_facts),
                           json::Field("wantPolicy", &H::want_policy),
                           json::Field("wantSigners", &H::want_signers),
                           json::Field("onlineKey", &H::online_key, json::kOmitEmpty));
  }
};

// One job result.
struct ResultRequest {
  std::string job_id;
  std::string status;
  base::Timestamp started_at;
  base::Timestamp finished_at;
  int64_t exit_code = 0;
  std::string output;
  bool output_truncated = false;
  json::Value result;  // null: left out
  std::string error;

  static constexpr auto JsonFields() {
    using R = ResultRequest;
    return std::make_tuple(
        json::Field("jobId", &R::job_id), json::Field("status", &R::status),
        json::Field("startedAt", &R::started_at), json::Field("finishedAt", &R::finished_at),
        json::Field("exitCode", &R::exit_code), json::Field("output", &R::output, json::kOmitEmpty),
        json::Field("outputTruncated", &R::output_truncated, json::kOmitEmpty),
        json::Field("result", &R::result, json::kOmitEmpty),
        json::Field("error", &R::error, json::kOmitEmpty));
  }
};

struct RenewRequest {
  std::string csr;  // PEM certificate request

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("csr", &RenewRequest::csr));
  }
};

struct RenewResponse {
  std::string certificate;  // PEM, perhaps followed by its chain
  std::string ca_bundle;    // PEM, may be empty
  base::Timestamp not_after;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("certificate", &RenewResponse::certificate),
                           json::Field("caBundle", &RenewResponse::ca_bundle),
                           json::Field("notAfter", &RenewResponse::not_after));
  }
};

// The body of a non-success reply.
struct ErrorBody {
  std::string error;    // short machine-readable code
  std::string message;  // a sentence for people

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &ErrorBody::error),
                           json::Field("message", &ErrorBody::message));
  }
};

// Replaces every number in `v` (at any depth) by the double it reads as,
// written as json::Value::Double writes it. Fails for a number no double
// can hold ("number 1e400 is out of range").
[[nodiscard]] base::Result<void> NumbersToDoubles(json::Value& v);

// Decodes a message record from its JSON value or text. Job parameters
// (in a Job or a JobsResponse) get their numbers as doubles.
template <typename T>
[[nodiscard]] base::Result<T> DecodeMessage(const json::Value& v) {
  T out = TRY(json::Decode<T>(v));
  if constexpr (std::is_same_v<T, Job>) {
    if (out.params) {
      for (auto& [key, value] : *out.params) {
        if (auto r = NumbersToDoubles(value); !r) {
          return base::Failf("field \"params.%s\": %w", key, r.error());
        }
      }
    }
  } else if constexpr (std::is_same_v<T, JobsResponse>) {
    for (size_t i = 0; i < out.jobs.size(); ++i) {
      if (!out.jobs[i].params) continue;
      for (auto& [key, value] : *out.jobs[i].params) {
        if (auto r = NumbersToDoubles(value); !r) {
          return base::Failf("field \"jobs[%d].params.%s\": %w", i, key, r.error());
        }
      }
    }
  }
  return out;
}
template <typename T>
[[nodiscard]] base::Result<T> DecodeMessageText(std::string_view text) {
  const json::Value v = TRY(json::Parse(text));
  return DecodeMessage<T>(v);
}

// True when `id` is 1 to 64 ASCII letters and digits: safe to name a file.
[[nodiscard]] bool ValidJobID(std::string_view id);

inline constexpr int64_t kMinHeartbeatSeconds = 15;
inline constexpr int64_t kMaxHeartbeatSeconds = 3600;
// `seconds` limited to 15..3600; callers pass only positive values.
[[nodiscard]] int64_t ClampHeartbeatSeconds(int64_t seconds);

inline constexpr size_t kMaxOutputBytes = 65536;
// The last 65536 bytes of `output` and true when it is longer (the cut may
// split a multi-byte character); otherwise both unchanged.
[[nodiscard]] std::pair<std::string, bool> TruncateOutput(std::string output, bool truncated);

}  // namespace morlend::protocol
