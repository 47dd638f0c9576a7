/*
 * Checks a job's signature before it runs. Both public checks go through verifyWith, which refuses
 * an empty key set, decodes the base64 signature, canonicalises the job's signed payload for the
 * host and asks the set which key verified it. The offline check names the file its set came from,
 * as fileOf reports it, and appends a cause from diagnoseOffline, which may retry the payload for
 * the host the job says it was prepared for. The online check adds nothing.
 */
#include "internal/signing/jobsignature.h"

#include <optional>

#include "internal/canonical/canonical.h"
#include "internal/signing/signing.h"

namespace morlend::signing {

// An empty text fails before decoding, so an unsigned job gets its own message.
base::Result<std::string> DecodeSignature(std::string_view text) {
  if (text.empty()) return base::Fail("agent: the signed payload carries no signature");
  auto bytes = DecodeBase64(text);
  if (!bytes) return base::Failf("agent: the signature is not valid base64: %w", bytes.error());
  return std::move(*bytes);
}

namespace {

// Why no key verified, in words; empty when the caller has no diagnosis to
// offer (the online key).
using Diagnosis = std::string (*)(const SignerSet& set, const protocol::Job& job,
                                  std::string_view host_id, std::string_view prepared_for,
                                  std::string_view signature);

struct Messages {
  std::string no_keys;
  std::string no_key_verified;  // a format with one %w
  Diagnosis diagnose = nullptr;
};

base::Result<void> verifyWith(std::string_view host_id, const SignerSet& set,
                              const protocol::Job& job, std::string_view prepared_for,
                              const Messages& messages) {
  // This is checked before the signature, so with no keys the message is the same whatever the
  // signature holds, even when it is empty.
  if (set.Empty()) return base::Fail(messages.no_keys);
  const std::string signature = TRY(DecodeSignature(job.signature));
  // The payload includes host_id, so a signature made for one host does not verify on another.
  auto payload = canonical::Marshal(job.SignedPayload(host_id));
  if (!payload) {
    return base::Failf("could not canonicalise the signed payload: %w", payload.error());
  }
  auto key = set.Verify(*payload, signature);
  if (!key) {
    // The format is filled at run time. The offline one arrives as, for example, "no key in
    // /srv/signers produced this signature: %w" and wraps the set's error, so callers can still
    // match it.
    base::Error refused = base::Errorf(base::RuntimeFormat(messages.no_key_verified), key.error());
    if (messages.diagnose == nullptr) return std::unexpected(std::move(refused));
    return base::Failf("%w; %s", refused,
                       messages.diagnose(set, job, host_id, prepared_for, signature));
  }
  // A job naming no signer accepts whichever key verified; one naming a key must match the key
  // that did.
  if (!job.signer_key_id.empty() && job.signer_key_id != key->key_id) {
    return base::Failf("the job names signer %q but verified against %q", job.signer_key_id,
                       key->key_id);
  }
  return {};
}

// The file a set of trusted signers was read from, and whether it exists.
struct SignersFile {
  std::string path;
  bool missing = false;
};

SignersFile fileOf(const SignerSet& set) {
  // An absent set has no source, so the default path is named and the file is not called missing.
  if (set.Absent()) return {kTrustedSignersPath, false};
  std::string source = set.Source();
  const std::string_view suffix = kAbsentSuffix;
  // kAbsentSuffix marks a file that was not found; it is cut off so the message names the plain
  // path.
  if (source.ends_with(suffix)) {
    source.resize(source.size() - suffix.size());
    return {std::move(source), true};
  }
  return {std::move(source), false};
}

// The key that signed the payload built for `host`, if any did.
std::optional<PublicKey> signerFor(const SignerSet& set, const protocol::Job& job,
                                   std::string_view host, std::string_view signature) {
  auto payload = canonical::Marshal(job.SignedPayload(host));
  // A payload that cannot be canonicalised counts as no signer.
  if (!payload) return std::nullopt;
  auto key = set.Verify(*payload, signature);
  if (!key) return std::nullopt;
  return *std::move(key);
}

// The causes a key holder can act on. A signature over the payload for
// another host and one over a changed payload look alike; only the host the
// job says it was prepared for lets them be told apart.
std::string diagnoseOffline(const SignerSet& set, const protocol::Job& job,
                            std::string_view host_id, std::string_view prepared_for,
                            std::string_view signature) {
  // A hint equal to host_id would only repeat the check verifyWith already failed.
  const bool other_host = !prepared_for.empty() && prepared_for != host_id;
  const std::optional<PublicKey> there =
      other_host ? signerFor(set, job, prepared_for, signature) : std::nullopt;
  if (job.signer_key_id.empty()) {
    if (there) {
      return base::Sprintf(
          "the job names no signer; key %q of that file signed it for host %q, "
          "not %q",
          there->key_id, prepared_for, host_id);
    }
    // A hint that did not explain the failure rules out another host, so that cause is dropped
    // from the wording.
    if (!prepared_for.empty()) {
      return "the job names no signer, so it was signed by a key that file does not list, or "
             "changed after it was signed";
    }
    return base::Sprintf(
        "the job names no signer, so it was signed by a key that file does not list, changed "
        "after it was signed, or signed for another host than %q",
        host_id);
  }
  bool listed = false;
  for (const PublicKey& k : set.Keys()) listed = listed || k.key_id == job.signer_key_id;
  if (!listed)
    return base::Sprintf("the job names signer %q, which that file does not list",
                         job.signer_key_id);
  // A listed claim plus a signature valid for the hinted host means the job is intact but meant
  // for that host.
  if (there) {
    return base::Sprintf(
        "the job names signer %q, which that file lists, and it was signed for "
        "host %q, not %q",
        job.signer_key_id, prepared_for, host_id);
  }
  if (!prepared_for.empty()) {
    return base::Sprintf(
        "the job names signer %q, which that file lists, so the job was changed after it was "
        "signed",
        job.signer_key_id);
  }
  return base::Sprintf(
      "the job names signer %q, which that file lists, so either the job was changed after it "
      "was signed or it was signed for another host than %q",
      job.signer_key_id, host_id);
}

}  // namespace

base::Result<void> VerifyOfflineSignature(std::string_view host_id, const SignerSet& trusted,
                                          const protocol::Job& job, std::string_view prepared_for) {
  const SignersFile file = fileOf(trusted);
  const std::string no_keys =
      file.missing
          ? base::Sprintf("%s requires a signature from a key in %s, which does not exist",
                          job.intent, file.path)
          : base::Sprintf("%s requires a signature from a key in %s, and this host has none",
                          job.intent, file.path);
  // prepared_for reaches only diagnoseOffline and never changes which payload is verified, so a
  // hint cannot make a job for another host pass.
  return verifyWith(
      host_id, trusted, job, prepared_for,
      Messages{no_keys, base::Sprintf("no key in %s produced this signature: %%w", file.path),
               diagnoseOffline});
}

base::Result<void> VerifyOnlineSignature(std::string_view host_id, const SignerSet& online,
                                         const protocol::Job& job) {
  // With no hint and no diagnosis, an online refusal ends with the set's own error.
  return verifyWith(
      host_id, online, job, {},
      Messages{base::Sprintf("%s requires a signature by the control plane's "
                             "online key, and this host has not been given one",
                             job.intent),
               "the control plane's online key did not produce this signature: %w", nullptr});
}

}  // namespace morlend::signing
