#include "internal/agent/jobs/resolve.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/agent/jobs/accept.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/spool.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/intent/intent.h"
#include "internal/intent/params.h"

namespace morlend::agent::jobs {

namespace {

base::StateFs& fsOf(const ResolveInputs& in) {
  return in.fs != nullptr ? *in.fs : in.in_flight.Fs();
}

// The spooled result of `job_id`, if its file exists and reads.
std::optional<protocol::ResultRequest> spooled(const ResolveInputs& in, std::string_view job_id) {
  auto path = SpoolPath(in.state_dir, job_id);
  auto name = JobFileName(job_id);
  struct stat st {};
  if (!path || !name || ::lstat(path->c_str(), &st) != 0) return std::nullopt;
  return LoadPending(in.state_dir, *name, fsOf(in));
}

bool isPreRecord(const protocol::ResultRequest& r, std::string_view intent_name) {
  return r.status == ToString(Status::kSucceeded) && r.output == PreRecordedOutput(intent_name);
}

// Removes a record; a removal that fails is logged the same way whichever
// way the job ended (the record is then resolved again, and finds its
// result spooled).
void dropRecord(const ResolveInputs& in, std::string_view job_id) {
  if (auto removed = in.in_flight.Remove(job_id); !removed) {
    base::log::Warn("could not remove an in-flight record",
                    {{"job", std::string(job_id)}, {"error", removed.error()}});
  }
}

// Removes the record of a job whose result is spooled, then hands the
// result on.
Resolved settle(const ResolveInputs& in, Resolution how, protocol::ResultRequest result) {
  dropRecord(in, result.job_id);
  if (in.deliver) in.deliver(result);
  return {how, std::move(result)};
}

// Spools `result`, then settles it; a result that cannot be spooled keeps
// the record, which is resolved again later.
Resolved finish(const ResolveInputs& in, Resolution how, std::string_view intent_name,
                std::string_view signer, protocol::ResultRequest result) {
  if (auto written = SpoolResult(in.state_dir, result, fsOf(in)); !written) {
    base::log::Error("could not spool the result of a job in flight; it is resolved again later",
                     {{"job", result.job_id}, {"error", written.error()}});
    return {Resolution::kSpoolFailed, std::move(result)};
  }
  // The same record of who authorised the job, and why it did not
  // succeed, as a job finished at once leaves; the signer is the key the
  // job names, which acceptance made sure is the one that verified it.
  std::vector<base::log::Attr> attrs = {{"job", result.job_id},
                                        {"intent", std::string(intent_name)},
                                        {"status", result.status},
                                        {"resolved", true},
                                        {"resolution", ToString(how)}};
  if (!signer.empty()) attrs.emplace_back("signer", ClipEcho(signer));
  if (result.status != ToString(Status::kSucceeded) && !result.error.empty()) {
    attrs.emplace_back("error", result.error);
  }
  base::log::Default()->Log(base::log::Level::kInfo, "job finished", attrs);
  return settle(in, how, std::move(result));
}

// What asking a helper gave: its reply, or nothing that says anything of
// the job (the reason in `why`).
struct Answer {
  std::optional<privsep::Response> reply;
  privsep::JournalState journal = privsep::JournalState::kNone;
  std::string why;

  static Answer Of(privsep::Response reply, privsep::JournalState journal) {
    Answer a;
    a.reply = std::move(reply);
    a.journal = journal;
    return a;
  }
  static Answer None(std::string why,
                     privsep::JournalState journal = privsep::JournalState::kNone) {
    Answer a;
    a.journal = journal;
    a.why = std::move(why);
    return a;
  }
};

Answer ask(const base::Context& ctx, const ResolveInputs& in, const privsep::Request& req) {
  if (in.invoker == nullptr) return Answer::None("this agent has no route to the root helpers");
  const base::CancelScope limit(ctx, privsep::InvokeFor(req.intent));
  auto reply = in.invoker->Invoke(limit.context(), req);
  if (!reply) return Answer::None(reply.error().Message());
  if (!req.lookup) {
    if (reply->exit_code == privsep::ExitCode::kInProgress) {
      return Answer::None("in progress", privsep::JournalState::kInProgress);
    }
    return Answer::Of(std::move(*reply), privsep::JournalState::kNone);
  }
  // A helper of the previous protocol refuses the lookup's member; its
  // reply carries no journal state and says nothing of the job.
  const std::optional<privsep::JournalState> state = privsep::ParseJournalState(reply->journal);
  if (!state || *state == privsep::JournalState::kNone) {
    return Answer::None("the helper does not answer lookups: " + reply->error);
  }
  if (*state == privsep::JournalState::kInProgress) return Answer::None("in progress", *state);
  return Answer::Of(std::move(*reply), *state);
}

// The latest moment the reboot of a pre-recorded job taken at `taken`
// could have been scheduled for: the helper may schedule it at any moment
// of its call, which InvokeFor bounds, and a reboot job asks for a delay
// of its own. An update's follow-up reboot waits a minute, inside the
// grace.
absl::Time latestReboot(const privsep::Request& req, absl::Time taken) {
  absl::Duration delay;
  if (auto decoded = intent::Decode(req.intent, req.params)) {
    if (const auto* reboot = std::get_if<intent::RebootParams>(&decoded->params)) {
      delay = absl::Seconds(reboot->delay_seconds);
    }
  }
  return taken + privsep::InvokeFor(req.intent) + delay;
}

// The result built from a helper's reply, with the job's own start.
protocol::ResultRequest fromReply(const InFlightRecord& record, absl::Time now,
                                  privsep::Response reply) {
  protocol::ResultRequest result;
  result.job_id = record.job_id;
  result.started_at = record.taken_at;
  result.finished_at = base::Timestamp::UTC(now);
  CompleteFromReply(result, std::move(reply));
  return result;
}

// A failure the agent states itself: no helper reply stands behind it, so
// it carries no exit code (0 on the wire).
protocol::ResultRequest failure(const InFlightRecord& record, absl::Time now, std::string why) {
  protocol::ResultRequest result;
  result.job_id = record.job_id;
  result.started_at = record.taken_at;
  result.finished_at = base::Timestamp::UTC(now);
  result.status = ToString(Status::kFailed);
  result.error = std::move(why);
  return result;
}

std::string unaskedSince(const InFlightRecord& record) {
  return base::Sprintf("its helper could not be asked since %s; the outcome is unknown",
                       record.taken_at.RFC3339Seconds());
}

}  // namespace

std::string_view ToString(Resolution r) {
  switch (r) {
    case Resolution::kSpooledAlready:
      return "spooled_already";
    case Resolution::kHelperReplied:
      return "helper_replied";
    case Resolution::kFromJournal:
      return "from_journal";
    case Resolution::kOutcomeUnknown:
      return "outcome_unknown";
    case Resolution::kRebootDidNotHappen:
      return "reboot_did_not_happen";
    case Resolution::kGivenUp:
      return "given_up";
    case Resolution::kRerun:
      return "rerun";
    case Resolution::kRecordUnreadable:
      return "record_unreadable";
    case Resolution::kUnreachable:
      return "unreachable";
    case Resolution::kInProgress:
      return "in_progress";
    case Resolution::kRebootDue:
      return "reboot_due";
    case Resolution::kAwaitingAcceptance:
      return "awaiting_acceptance";
    case Resolution::kSpoolFailed:
      return "spool_failed";
  }
  return "unknown";
}

bool LeftInFlight(Resolution r) {
  switch (r) {
    case Resolution::kUnreachable:
    case Resolution::kInProgress:
    case Resolution::kRebootDue:
    case Resolution::kAwaitingAcceptance:
    case Resolution::kSpoolFailed:
      return true;
    default:
      return false;
  }
}

Resolved ResolveInFlightJob(const base::Context& ctx, const ResolveInputs& in,
                            std::string_view job_id) {
  auto loaded = in.in_flight.Load(job_id);
  base::Result<protocol::Job> job = base::Fail("not read");
  base::Result<privsep::Request> decoded_req = base::Fail("not read");
  if (loaded) {
    job = RecordedJob(*loaded);
    if (!loaded->request.empty()) decoded_req = privsep::DecodeRequest(loaded->request);
  }
  const std::optional<intent::Spec> spec =
      decoded_req ? intent::Lookup(decoded_req->intent) : std::nullopt;
  if (!loaded || !job || !decoded_req || !spec) {
    // Only this agent writes the records, each atomically, so this is a
    // file changed by hand; kept, it would hold the job's result back for
    // ever.
    const base::Error why = !loaded        ? loaded.error()
                            : !job         ? job.error()
                            : !decoded_req ? decoded_req.error()
                                           : base::Errorf(
                                                 "agent: the record names intent %q, "
                                                 "which is not in the catalogue",
                                                 decoded_req->intent);
    base::log::Error("an in-flight record is unreadable and will be discarded",
                     {{"job", std::string(job_id)}, {"error", why}});
    dropRecord(in, job_id);
    return {Resolution::kRecordUnreadable, std::nullopt};
  }
  const InFlightRecord& record = *loaded;
  const privsep::Request& req = *decoded_req;
  const absl::Time now = in.now();
  const std::optional<protocol::ResultRequest> held = spooled(in, job_id);
  const bool pre_recorded = held && isPreRecord(*held, spec->name);

  if (held && !pre_recorded) {
    // Killed after spooling the result, before removing the record.
    return settle(in, Resolution::kSpooledAlready, *held);
  }
  if (!record.accepted) {
    // No helper has heard of the job: the agent's acceptance was cut short
    // and is finished first, its policy decision included.
    if (!in.rerun) return {Resolution::kAwaitingAcceptance, std::nullopt};
    in.rerun(*job);
    return {Resolution::kRerun, std::nullopt};
  }

  const bool this_boot = !record.boot_id.empty() && record.boot_id == in.in_flight.BootID();
  const bool look_up = !this_boot || pre_recorded;
  privsep::Request asked = req;
  if (look_up) {
    asked = privsep::Request{};
    asked.job_id = req.job_id;
    asked.intent = req.intent;
    asked.lookup = true;
  }
  Answer answer = ask(ctx, in, asked);

  if (answer.reply) {
    privsep::Response& reply = *answer.reply;
    switch (answer.journal) {
      case privsep::JournalState::kOutcomeUnknown:
        return finish(in, Resolution::kOutcomeUnknown, spec->name, job->signer_key_id,
                      failure(record, now,
                              reply.error.empty()
                                  ? "the helper stopped while carrying out this job; its outcome "
                                    "is unknown"
                                  : reply.error));
      case privsep::JournalState::kNeverSeen:
        return finish(in, Resolution::kOutcomeUnknown, spec->name, job->signer_key_id,
                      failure(record, now,
                              this_boot ? "the helper has no record of this job, so it was not "
                                          "carried out (the request never reached the helper, or "
                                          "the helper refused it before recording it)"
                                        : "the helper has no record of this job, so it was not "
                                          "carried out before the host restarted"));
      default:
        break;
    }
    const Resolution how = answer.journal == privsep::JournalState::kFinished
                               ? Resolution::kFromJournal
                               : Resolution::kHelperReplied;
    protocol::ResultRequest result = fromReply(record, now, std::move(reply));
    const bool succeeded = result.status == ToString(Status::kSucceeded);
    if (pre_recorded && succeeded && !this_boot) {
      // The host did go down after the helper did its part: the pre-record
      // stands as it was written.
      base::log::Info(
          "the host restarted during an operation that may not return; its "
          "helper confirms it, and the pre-recorded result stands",
          {{"job", record.job_id}, {"intent", spec->name}});
      return settle(in, Resolution::kFromJournal, *held);
    }
    if (pre_recorded && succeeded) {
      if (const std::optional<absl::Time> due = ScheduledReboot(result.output)) {
        if (now < *due + kRebootGrace) {
          base::log::Info("a job's reboot is scheduled; its result waits for the reboot",
                          {{"job", record.job_id}, {"due", base::Timestamp::UTC(*due)}});
          return {Resolution::kRebootDue, std::nullopt};
        }
        result.status = ToString(Status::kFailed);
        result.error = base::Sprintf("the reboot scheduled for %s did not happen",
                                     base::Timestamp::UTC(*due).RFC3339Seconds());
        return finish(in, Resolution::kRebootDidNotHappen, spec->name, job->signer_key_id,
                      std::move(result));
      }
    }
    return finish(in, how, spec->name, job->signer_key_id, std::move(result));
  }

  // Nothing said how the job ended.
  const bool in_progress = answer.journal == privsep::JournalState::kInProgress;
  // A helper still at work (an upgrade may outlast the agent's time limit
  // for its call) may yet schedule the reboot; kMaxUnanswered bounds that.
  if (pre_recorded && this_boot && !in_progress) {
    const absl::Time latest = latestReboot(req, record.taken_at.instant);
    if (now >= latest + kRebootGrace) {
      return finish(in, Resolution::kRebootDidNotHappen, spec->name, job->signer_key_id,
                    failure(record, now,
                            base::Sprintf("the reboot this job asked for was due by %s at the "
                                          "latest and did not happen",
                                          base::Timestamp::UTC(latest).RFC3339Seconds())));
    }
  }
  if (now >= record.taken_at.instant + kMaxUnanswered) {
    if (pre_recorded && !this_boot) {
      // No helper can say what happened; the host did go down, which is
      // what the pre-record claims.
      base::log::Info(
          "the host restarted during an operation that may not return and no helper could be "
          "asked since; its pre-recorded result stands",
          {{"job", record.job_id}, {"intent", spec->name}});
      return settle(in, Resolution::kGivenUp, *held);
    }
    return finish(in, Resolution::kGivenUp, spec->name, job->signer_key_id,
                  failure(record, now, unaskedSince(record)));
  }
  if (in_progress) {
    base::log::Info("the helper is still carrying out a job in flight; it is asked again later",
                    {{"job", record.job_id}});
    return {Resolution::kInProgress, std::nullopt};
  }
  base::log::Warn("could not ask the helper about a job in flight; it is asked again later",
                  {{"job", record.job_id}, {"error", answer.why}});
  return {Resolution::kUnreachable, std::nullopt};
}

std::vector<Resolved> ResolveInFlight(const base::Context& ctx, const ResolveInputs& in) {
  std::vector<Resolved> out;
  auto ids = in.in_flight.IDs();
  if (!ids) {
    base::log::Error("could not read the jobs in flight", {{"error", ids.error()}});
    return out;
  }
  if (ids->empty()) return out;
  base::log::Info("resolving jobs left in flight", {{"count", static_cast<int64_t>(ids->size())}});
  for (const std::string& id : *ids) {
    if (ctx.Done()) break;
    out.push_back(ResolveInFlightJob(ctx, in, id));
  }
  return out;
}

}  // namespace morlend::agent::jobs
