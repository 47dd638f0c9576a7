// One round of job handling per heartbeat cycle: poll, run each job,
// spool, report.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/agent/transport/client.h"
#include "internal/base/context.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"
#include "internal/collect/simcache.h"
#include "internal/policy/policy.h"
#include "internal/privsep/privsep.h"
#include "internal/signing/signers.h"

namespace morlend::agent {

// What a round of job handling takes from the agent and from the cycle.
// The references must outlive the call.
struct PollInputs {
  transport::Client& client;
  std::string state_dir;  // the enrolment state directory; holds the spool
  std::string host_id;    // from the enrolment state
  jobs::NonceStore& nonces;
  const collect::Platform& platform;
  privsep::Invoker* elevate = nullptr;  // null: this agent has no route to the helpers
  absl::Duration clock_offset;          // local clock minus the control plane's
  signing::SignerSet signers;           // the trusted signers read in this cycle
  signing::SignerSet online_key;        // the cached online key
  policy::Policy policy;                // the local policy read in this cycle
  // The policy file, read again before each job so that an edit made while
  // the poll was held counts for the jobs it brings; empty: `policy` serves
  // every job.
  std::string policy_path = {};
  // The cycle's upgrade simulation, which read jobs reuse while its inputs
  // stay as they were; null: every read job asks the platform afresh.
  collect::SimulationCache* simulations = nullptr;
  // Where privileged jobs are recorded in flight; null: they are not.
  const jobs::InFlightStore* in_flight = nullptr;
};

// Long-polls for jobs (a 40-second deadline for the poll, wait=25) and, for
// each job in the order received while `ctx` lives: runs it, logs "job
// finished", spools the result, reports it, and removes the spool file once
// the control plane took it or refused it permanently. Failures end in log
// lines only; a result that could not be reported stays spooled for the
// next delivery pass.
//
// While the spool is full (jobs::kMaxSpoolFiles, jobs::kMaxSpoolBytes) nothing is
// polled, and a poll's remaining jobs are left once it fills. A job whose
// id cannot name a result is logged and never run: nothing could be
// spooled or reported for it. A job whose id already has a held result is
// not run again (its nonce is spent, so a second run could only replace
// the real outcome with a replay refusal): the held result is reported
// instead. A job whose nonce the replay store holds as spent by that same
// job id was carried out and its result settled (delivered, or refused for
// good): it is logged ("a job already carried out was offered again; its
// result was delivered") and left alone, with no result, so nothing can
// contradict the one the control plane took. Another job reusing that nonce
// is refused as a replay.
//
// Before polling, the jobs left in flight are resolved (jobs::ResolveInFlight),
// their results reported like fresh ones. A job offered again while it is
// in flight is answered by its resolution, never run a second time. A job
// that stays in flight (a stop or the time limit cut its helper call, or
// the helper is still at it) has no result yet: nothing is spooled or
// reported for it. The in-flight record of a job goes once its result is
// spooled (or, when spooling failed, reported).
void PollAndRun(const base::Context& ctx, const PollInputs& in);

}  // namespace morlend::agent
