#include "internal/agent/renew.h"

#include "absl/time/clock.h"
#include "internal/agent/credential.h"
#include "internal/agent/durable.h"
#include "internal/agent/state.h"
#include "internal/base/log.h"
#include "internal/base/timestamp.h"
#include "internal/ca/ca.h"

namespace morlend::agent {
namespace {

constexpr absl::Duration kRenewDeadline = absl::Seconds(60);
constexpr absl::Duration kRenewJitter = absl::Hours(24);

}  // namespace

void maybeRenew(const base::Context& ctx, const RenewInputs& in) {
  auto leaf = CredentialLeaf(in.state_dir);
  if (!leaf) {
    base::log::Error("could not read the client certificate", {{"error", leaf.error()}});
    return;
  }
  const absl::Time renew_at = ca::RenewAt(**leaf) + Jitter(kRenewJitter, 1, in.random);
  if (absl::Now() < renew_at) return;

  base::log::Info("renewing the client certificate",
                  {{"not_after", base::Timestamp::UTC(ca::NotAfter(**leaf)).RFC3339Seconds()},
                   {"renew_at", base::Timestamp::UTC(renew_at).RFC3339Seconds()}});
  auto request = ca::GenerateKeyAndCSR();
  if (!request) {
    base::log::Error("could not build a renewal request", {{"error", request.error()}});
    return;
  }
  base::Result<Renewal> renewal;
  {
    base::CancelScope deadline = base::WithTimeout(ctx, kRenewDeadline);
    renewal = in.client.Renew(deadline.context(), request->csr_pem);
  }
  if (!renewal) {
    base::log::Warn("certificate renewal failed; the current certificate is still valid",
                    {{"error", renewal.error()}});
    return;
  }
  auto key_pem = ca::PrivateKeyPEM(*request->key);
  if (!key_pem) {
    base::log::Error("could not encode the renewed private key", {{"error", key_pem.error()}});
    return;
  }
  if (auto written = WriteCredential(
          in.state_dir, {.certificate_pem = renewal->certificate_pem, .key_pem = *key_pem});
      !written) {
    base::log::Error("could not promote the renewed credential; the current one is unchanged",
                     {{"error", written.error()}});
    return;
  }
  if (!renewal->ca_bundle_pem.empty()) {
    if (auto written =
            WriteFileAtomic(StatePath(in.state_dir, kCABundleFile), renewal->ca_bundle_pem, 0644);
        !written) {
      base::log::Warn("could not write the renewed CA bundle", {{"error", written.error()}});
    }
  }
  base::log::Info("certificate renewed", {{"not_after", renewal->not_after.RFC3339Seconds()}});
}

}  // namespace morlend::agent
