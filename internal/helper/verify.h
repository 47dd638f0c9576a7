// Root's own check of a job the host owner's offline key must sign.
//
// The agent checked the job already; root checks it again, from its own
// files and the signed bytes alone, so that a process holding the agent's
// account gets no destructive work done that the host owner did not sign
// for this host. What is checked comes from three places only:
//   - the job as the control plane sent it (Request::job), whose signed
//     payload is re-derived here with the code the agent uses
//     (protocol::Job::SignedPayload, canonical::Marshal, signing);
//   - root's copy of the signers, read afresh from the trusted-signers file
//     (one file for both sides, each reading it for itself);
//   - the host id root pinned (host-id, owned by root, mode 0600 or 0644):
//     when there is no pin yet, the host id of the agent's enrolment state
//     is tried, and pinned only once a job signed by a trusted key for that
//     host id verifies. A re-enrolment under a new host id needs the pin
//     removed by root (docs: morlend-helper(8)).
// The request's jobId, intent, params and issuedAt must be the job's (the
// signed notBefore is the job time of a signed job).
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"

namespace morlend::helper {

inline constexpr char kHostIdPinPath[] = "/var/lib/morlend-helper/host-id";
inline constexpr char kAgentStatePath[] = "/var/lib/morlend/agent.json";

struct VerifyConfig {
  std::string signers_path = "/etc/morlend/trusted-signers";
  std::string host_id_path = kHostIdPinPath;
  // Read only while there is no pin, and never trusted on its own.
  std::string agent_state_path = kAgentStatePath;
  // The owner of a pin root accepts: the helper's own effective uid.
  bool require_own_pin = true;
};

// A job whose signature, host and request root checked.
struct VerifiedJob {
  protocol::Job job;
  std::string host_id;
  std::string signer_key_id;  // the key the job names (the one that verified)
};

// Checks `req` against its job as described above. On success a host id
// tried from the agent's state is pinned. Errors are the refusal's text,
// starting "helper: ".
[[nodiscard]] base::Result<VerifiedJob> VerifySignedJob(const privsep::Request& req,
                                                        const VerifyConfig& config);

// The validity window at root's own `now`, inclusive at both ends:
// "helper: the job's validity window has not opened (notBefore ...)" or
// "... has closed (notAfter ...)".
[[nodiscard]] base::Result<void> CheckWindow(const protocol::Job& job, absl::Time now);

}  // namespace morlend::helper
