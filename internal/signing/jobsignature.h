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
// names, if it names one. The error text is the refusal's message, and it
// names the file the set was read from: the set's source (LoadSignersFrom's
// path, so a caller with its own copy of the file is named correctly), or
// kTrustedSignersPath for an absent set.
//
//   - no keys: "INTENT requires a signature from a key in FILE, and this
//     host has none", or "..., which does not exist" for a missing file;
//   - no key verified (wraps ErrNoSignerVerified): "no key in FILE produced
//     this signature: signing: no trusted signer produced this signature
//     (N key(s) from FILE); " and the likely cause, from the key id the job
//     claims: one that FILE does not list; one it lists, so the job was
//     changed after it was signed or signed for another host than HOST;
//     none at all;
//   - "the job names signer %q but verified against %q".
//
// `prepared_for` is the host the job's own record says it was prepared for,
// when the caller knows it (the key holder's tool reads it from the job
// file); with it, "signed for host G, not HOST" is told apart from "changed
// after it was signed" by trying the payload for G. A host passes nothing.
[[nodiscard]] base::Result<void> VerifyOfflineSignature(std::string_view host_id,
                                                        const SignerSet& trusted,
                                                        const protocol::Job& job,
                                                        std::string_view prepared_for = {});

// The same against the control plane's online key.
[[nodiscard]] base::Result<void> VerifyOnlineSignature(std::string_view host_id,
                                                       const SignerSet& online,
                                                       const protocol::Job& job);

}  // namespace morlend::signing
