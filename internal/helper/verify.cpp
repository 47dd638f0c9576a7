/*
 * Root's own check of a signed job. VerifySignedJob first decodes Request::job strictly, with
 * repeated keys refused, and sameRequest requires the request to match it field by field. It then
 * insists on a notBefore, a notAfter and a nonce. Only after that does it read the host id, from
 * root's pin or, when there is no pin, from the agent's state, load the signers and verify the
 * signature. The pin is written only after a verified job. CheckWindow is separate and takes
 * root's clock from the caller.
 */
#include "internal/helper/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/canonical/canonical.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"

namespace morlend::helper {
namespace {

// A job can be no larger than a whole request.
constexpr size_t kMaxJobBytes = privsep::kMaxRequestBytes;
constexpr size_t kMaxStateBytes = 65536;

// The pinned host id: nullopt when there is none, an error when there is a
// pin root cannot trust (a link, another owner, writable by others).
base::Result<std::optional<std::string>> readPin(const VerifyConfig& config) {
  // With O_NOFOLLOW, a symlink at the pin path fails to open. That error is not ErrNotExist, so a
  // link is refused and never read as a missing pin.
  auto fd = base::Open(config.host_id_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return std::optional<std::string>();
    return base::Failf("helper: the pinned host id %s cannot be read: %w", config.host_id_path,
                       fd.error());
  }
  struct stat st {};
  // The 0022 mask covers the group-write and other-write bits, so 0644 and 0600 pass but 0664 is
  // refused. The owner check applies only when require_own_pin is set.
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (config.require_own_pin && st.st_uid != geteuid()) || (st.st_mode & 0022) != 0) {
    return base::Failf(
        "helper: the pinned host id %s is not a regular file of root's that only root may write",
        config.host_id_path);
  }
  std::string text = TRY(base::ReadAll(fd->get(), config.host_id_path, 4096));
  // Surrounding whitespace is trimmed, so the "id\n" that pin writes reads back as "id".
  std::string id(base::TrimSpace(text));
  if (id.empty()) {
    return base::Failf("helper: the pinned host id %s is empty", config.host_id_path);
  }
  return std::optional<std::string>(std::move(id));
}

// Only the hostId field of the agent's state is decoded.
struct AgentState {
  std::string host_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("hostId", &AgentState::host_id));
  }
};

base::Result<std::string> agentHostId(const VerifyConfig& config) {
  auto text = base::ReadFile(config.agent_state_path, kMaxStateBytes);
  if (!text) {
    return base::Failf(
        "helper: no host id is pinned in %s and the agent's enrolment state cannot be read: %w",
        config.host_id_path, text.error());
  }
  auto value = json::Parse(*text);
  if (!value) return base::Failf("helper: %s: %w", config.agent_state_path, value.error());
  auto state = json::Decode<AgentState>(*value);
  if (!state || state->host_id.empty()) {
    return base::Failf("helper: %s names no host id", config.agent_state_path);
  }
  return state->host_id;
}

// Creates the parent directory as 0700 if needed, then writes the id and a newline, mode 0600, as
// one atomic file write.
base::Result<void> pin(const VerifyConfig& config, const std::string& host_id) {
  const std::filesystem::path dir = std::filesystem::path(config.host_id_path).parent_path();
  if (!dir.empty()) TRY(base::MkdirAll(dir, 0700));
  return base::WriteFileAtomic(config.host_id_path, host_id + "\n", 0600);
}

// The canonical text of a parameter object; none and null are {}, as in
// the signed payload.
base::Result<std::string> canonicalParams(const json::Value& v) {
  // A request whose params are "null" therefore matches a job without params, because both sides
  // become {}.
  if (v.is_null()) return canonical::Marshal(json::Value::EmptyObject());
  return canonical::Marshal(v);
}

// Compares jobId, intent, params in canonical form, and issuedAt against notBefore as exact
// instants. The first mismatch is the refusal.
base::Result<void> sameRequest(const privsep::Request& req, const protocol::Job& job) {
  if (req.job_id != job.id) {
    return base::Failf("helper: the request's jobId %q is not the signed job's %q", req.job_id,
                       job.id);
  }
  if (req.intent != job.intent) {
    return base::Failf("helper: the request's intent %q is not the signed job's %q", req.intent,
                       job.intent);
  }
  auto asked = json::Parse(req.params);
  if (!asked) return base::Failf("helper: the request's params: %w", asked.error());
  json::Value signed_params = json::Value::EmptyObject();
  if (job.params) signed_params = TRY(json::Encode(*job.params));
  // Both sides are compared as canonical text, so the check does not depend on how each side
  // happens to lay out the same params.
  const std::string a = TRY(canonicalParams(*asked));
  const std::string b = TRY(canonicalParams(signed_params));
  if (a != b) return base::Fail("helper: the request's params are not the signed job's");
  // A zero issuedAt passes here only if notBefore is zero as well, and a zero notBefore is refused
  // just after.
  if (req.issued_at.instant != job.not_before.instant) {
    return base::Failf("helper: the request's issuedAt %s is not the signed job's notBefore %s",
                       req.issued_at.RFC3339(), job.not_before.RFC3339());
  }
  return {};
}

}  // namespace

base::Result<VerifiedJob> VerifySignedJob(const privsep::Request& req, const VerifyConfig& config) {
  if (req.job.empty()) {
    return base::Failf("helper: %s must carry the job as signed by the host owner's key",
                       req.intent);
  }
  if (req.job.size() > kMaxJobBytes) return base::Fail("helper: the job is too large");
  // Refusing repeated keys means one key cannot carry two values.
  auto value = json::Parse(req.job, {.refuse_repeated_keys = true});
  if (!value) return base::Failf("helper: the job could not be decoded: %w", value.error());
  auto job = json::Decode<protocol::Job>(*value, {.strict = true});
  if (!job) return base::Failf("helper: the job could not be decoded: %w", job.error());
  // This runs before any pin, state or signers file is read.
  TRY(sameRequest(req, *job));
  if (job->not_before.IsZero()) {
    return base::Fail(
        "helper: the signature covers no start time, so nothing bounds how old this job may be");
  }
  if (job->not_after.IsZero()) {
    return base::Fail(
        "helper: the signature covers no expiry, so the authorisation would never lapse");
  }
  if (job->nonce.empty()) return base::Fail("helper: a signed job must carry a nonce");

  const std::optional<std::string> pinned = TRY(readPin(config));
  // A pin that exists but fails the checks in readPin is an error here; the agent's state is tried
  // only when there is no pin at all.
  const std::string host_id = pinned ? *pinned : TRY(agentHostId(config));
  const signing::LoadedSigners signers = signing::LoadSignersFrom(config.signers_path);
  if (signers.error) {
    return base::Failf("helper: the trusted signers cannot be used: %w", *signers.error);
  }
  if (auto ok = signing::VerifyOfflineSignature(host_id, signers.set, *job); !ok) {
    return base::Failf("helper: %s", ok.error().Message());
  }
  // An existing pin is never rewritten. A new pin is written only for the host id the signature
  // has just verified against.
  if (!pinned) {
    // Trust on first use, of a job the owner's key signed for this id.
    if (auto pinned_now = pin(config, host_id); !pinned_now) {
      return base::Failf("helper: pinning host id %s in %s: %w", host_id, config.host_id_path,
                         pinned_now.error());
    }
  }
  VerifiedJob out;
  out.host_id = host_id;
  out.signer_key_id = job->signer_key_id;
  // signer_key_id is copied before the job is moved into the result.
  out.job = std::move(*job);
  return out;
}

// Both ends are inclusive: `now` equal to notBefore or to notAfter passes.
base::Result<void> CheckWindow(const protocol::Job& job, absl::Time now) {
  if (now < job.not_before.instant) {
    return base::Failf("helper: the job's validity window has not opened (notBefore %s)",
                       job.not_before.RFC3339());
  }
  if (now > job.not_after.instant) {
    return base::Failf("helper: the job's validity window has closed (notAfter %s)",
                       job.not_after.RFC3339());
  }
  return {};
}

}  // namespace morlend::helper
