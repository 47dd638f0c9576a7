// transport::Renewal of the client certificate once two thirds of its lifetime (plus
// up to a day of jitter) have passed.
#pragma once

#include <string>

#include "internal/agent/backoff.h"
#include "internal/agent/transport/client.h"
#include "internal/base/context.h"

namespace morlend::agent {

struct RenewInputs {
  transport::Client& client;
  std::string state_dir;  // holds agent.pem, agent.pem.prev and ca.crt
  const RandomSource& random;
};

// Renews the client certificate when it is due: at the leaf's two-thirds
// point plus a fresh draw of up to 24 hours at every call. A new P-256 key
// and request go to the control plane (60-second deadline). Before anything
// is written, the reply is checked:
//   - a non-empty CA bundle is taken only when it holds CA certificates
//     that verify the chain the control plane presented on the connection
//     of the reply; otherwise "ca.crt" stays (WARN "could not write the
//     renewed CA bundle");
//   - the certificate must match the new key, chain to the anchors the
//     agent trusts (the taken bundle, else "ca.crt", else the system's),
//     be valid now, allow client authentication and expire later than
//     the current one; otherwise nothing at all is written (ERROR "could
//     not promote the renewed credential; the current one is unchanged").
// The credential is installed with identity::WriteCredential, the client's
// kept connections are closed (the next request presents the new
// certificate on a new connection), then the bundle replaces "ca.crt" (mode
// 0644). "certificate renewed" gives the new
// certificate's own expiry. Every outcome is logged; nothing fails the
// caller. The new key lives only in memory until it is written with its
// certificate.
void MaybeRenew(const base::Context& ctx, const RenewInputs& in);

}  // namespace morlend::agent
