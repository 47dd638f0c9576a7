// The enrolled agent: construction and the main loop.
//
// An Agent holds what the host learned at enrolment, the control-plane
// client, the host's platform, the replay store and the route to the
// privileged helpers. Run resolves the privileged jobs an earlier run left
// in flight (asking their helpers), delivers results left by it, waits a
// random start-up delay, then runs heartbeat cycles one after another: after
// a successful cycle it waits the heartbeat interval plus up to 10 %, after
// a failed one an exponential backoff with full jitter, or the control
// plane's Retry-After. A 401 reply ends all contact for the life of the
// process. Everything runs on the caller's thread; every wait ends at once
// when the stop context is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/agent/backoff.h"
#include "internal/agent/identity/state.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/agent/transport/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"
#include "internal/collect/simcache.h"
#include "internal/policy/policy.h"
#include "internal/privsep/privsep.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace morlend::agent {

inline constexpr char kDefaultStateDir[] = "/var/lib/morlend";
inline constexpr char kOSReleasePath[] = "/etc/os-release";

struct AgentOptions {
  std::string state_dir;    // empty: kDefaultStateDir
  std::string policy_path;  // empty: policy::kDefaultPolicyPath
  // The route to the privileged helpers; null: the helper sockets of this
  // host (privsep::NewClient).
  std::unique_ptr<privsep::Invoker> elevate;
  // Called between cycles, where no job runs and every result so far has
  // been spooled and offered to the control plane once: before each cycle
  // and after it, before the wait. It may replace the process (the agent's
  // move to a new version of itself); null: nothing is called.
  std::function<void(const base::Context&)> at_rest = nullptr;
};

class Agent;

// Builds the agent, in this order: the enrolment state (identity::LoadState), the
// control-plane client (transport::NewClient with the state's server URL and "ca.crt"
// of the state directory), the platform from /etc/os-release, the replay
// store. Each of those errors is returned unchanged, except identification:
// "agent: identifying this host: <cause>". An unsupported release is logged
// at warn level and is not an error.
[[nodiscard]] base::Result<std::unique_ptr<Agent>> New(AgentOptions options);

class Agent {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The main loop; returns when `ctx` is cancelled. `skip_startup_delay`
  // leaves out the random wait before the first contact. No path returns
  // an error today; the result leaves room for one.
  [[nodiscard]] base::Result<void> Run(const base::Context& ctx, bool skip_startup_delay);

 private:
  struct Parts;
  friend base::Result<std::unique_ptr<Agent>> New(AgentOptions options);
  explicit Agent(Parts parts);

  // One heartbeat cycle. Returns whether the next heartbeat must carry the
  // documents; fails only when the heartbeat could not be built or sent.
  [[nodiscard]] base::Result<bool> cycle(const base::Context& ctx, bool full_report);
  [[nodiscard]] base::Result<protocol::HeartbeatRequest> buildHeartbeat(
      const base::Context& ctx, const signing::SignerSet& signers, bool full_report,
      const policy::Policy& policy);
  // Takes the clock offset, the interval and the online key from a reply.
  void recordReply(const protocol::HeartbeatResponse& reply);
  void maybeRenew(const base::Context& ctx);
  void pollAndRun(const base::Context& ctx, const signing::SignerSet& signers,
                  const signing::SignerSet& online_key, const policy::Policy& policy);
  void atRest(const base::Context& ctx) const {
    if (at_rest_) at_rest_(ctx);
  }

  identity::State state_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<collect::Platform> platform_;
  // The last upgrade simulation, reused while its inputs stay as they
  // were, by the cycle's facts and by the read jobs of its poll.
  collect::SimulationCache simulations_;
  jobs::NonceStore nonces_;
  jobs::InFlightStore in_flight_;  // the privileged jobs whose results are not spooled yet
  std::unique_ptr<privsep::Invoker> elevate_;
  std::function<void(const base::Context&)> at_rest_;
  std::string policy_path_;
  int64_t heartbeat_seconds_ = 60;
  absl::Duration clock_offset_;  // host clock minus the control plane's, at the last heartbeat
  Backoff backoff_;
  RandomSource random_ = Uniform;
};

}  // namespace morlend::agent
