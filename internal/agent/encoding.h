// Job signature checks and the encoding of the agent's record files.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent {

// The bytes of a job's base64 signature. Errors: "agent: the signed payload
// carries no signature" and "agent: the signature is not valid base64: ...".
[[nodiscard]] base::Result<std::string> decodeSignature(std::string_view text);

// Checks that a key of `trusted` (the host's own signers, perhaps absent)
// signed the job's payload for `host_id`, and that it is the key the job
// names, if it names one. The error text is the refusal's message.
[[nodiscard]] base::Result<void> verifyOfflineSignature(std::string_view host_id,
                                                        const signing::SignerSet& trusted,
                                                        const protocol::Job& job);

// The same against the control plane's online key.
[[nodiscard]] base::Result<void> verifyOnlineSignature(std::string_view host_id,
                                                       const signing::SignerSet& online,
                                                       const protocol::Job& job);

// `v` as JSON indented by two spaces, with a final line feed: the form of
// the record files an operator may read. Errors: "agent: encoding a
// record: ...".
template <typename T>
[[nodiscard]] base::Result<std::string> jsonRecord(const T& v) {
  auto encoded = json::Encode(v);
  if (!encoded) return base::Failf("agent: encoding a record: %w", encoded.error());
  return json::WriteIndented(*encoded) + "\n";
}

}  // namespace morlend::agent
