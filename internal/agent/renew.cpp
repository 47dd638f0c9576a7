#include "internal/agent/renew.h"

#include <optional>
#include <vector>

#include "absl/time/clock.h"
#include "internal/agent/identity/credential.h"
#include "internal/agent/identity/state.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/timestamp.h"
#include "internal/ca/ca.h"
#include "internal/ca/verify.h"

namespace morlend::agent {
namespace {

namespace ossl = signing::ossl;

constexpr absl::Duration kRenewDeadline = absl::Seconds(60);
constexpr absl::Duration kRenewJitter = absl::Hours(24);
// A CA bundle is a few kilobytes; the TLS client reads the same file.
constexpr size_t kMaxBundleBytes = size_t{1} << 20;

std::string rfc3339Seconds(absl::Time t) { return base::Timestamp::UTC(t).RFC3339Seconds(); }

// The anchors the agent trusts now for the control plane: the certificates
// of "ca.crt", or the system's when there is none, as the TLS client
// reads them at its next start.
base::Result<ca::Roots> currentRoots(const std::string& state_dir) {
  const std::string path = identity::StatePath(state_dir, identity::kCABundleFile);
  auto text = base::ReadFile(path, kMaxBundleBytes);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return ca::Roots();
    return base::Failf("agent: reading the CA bundle %s: %w", path, text.error());
  }
  auto certs = identity::ParseCertificates(*text);
  if (!certs) return base::Failf("agent: reading the CA bundle %s: %w", path, certs.error());
  if (certs->empty()) return base::Failf("agent: %s contains no PEM certificate", path);
  return ca::Roots(std::move(*certs));
}

// The certificates of a CA bundle from a renewal reply, when they may
// replace "ca.crt": CA certificates only, and together they verify the
// chain the control plane presented on the very connection that brought
// them, so that the agent still reaches it after its next start.
base::Result<std::vector<ossl::SharedX509>> checkBundle(const transport::Renewal& renewal,
                                                        absl::Time now) {
  auto certs = identity::ParseCertificates(renewal.ca_bundle_pem);
  if (!certs) return base::Failf("agent: the renewed CA bundle does not parse: %w", certs.error());
  if (auto cas = ca::CheckCACertificates(*certs); !cas) {
    return base::Failf("agent: the renewed CA bundle is not a set of CA certificates: %w",
                       cas.error());
  }
  if (renewal.server_chain.empty()) {
    return base::Fail(
        "agent: the renewed CA bundle cannot be checked: the control plane's certificate chain "
        "is not known");
  }
  if (auto verified = ca::VerifyChain(renewal.server_chain, *certs, ca::Usage::kServerAuth, now);
      !verified) {
    return base::Failf(
        "agent: the renewed CA bundle does not verify the control plane's certificate: %w",
        verified.error());
  }
  return certs;
}

// Whether the issued credential can replace the current one: its
// certificate chains to `roots`, is valid now, allows client
// authentication, and expires later than the certificate it replaces. A
// certificate that fails any of these would be promoted, renewed again in
// the next cycle and end up in both agent.pem and agent.pem.prev, leaving
// the host with no credential the control plane accepts.
base::Result<void> checkIssued(const identity::Credential& issued, const ca::Roots& roots,
                               absl::Time current_not_after, absl::Time now) {
  if (auto verified = ca::VerifyChain(issued.chain, roots, ca::Usage::kClientAuth, now);
      !verified) {
    return base::Failf("agent: the renewed certificate is not usable: %w", verified.error());
  }
  const absl::Time not_after = ca::NotAfter(*issued.Leaf());
  if (not_after <= current_not_after) {
    return base::Failf(
        "agent: the renewed certificate expires at %s, no later than the current one (%s)",
        rfc3339Seconds(not_after), rfc3339Seconds(current_not_after));
  }
  return {};
}

// Checks the issued credential against the anchors the agent will trust
// (`new_bundle` when one was taken, else the current ones) and installs it.
base::Result<identity::Credential> promote(const std::string& state_dir,
                                           const identity::IssuedCredential& issued_pem,
                                           const std::vector<ossl::SharedX509>* new_bundle,
                                           absl::Time current_not_after, absl::Time now) {
  identity::Credential issued = TRY(identity::ParseIssuedCredential(issued_pem));
  const ca::Roots roots =
      new_bundle != nullptr ? ca::Roots(*new_bundle) : TRY(currentRoots(state_dir));
  TRY(checkIssued(issued, roots, current_not_after, now));
  TRY(identity::WriteCredential(state_dir, issued_pem));
  return issued;
}

}  // namespace

void MaybeRenew(const base::Context& ctx, const RenewInputs& in) {
  auto leaf = identity::CredentialLeaf(in.state_dir);
  if (!leaf) {
    base::log::Error("could not read the client certificate", {{"error", leaf.error()}});
    return;
  }
  const absl::Time renew_at = ca::RenewAt(**leaf) + Jitter(kRenewJitter, 1, in.random);
  if (absl::Now() < renew_at) return;

  const absl::Time current_not_after = ca::NotAfter(**leaf);
  base::log::Info(
      "renewing the client certificate",
      {{"not_after", rfc3339Seconds(current_not_after)}, {"renew_at", rfc3339Seconds(renew_at)}});
  auto request = ca::GenerateKeyAndCSR();
  if (!request) {
    base::log::Error("could not build a renewal request", {{"error", request.error()}});
    return;
  }
  // The deadline covers the request alone.
  base::Result<transport::Renewal> renewal = [&] {
    base::CancelScope deadline = base::WithTimeout(ctx, kRenewDeadline);
    return in.client.Renew(deadline.context(), request->csr_pem);
  }();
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

  const absl::Time now = absl::Now();
  const identity::IssuedCredential issued_pem{.certificate_pem = renewal->certificate_pem,
                                              .key_pem = *key_pem};
  // The bundle is judged first: when it is taken, it is what the agent
  // trusts from its next start on, so the certificate must chain to it.
  std::optional<base::Result<std::vector<ossl::SharedX509>>> bundle;
  if (!renewal->ca_bundle_pem.empty()) bundle = checkBundle(*renewal, now);
  const std::vector<ossl::SharedX509>* trusted = bundle && *bundle ? &**bundle : nullptr;
  auto promoted = promote(in.state_dir, issued_pem, trusted, current_not_after, now);
  if (!promoted) {
    base::log::Error("could not promote the renewed credential; the current one is unchanged",
                     {{"error", promoted.error()}});
    return;
  }
  // A connection kept from before speaks for the old certificate for as long
  // as the server keeps it open; the next request makes a new one.
  if (auto forgot = in.client.ForgetConnections(); !forgot) {
    base::log::Warn(
        "could not close the connections made with the old certificate; they serve until they "
        "close",
        {{"error", forgot.error()}});
  }
  if (bundle && !*bundle) {
    base::log::Warn("could not write the renewed CA bundle", {{"error", bundle->error()}});
  } else if (bundle) {
    if (auto written =
            base::WriteFileAtomic(identity::StatePath(in.state_dir, identity::kCABundleFile),
                                  renewal->ca_bundle_pem, 0644);
        !written) {
      base::log::Warn("could not write the renewed CA bundle", {{"error", written.error()}});
    }
  }
  // The certificate's own expiry; the reply's claim is shown beside it only
  // when the two disagree.
  const absl::Time not_after = ca::NotAfter(*promoted->Leaf());
  if (absl::ToUnixSeconds(renewal->not_after.instant) == absl::ToUnixSeconds(not_after)) {
    base::log::Info("certificate renewed", {{"not_after", rfc3339Seconds(not_after)}});
  } else {
    base::log::Info("certificate renewed",
                    {{"not_after", rfc3339Seconds(not_after)},
                     {"reply_not_after", renewal->not_after.RFC3339Seconds()}});
  }
}

}  // namespace morlend::agent
