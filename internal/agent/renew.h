// Renewal of the client certificate once two thirds of its lifetime (plus
// up to a day of jitter) have passed.
#pragma once

#include <string>

#include "internal/agent/backoff.h"
#include "internal/agent/client.h"
#include "internal/base/context.h"

namespace morlend::agent {

struct RenewInputs {
  Client& client;
  std::string state_dir;  // holds agent.pem, agent.pem.prev and ca.crt
  const RandomSource& random;
};

// Renews the client certificate when it is due: at the leaf's two-thirds
// point plus a fresh draw of up to 24 hours at every call. A new P-256 key
// and request go to the control plane (60-second deadline); the certificate
// it returns is installed with WriteCredential only when it matches the new
// key, and a non-empty CA bundle replaces "ca.crt" (mode 0644). Every
// outcome is logged; nothing fails the caller. The new key lives only in
// memory until it is written with its certificate.
void maybeRenew(const base::Context& ctx, const RenewInputs& in);

}  // namespace morlend::agent
