/*
 * Builds the enrolled agent from its stored state and runs its loop of heartbeat cycles. New fills
 * in default paths, loads the state, clears stale temporary files, then makes the client, detects
 * the platform and loads the replay store, and hands them all to the private constructor through
 * Parts. Each cycle rereads the policy and the trust anchor, gathers facts, sends the heartbeat,
 * and takes the clock offset, the interval and the online key from the reply. It then delivers
 * spooled results, renews if due, and polls and runs jobs. Run owns the timing: a backoff after a
 * failed cycle and a jittered interval after a good one.
 */
#include "internal/agent/agent.h"

#include <utility>

#include "absl/time/clock.h"
#include "internal/agent/deliver.h"
#include "internal/agent/heartbeat.h"
#include "internal/agent/identity/credential.h"
#include "internal/agent/identity/onlinekey.h"
#include "internal/agent/jobs/resolve.h"
#include "internal/agent/jobs/spool.h"
#include "internal/agent/poll.h"
#include "internal/agent/renew.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/collect/collect.h"
#include "internal/collect/collector/collector.h"
#include "internal/collect/platform/platform.h"
#include "internal/policy/decide.h"
#include "internal/privsep/client.h"

namespace morlend::agent {
namespace {

// Backoff ceilings double from 1s with each consecutive failure: 1s, 2s, 4s up to 256s. From the
// tenth failure on, 512s is capped to 5 minutes.
constexpr absl::Duration kBackoffBase = absl::Seconds(1);
constexpr absl::Duration kBackoffCap = absl::Minutes(5);
constexpr absl::Duration kHeartbeatDeadline = absl::Seconds(60);
// Only a log threshold; accept refuses privileged intents by its own kMaxClockSkew.
constexpr absl::Duration kClockWarning = absl::Minutes(5);

// `d` rounded to the nearest whole second, halves away from zero.
absl::Duration wholeSeconds(absl::Duration d) {
  const absl::Duration half = absl::Milliseconds(500);
  // A negative duration is rounded on its magnitude so that halves go away from zero: -1.5s gives
  // -2s, where Trunc of -1.5s + 0.5s would give -1s.
  if (d < absl::ZeroDuration()) return -absl::Trunc(-d + half, absl::Seconds(1));
  return absl::Trunc(d + half, absl::Seconds(1));
}

// A write that was killed before its rename leaves its temporary file;
// nothing else would ever remove it. No other process writes into the
// state directory or the spool, so at start every such file is stale.
void removeStaleTemporaries(const identity::State& state) {
  // The state directory and both job directories are each swept; a failure in one is logged, and
  // the next is still tried.
  for (const std::string& dir :
       {state.Dir(), state.Path(jobs::kSpoolDir), state.Path(jobs::kInFlightDir)}) {
    const base::StaleTemporaries stale = base::RemoveStaleTemporaries(dir);
    if (!stale.removed.empty()) {
      base::log::Info("removed temporary files left by an interrupted write",
                      {{"dir", dir}, {"files", stale.removed}});
    }
    if (stale.error) {
      base::log::Warn("could not remove temporary files left by an interrupted write",
                      {{"dir", dir}, {"error", *stale.error}});
    }
  }
}

}  // namespace

// Gathers New's results so the private constructor can take them in one move.
struct Agent::Parts {
  identity::State state;
  std::unique_ptr<transport::Client> client;
  std::unique_ptr<collect::Platform> platform;
  jobs::NonceStore nonces;
  std::unique_ptr<privsep::Invoker> elevate;
  std::function<void(const base::Context&)> at_rest;
  std::string policy_path;
};

// in_flight_ is built from state_.Dir(), not from parts.state, which has already been moved from;
// this works because state_ is declared before in_flight_ and so is initialised first.
Agent::Agent(Parts parts)
    : state_(std::move(parts.state)),
      client_(std::move(parts.client)),
      platform_(std::move(parts.platform)),
      nonces_(std::move(parts.nonces)),
      in_flight_(state_.Dir(), BootID()),
      elevate_(std::move(parts.elevate)),
      at_rest_(std::move(parts.at_rest)),
      policy_path_(std::move(parts.policy_path)),
      backoff_(NewBackoff(kBackoffBase, kBackoffCap)) {}

base::Result<std::unique_ptr<Agent>> New(AgentOptions options) {
  if (options.state_dir.empty()) options.state_dir = kDefaultStateDir;
  if (options.policy_path.empty()) options.policy_path = policy::kDefaultPolicyPath;

  identity::State state = TRY(identity::LoadState(options.state_dir));
  // The sweep runs right after the state loads, before the client or the replay store is made.
  removeStaleTemporaries(state);
  std::unique_ptr<transport::Client> client =
      TRY(transport::NewClient({.server_url = state.server_url,
                                .state_dir = options.state_dir,
                                .ca_bundle_path = state.Path(identity::kCABundleFile)}));
  collect::platform::Detection detection = collect::platform::DetectFrom(kOSReleasePath);
  if (detection.error) return base::Failf("agent: identifying this host: %w", *detection.error);
  if (!detection.platform) {
    return base::Fail("agent: identifying this host: no platform for this distribution");
  }
  if (!detection.dist.supported) {
    base::log::Warn(
        "this release is not in Morlend's supported set",
        {{"distribution", detection.dist.String()}, {"codename", detection.dist.codename}});
  }
  jobs::NonceStore nonces = TRY(jobs::LoadNonceStore(options.state_dir));
  // An unusable replay store does not make New fail; the agent still starts, and the error is only
  // logged.
  if (const auto& why = nonces.unusable()) {
    base::log::Error("the replay store cannot be read; every privileged job will be refused",
                     {{"error", *why}});
  }
  // The default route is made only when the caller gave none, so an Invoker passed in is kept.
  if (!options.elevate) options.elevate = std::make_unique<privsep::Client>(privsep::NewClient());

  return std::unique_ptr<Agent>(
      new Agent(Agent::Parts{.state = std::move(state),
                             .client = std::move(client),
                             .platform = std::move(detection.platform),
                             .nonces = std::move(nonces),
                             .elevate = std::move(options.elevate),
                             .at_rest = std::move(options.at_rest),
                             .policy_path = std::move(options.policy_path)}));
}

base::Result<void> Agent::Run(const base::Context& ctx, bool skip_startup_delay) {
  // The build is in the logger's own "version" and "commit".
  base::log::Info("agent connected to a control plane",
                  {{"host", state_.host_id}, {"server", state_.server_url}});
  // Before anything is delivered: a job left in flight may hold a
  // pre-record in the spool that must not go out as it stands. Jobs that
  // never spent their nonce wait for the first cycle, which can run them.
  jobs::ResolveInFlight(ctx, {.in_flight = in_flight_,
                              .state_dir = state_.Dir(),
                              .nonces = nonces_,
                              .invoker = elevate_.get()});
  // Results are offered before the start-up delay, so they do not wait for it.
  DeliverPending(ctx, *client_, state_.Dir(), DeliveryPass::kStartup);

  if (!skip_startup_delay) {
    // With f = 1 the delay falls in [0, interval); before any reply the interval is the default
    // 60s.
    const absl::Duration delay = Jitter(absl::Seconds(heartbeat_seconds_), 1, random_);
    base::log::Info("waiting before the first contact", {{"delay", wholeSeconds(delay)}});
    if (!agent::Sleep(ctx, delay)) return {};
  }

  // The first cycle always sends the full report; later ones do so only when the previous reply
  // asked for it.
  bool full_report = true;
  for (;;) {
    if (ctx.Done()) {
      base::log::Info("morlend agent stopping");
      return {};
    }
    atRest(ctx);
    auto next = cycle(ctx, full_report);
    atRest(ctx);
    if (!next) {
      const base::Error& err = next.error();
      // A 401 is the only failure that ends contact; every other error, a timed-out heartbeat
      // included, goes to the backoff below.
      if (transport::IsUnauthorised(err)) {
        base::log::Error(
            "the control plane rejected this agent's certificate; not retrying",
            {{"error", err},
             {"note",
              "the host will keep patching from its local policy. Re-enrol it if this was "
              "intended."}});
        // Parked: no further contact until the stop signal.
        (void)base::WaitFd(ctx, -1, 0);
        return {};
      }
      // Next is called even when the server's wait replaces its draw, so the attempt count still
      // rises, and the logged attempt is this failure's number.
      absl::Duration delay = backoff_.Next();
      if (const absl::Duration server_wait = transport::CappedRetryAfter(err);
          server_wait > absl::ZeroDuration()) {
        delay = server_wait;
      }
      base::log::Warn(
          "cycle failed; backing off",
          {{"error", err}, {"attempt", backoff_.Attempt()}, {"retry_in", wholeSeconds(delay)}});
      if (!agent::Sleep(ctx, delay)) return {};
      continue;
    }
    full_report = *next;
    // Success resets the count, so the next failure starts again from a ceiling of 1s.
    backoff_.Reset();
    if (!agent::Sleep(ctx, HeartbeatWait(absl::Seconds(heartbeat_seconds_), random_))) return {};
  }
}

base::Result<bool> Agent::cycle(const base::Context& ctx, bool full_report) {
  policy::Loaded loaded = policy::LoadFrom(policy_path_);
  // A missing policy file is expected and not logged; any other load error is logged, and the
  // cycle goes on with whatever policy LoadFrom returned.
  if (loaded.error && !base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
    base::log::Error("policy could not be read; this host will refuse privileged work",
                     {{"path", policy_path_}, {"error", *loaded.error}});
  }
  signing::LoadedSigners trusted = signing::LoadTrustedSigners();
  if (trusted.error) {
    base::log::Error("the trust anchor could not be read; destructive jobs will be refused",
                     {{"error", *trusted.error}});
  }

  // A failure to gather facts or to send the heartbeat ends the cycle here, before any delivery,
  // renewal or job, and Run then backs off.
  const protocol::HeartbeatRequest hb =
      TRY(buildHeartbeat(ctx, trusted.set, full_report, loaded.policy));
  protocol::HeartbeatResponse reply;
  {
    // The 60s deadline bounds only the heartbeat call; its scope ends with the block, before the
    // later steps.
    base::CancelScope deadline = base::WithTimeout(ctx, kHeartbeatDeadline);
    reply = TRY(client_->Heartbeat(deadline.context(), hb));
  }
  recordReply(reply);

  // The key is read after recordReply has stored the reply's key, so the jobs of this cycle are
  // judged against the key just received whenever that store succeeded.
  signing::LoadedSigners online_key = identity::LoadOnlineKey(state_.Dir());
  if (online_key.error) {
    base::log::Error(
        "the control plane's online key could not be read; routine jobs will be refused",
        {{"error", *online_key.error}});
  }
  // A result the control plane could not take (a 503, a dropped connection)
  // is sent again here rather than only at the next start, which on a host
  // that runs for months would hold it back for as long.
  DeliverPending(ctx, *client_, state_.Dir(), DeliveryPass::kAfterHeartbeat);
  maybeRenew(ctx);
  pollAndRun(ctx, trusted.set, online_key.set, loaded.policy);
  // A request for any of the four documents makes the next heartbeat a full report.
  return reply.want_full_report || reply.want_facts || reply.want_policy || reply.want_signers;
}

void Agent::recordReply(const protocol::HeartbeatResponse& reply) {
  if (!reply.server_time.IsZero()) {
    // Positive when the host runs ahead: a host reading 12:00:10 when the reply says 12:00:00
    // gives +10s. A reply without a server time leaves the last offset as it was.
    clock_offset_ = absl::Now() - reply.server_time.instant;
    if (absl::AbsDuration(clock_offset_) > kClockWarning) {
      base::log::Warn(
          "this host's clock is far from the control plane's; privileged intents will refuse",
          {{"offset", wholeSeconds(clock_offset_)}});
    }
  }
  // A zero or negative interval keeps the current one; a positive one is clamped by the protocol's
  // limits before use.
  if (reply.next_heartbeat_seconds > 0) {
    heartbeat_seconds_ = protocol::ClampHeartbeatSeconds(reply.next_heartbeat_seconds);
  }
  // A failed store is only logged, and the cycle goes on with whatever key the state directory
  // already holds.
  if (auto stored = identity::StoreOnlineKey(state_.Dir(), reply.online_key); !stored) {
    base::log::Error("could not cache the control plane's online key; routine jobs may be refused",
                     {{"error", stored.error()}});
  }
}

base::Result<protocol::HeartbeatRequest> Agent::buildHeartbeat(const base::Context& ctx,
                                                               const signing::SignerSet& signers,
                                                               bool full_report,
                                                               const policy::Policy& policy) {
  // The cached platform shares simulations_ with the poll's read jobs, so an upgrade simulation
  // run for the facts can be reused there while its inputs hold.
  const collect::CachedPlatform platform(*platform_, simulations_);
  auto facts = collect::Gather(ctx, platform, collect::collector::All(), policy);
  if (!facts) return base::Failf("agent: gathering facts: %w", facts.error());
  return AssembleHeartbeat({.facts = *facts,
                            .policy = policy,
                            .signers = signers,
                            .full_report = full_report,
                            .clock_offset = clock_offset_,
                            .paused = policy::Paused(),
                            .boot_id = BootID(),
                            .uptime_seconds = UptimeSeconds()});
}

void Agent::maybeRenew(const base::Context& ctx) {
  agent::MaybeRenew(ctx, {.client = *client_, .state_dir = state_.Dir(), .random = random_});
}

void Agent::pollAndRun(const base::Context& ctx, const signing::SignerSet& signers,
                       const signing::SignerSet& online_key, const policy::Policy& policy) {
  // clock_offset_ is passed as of this cycle's reply; simulations_ and in_flight_ go by pointer,
  // so the poll works on the agent's own stores.
  agent::PollAndRun(ctx, PollInputs{.client = *client_,
                                    .state_dir = state_.Dir(),
                                    .host_id = state_.host_id,
                                    .nonces = nonces_,
                                    .platform = *platform_,
                                    .elevate = elevate_.get(),
                                    .clock_offset = clock_offset_,
                                    .signers = signers,
                                    .online_key = online_key,
                                    .policy = policy,
                                    .policy_path = policy_path_,
                                    .simulations = &simulations_,
                                    .in_flight = &in_flight_});
}

}  // namespace morlend::agent
