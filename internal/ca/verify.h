// X.509 chain checks for what renewal installs: the client certificate the
// control plane issued and the CA bundle it sends along.
#pragma once

#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::ca {

// The trust anchors of a check: exactly the given certificates, or, when
// there are none (nullopt), the system's default verify paths, as the TLS
// client uses them when the state directory has no CA bundle.
using Roots = std::optional<std::vector<signing::ossl::SharedX509>>;

// What the end certificate of a chain is to be used for.
enum class Usage { kClientAuth, kServerAuth };

// Checks that chain[0] chains to `roots` through the other certificates of
// `chain` (which are not trusted themselves), that every certificate on
// the way is valid at `now`, and that the end certificate (and its issuers)
// allow `usage`. The rules are OpenSSL's own for a TLS peer, without
// partial chains: an anchor must be the top of the chain. Errors:
//   "no certificate to check"
//   "certificate verification failed at depth <n>: <OpenSSL's reason>",
//   for instance "certificate has expired", "unable to get local issuer
//   certificate", "unsuitable certificate purpose".
[[nodiscard]] base::Result<void> VerifyChain(const std::vector<signing::ossl::SharedX509>& chain,
                                             const Roots& roots, Usage usage, absl::Time now);

// Checks that every certificate of `certs` may issue certificates by the
// rules chain verification applies to an issuer (basic constraints CA:TRUE,
// or an X.509 v1 self-signed root, and keyCertSign when a key usage is
// given), and that there is at least one. Errors: "no certificate", "certificate <n> (<subject>) is
// not a CA certificate" (n counts from 1).
[[nodiscard]] base::Result<void> CheckCACertificates(
    const std::vector<signing::ossl::SharedX509>& certs);

}  // namespace morlend::ca
