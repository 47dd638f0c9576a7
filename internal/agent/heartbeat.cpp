/*
 * Builds the heartbeat request the agent sends. The boot id and uptime are read from files. The
 * facts, a JSON view of the policy and the signer set are each digested, and the documents
 * themselves are copied in only when a full report is asked for. PolicyView is the one source for
 * both the policy digest and the full policy, so the two always cover the same fields.
 */
#include "internal/agent/heartbeat.h"

#include <cstdint>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/canonical/digest.h"
#include "internal/json/record.h"

namespace morlend::agent {
namespace {

json::Value stringList(const std::vector<std::string>& items) {
  json::Value list = json::Value::EmptyArray();
  for (const std::string& s : items) list.Append(s);
  return list;
}

}  // namespace

// Only the fields set here reach the control plane: a policy field left out changes neither the
// policy digest nor the full report.
json::Value PolicyView(const policy::Policy& p) {
  json::Value containers = json::Value::EmptyObject();
  containers.Set("report", p.containers.report);
  json::Value limits = json::Value::EmptyObject();
  limits.Set("maxJobAgeSeconds", p.limits.max_job_age_seconds);
  json::Value services = json::Value::EmptyObject();
  services.Set("restartable", stringList(p.services.restartable));
  services.Set("watched", stringList(p.services.watched));
  json::Value updates = json::Value::EmptyObject();
  updates.Set("allow", std::string(policy::ToString(p.updates.allow)));
  updates.Set("autoApply", p.updates.auto_apply);
  updates.Set("reboot", std::string(policy::ToString(p.updates.reboot)));
  updates.Set("timezone", p.updates.timezone);
  updates.Set("window", p.window().String());

  json::Value view = json::Value::EmptyObject();
  view.Set("containers", std::move(containers));
  view.Set("limits", std::move(limits));
  view.Set("services", std::move(services));
  view.Set("source", p.Source());
  view.Set("updates", std::move(updates));
  return view;
}

std::vector<protocol::SignerSummary> SignerViews(const signing::SignerSet& set) {
  std::vector<protocol::SignerSummary> out;
  for (const signing::PublicKey& k : set.Keys()) {
    out.push_back({.key_id = k.key_id, .algorithm = k.algorithm, .backend = k.backend});
  }
  return out;
}

// Reads at most 4096 bytes; an unreadable file gives an empty id rather than an error.
std::string BootID(const std::string& path) {
  auto content = base::ReadFile(path, 4096);
  if (!content) return "";
  return std::string(base::TrimUnicodeSpace(*content));
}

// Takes the first blank-separated field and cuts it at its dot, so "12345.67 54321.00\n" gives
// 12345. A missing file, an empty field or any non-digit gives 0.
int64_t UptimeSeconds(const std::string& path) {
  auto content = base::ReadFile(path, 4096);
  if (!content) return 0;
  std::string_view text = base::TrimUnicodeSpace(*content);
  if (size_t blank = text.find_first_of(" \t\n\v\f\r"); blank != std::string_view::npos) {
    text = text.substr(0, blank);
  }
  text = text.substr(0, text.find('.'));
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // A reading that does not fit is no reading at all.
    if (seconds > (INT64_MAX - (c - '0')) / 10) return 0;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

// The policy view is built once and serves both the digest and the full copy. A failure to encode
// the facts is reported under the same "digesting facts" text as a failed digest.
base::Result<protocol::HeartbeatRequest> AssembleHeartbeat(const HeartbeatParts& parts) {
  protocol::HeartbeatRequest hb;
  auto facts_digest = canonical::Digest(parts.facts);
  if (!facts_digest) return base::Failf("agent: digesting facts: %w", facts_digest.error());
  const json::Value policy_doc = PolicyView(parts.policy);
  auto policy_digest = canonical::Digest(policy_doc);
  if (!policy_digest) {
    return base::Failf("agent: digesting the policy: %w", policy_digest.error());
  }
  auto signers_digest = parts.signers.Digest();
  if (!signers_digest) {
    return base::Failf("agent: digesting the trust anchor: %w", signers_digest.error());
  }
  hb.agent_version = std::string(buildinfo::Version);
  hb.boot_id = parts.boot_id;
  hb.uptime_seconds = parts.uptime_seconds;
  hb.facts_digest = *std::move(facts_digest);
  hb.policy_digest = *std::move(policy_digest);
  hb.signers_digest = *std::move(signers_digest);
  // Truncates toward zero: an offset of 1.9 seconds is sent as 1, and one of -1.9 seconds as -1.
  hb.clock_offset_seconds = absl::ToInt64Seconds(parts.clock_offset);
  hb.paused = parts.paused;
  if (parts.full_report) {
    auto facts_doc = json::Encode(parts.facts);
    if (!facts_doc) return base::Failf("agent: digesting facts: %w", facts_doc.error());
    hb.facts = *std::move(facts_doc);
    hb.policy = policy_doc;
    hb.signers = SignerViews(parts.signers);
  }
  return hb;
}

}  // namespace morlend::agent
