#include "internal/signing/jobsignature.h"

#include "internal/canonical/canonical.h"
#include "internal/signing/signing.h"

namespace morlend::signing {

base::Result<std::string> DecodeSignature(std::string_view text) {
  if (text.empty()) return base::Fail("agent: the signed payload carries no signature");
  auto bytes = DecodeBase64(text);
  if (!bytes) return base::Failf("agent: the signature is not valid base64: %w", bytes.error());
  return std::move(*bytes);
}

namespace {

struct Messages {
  std::string no_keys;
  std::string no_key_verified;  // a format with one %w
};

base::Result<void> verifyWith(std::string_view host_id, const SignerSet& set,
                              const protocol::Job& job, const Messages& messages) {
  if (set.Empty()) return base::Fail(messages.no_keys);
  const std::string signature = TRY(DecodeSignature(job.signature));
  auto payload = canonical::Marshal(job.SignedPayload(host_id));
  if (!payload) {
    return base::Failf("could not canonicalise the signed payload: %w", payload.error());
  }
  auto key = set.Verify(*payload, signature);
  if (!key) return base::Failf(base::RuntimeFormat(messages.no_key_verified), key.error());
  if (!job.signer_key_id.empty() && job.signer_key_id != key->key_id) {
    return base::Failf("the job names signer %q but verified against %q", job.signer_key_id,
                       key->key_id);
  }
  return {};
}

}  // namespace

base::Result<void> VerifyOfflineSignature(std::string_view host_id, const SignerSet& trusted,
                                          const protocol::Job& job) {
  return verifyWith(
      host_id, trusted, job,
      Messages{base::Sprintf("%s requires a signature from a key in %s, and this host has none",
                             job.intent, kTrustedSignersPath),
               base::Sprintf("no key in %s produced this signature: %%w", kTrustedSignersPath)});
}

base::Result<void> VerifyOnlineSignature(std::string_view host_id, const SignerSet& online,
                                         const protocol::Job& job) {
  return verifyWith(host_id, online, job,
                    Messages{base::Sprintf("%s requires a signature by the control plane's "
                                           "online key, and this host has not been given one",
                                           job.intent),
                             "the control plane's online key did not produce this signature: %w"});
}

}  // namespace morlend::signing
