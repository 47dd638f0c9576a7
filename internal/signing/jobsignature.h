// The signature checks of a job, as the agent makes them before anything
// runs: a destructive job against the host's own trusted signers, a routine
// one against the control plane's online key, both over the job's canonical
// signed payload for this host. They live here, below the agent, so that the
// key holder's signing tool checks a job exactly as a host will.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::signing {

// The bytes of a job's base64 signature. Errors: "agent: the signed payload
// carries no signature" and "agent: the signature is not valid base64: ...".
[[nodiscard]] base::Result<std::string> DecodeSignature(std::string_view text);

// Checks that a key of `trusted` (the host's own signers, perhaps absent)
// signed the job's payload for `host_id`, and that it is the key the job
// names, if it names one. The error text is the refusal's message.
[[nodiscard]] base::Result<void> VerifyOfflineSignature(std::string_view host_id,
                                                        const SignerSet& trusted,
                                                        const protocol::Job& job);

// The same against the control plane's online key.
[[nodiscard]] base::Result<void> VerifyOnlineSignature(std::string_view host_id,
                                                       const SignerSet& online,
                                                       const protocol::Job& job);

}  // namespace morlend::signing
