#include "internal/helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/jsonstring.h"
#include "internal/base/strings.h"
#include "internal/helper/journal.h"
#include "internal/helper/verify.h"
#include "internal/intent/intent.h"
#include "internal/policy/policy.h"
#include "internal/protocol/protocol.h"

namespace morlend::helper {
namespace {

// What each field of the audit line that echoes the peer may take, in
// bytes of its JSON form. With the fixed fields they keep a line well under
// 16 KiB, one journal record (journald splits lines above 48 KiB).
constexpr size_t kAuditJobIdBytes = 256;
constexpr size_t kAuditIntentBytes = 256;
constexpr size_t kAuditParamsBytes = 8192;
constexpr size_t kAuditErrorBytes = 4096;
// The error of a request that did not decode, or of a refused peer.
constexpr size_t kAuditUncheckedErrorBytes = 160;
// What a unit or reboot operation may take: the agent gives up on the call
// after two minutes, and the reply must be out before that.
constexpr absl::Duration kOperationTimeout = absl::Seconds(110);

privsep::Response reply(privsep::ExitCode code, std::string error) {
  privsep::Response r;
  r.exit_code = privsep::Code(code);
  r.error = std::move(error);
  return r;
}

// A reply and how the audit line names its outcome.
struct Handled {
  Handled() = default;
  Handled(privsep::Response r, Outcome o, bool again = false)
      : response(std::move(r)), outcome(o), repeat(again) {}
  privsep::Response response;
  Outcome outcome = Outcome::kFailed;
  bool repeat = false;        // the journal's reply to an earlier asking of the job
  std::string signer_key_id;  // of a job whose signature root checked
};

Outcome outcomeOf(int64_t code) {
  if (code == privsep::ExitCode::kSucceeded) return Outcome::kSucceeded;
  if (code == privsep::ExitCode::kRefusedByPolicy) return Outcome::kRefusedByPolicy;
  if (code == privsep::ExitCode::kUnsupported) return Outcome::kUnsupportedIntent;
  if (code == privsep::ExitCode::kInProgress) return Outcome::kInProgress;
  return Outcome::kFailed;
}

// The peer's credentials as the kernel recorded them at connect time.
std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

// The uid of `account`, looked up afresh; nullopt when there is none.
std::optional<uid_t> uidOf(const std::string& account) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// Reads the request to its end. More than kMaxRequestBytes are read and
// dropped until the end, so the refusal still comes after the whole
// request, as the protocol has it.
base::Result<std::string> readRequest(const base::Context& ctx, int fd, absl::Duration bound) {
  base::CancelScope scope = base::WithTimeout(ctx, bound);
  std::string text;
  bool too_long = false;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (!too_long) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > privsep::kMaxRequestBytes) {
          too_long = true;
          text.clear();
        }
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Failf("helper: reading the request: %w", base::SyscallError("read", errno));
    }
    auto ready = base::WaitFd(scope.context(), fd, POLLIN);
    if (!ready) {
      if (base::Is(ready.error(), base::ErrDeadlineExceeded) && !ctx.Done()) {
        return base::Failf("helper: the request was not complete within %s", bound);
      }
      return base::Failf("helper: reading the request: %w", ready.error());
    }
  }
  if (too_long) {
    return base::Failf("helper: the request exceeds %d bytes",
                       static_cast<int64_t>(privsep::kMaxRequestBytes));
  }
  return text;
}

bool writeReply(int fd, std::string_view text, absl::Duration bound) {
  base::CancelScope scope = base::WithTimeout(base::Context(), bound);
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!base::WaitFd(scope.context(), fd, POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Under the closed policy a refusal's reason alone reads like the owner's
// choice; say that the file is broken and how, so it can be mended.
policy::Decision withPolicyFileFault(policy::Decision decision, const policy::Loaded& loaded,
                                     const Config& config) {
  if (!decision.allowed() && loaded.error && !base::Is(*loaded.error, policy::ErrNoPolicyFile)) {
    decision.reason +=
        base::Sprintf("; the policy file %s is unusable, so the closed policy applies: %v",
                      config.policy_path, *loaded.error);
  }
  return decision;
}

// The host owner's word on `req` as it stands now, with the policy and the
// pause marker read afresh: at the request, with the job time `reference`
// for the age rule, and again before every step that changes packages,
// with base::ZeroTime(): the age is judged once, when the job arrives.
policy::Decision decideNow(const Config& config, const privsep::Request& req,
                           const intent::Params& params, absl::Time reference) {
  const policy::Loaded loaded = policy::LoadFrom(config.policy_path);
  const bool paused = policy::PausedAt(config.paused_path);
  return withPolicyFileFault(
      policy::Decide(req.intent, params, reference, config.now(), paused, loaded.policy), loaded,
      config);
}

// The reboot rule as it stands at `now`, with the policy and pause marker
// read afresh, for a reboot `delay_seconds` after `now` as ScheduleReboot
// schedules it: under the window rule the reboot itself must fall inside
// the window, not only the moment of asking.
policy::Decision rebootRuleNow(const Config& config, absl::Time now, int64_t delay_seconds) {
  if (policy::PausedAt(config.paused_path)) {
    return policy::Decision{policy::DecisionCode::kPaused,
                            base::Sprintf("the host is paused; %s exists", config.paused_path)};
  }
  const policy::Loaded loaded = policy::LoadFrom(config.policy_path);
  const absl::Duration delay = RebootDelay(delay_seconds);
  return withPolicyFileFault(policy::DecideRebootAfter(now, delay, loaded.policy), loaded, config);
}

// Carries out `req`, whose parameters decoded to `params` and which the
// policy allowed.
Handled operate(const base::Context& ctx, const privsep::Request& req, const intent::Params& params,
                const Config& config) {
  const std::string& name = req.intent;
  if (const auto* apply = std::get_if<intent::ApplyParams>(&params)) {
    ApplyJob job;
    job.intent = name;
    job.reboot_if_required = apply->reboot_if_required;
    job.job_id = req.job_id;
    job.paused_path = config.paused_path;
    job.may_apply = [&config, &req, &params] {
      return decideNow(config, req, params, base::ZeroTime());
    };
    job.may_reboot = [&config](absl::Time now, int64_t delay_seconds) {
      return rebootRuleNow(config, now, delay_seconds);
    };
    job.now = config.now;
    // A stop of the service (SIGTERM at a shutdown, or systemctl stop) lets
    // the tool under way finish and starts no further step; the unit's stop
    // timeout bounds what a stop waits for.
    privsep::Response r = ApplyUpdates(ctx, config.apply, job);
    const Outcome outcome = outcomeOf(r.exit_code);
    return {std::move(r), outcome};
  }
  base::CancelScope scope = base::WithTimeout(ctx, kOperationTimeout);
  if (const auto* unit = std::get_if<intent::UnitParams>(&params)) {
    auto done = ControlUnit(scope.context(), name, unit->unit);
    if (!done) return {reply(privsep::ExitCode::kFailed, done.error().Message()), Outcome::kFailed};
    privsep::Response r;
    r.output = std::move(*done);
    return {std::move(r), Outcome::kSucceeded};
  }
  if (const auto* reboot = std::get_if<intent::RebootParams>(&params)) {
    const absl::Time now = config.now();
    const policy::Decision rule = rebootRuleNow(config, now, reboot->delay_seconds);
    if (!rule.allowed())
      return {reply(privsep::ExitCode::kRefusedByPolicy, rule.reason), Outcome::kRefusedByPolicy};
    RebootRequest request;
    request.delay_seconds = reboot->delay_seconds;
    request.message = reboot->message;
    request.now = now;
    request.job_id = req.job_id;
    request.paused_path = config.paused_path;
    auto at = ScheduleReboot(scope.context(), request);
    // A pause that came while logind took the reboot is the owner's
    // refusal, and the reboot is taken back: a refusal, not a failure.
    if (!at && base::Is(at.error(), ErrPausedMeanwhile)) {
      return {reply(privsep::ExitCode::kRefusedByPolicy, at.error().Message()),
              Outcome::kRefusedByPolicy};
    }
    if (!at) return {reply(privsep::ExitCode::kFailed, at.error().Message()), Outcome::kFailed};
    privsep::Response r;
    r.output = base::Sprintf("reboot scheduled for %s", base::Timestamp::UTC(*at).RFC3339Seconds());
    return {std::move(r), Outcome::kSucceeded};
  }
  return {
      reply(privsep::ExitCode::kFailed, base::Sprintf("helper: %s has no operation here", name)),
      Outcome::kFailed};
}

// The final reply to a job whose helper stopped before it could record
// one: nobody can tell how it ended, so it is not carried out again, and
// the reply says what can still be seen.
privsep::Response interruptedReply(const base::Context& ctx, const JobRecord& job,
                                   const Config& config) {
  privsep::Response r = reply(privsep::ExitCode::kFailed, OutcomeUnknownError(job.started_at));
  if (Serves(Service::kApplyUpdates, job.intent)) {
    DpkgAudit audit = AuditDpkg(ctx, config.apply);
    r.error += "; " + audit.summary;
    r.output = std::move(audit.output);
  }
  return r;
}

// Records `h` as the reply of the job `claim` holds, before it is sent;
// without a claim (a request without a job id) there is nothing to record.
Handled recorded(std::optional<JobClaim>& claim, Handled h, const Config& config) {
  if (!claim) return h;
  // The reply is true whether or not it could be recorded, so it is still
  // sent; only a later asking would then learn less.
  if (auto done = claim->Finish(h.response, config.now()); !done) {
    const auto logger = config.audit ? config.audit : base::log::Default();
    const std::vector<base::log::Attr> attrs = {{"job_id", claim->record().job_id},
                                                {"error", done.error()}};
    logger->Log(base::log::Level::kError, "could not record a job's reply in the journal", attrs);
  }
  return h;
}

// The job time the age rule judges and the end of the job's validity:
// for a job root verified, its signed notBefore and notAfter; for routine
// work, the issuedAt the agent states, which only the policy bounds.
struct JobTimes {
  absl::Time reference;
  absl::Time valid_until;
};

// What the journal makes of a request: the answer, when it has one of its
// own or refuses the job, or the claim under which a new job is carried
// out. `admit` runs under the job's lock for a job never seen, before
// anything is recorded.
struct JournalStep {
  std::optional<Handled> answer;
  std::optional<JobClaim> claim;
};

JournalStep journalStep(const base::Context& ctx, const privsep::Request& req, const Config& config,
                        absl::Time valid_until, const std::function<base::Result<void>()>& admit,
                        std::optional<Handled>& admit_answer) {
  const absl::Time now = config.now();
  auto claim = ClaimJob(config.journal, req, now, valid_until, admit);
  if (!claim) {
    return {
        Handled{reply(privsep::ExitCode::kFailed, claim.error().Message() + "; nothing was done"),
                Outcome::kFailed},
        std::nullopt};
  }
  const JobRecord& job = claim->record();
  switch (claim->state()) {
    case JobState::kNew:
      break;
    case JobState::kRefused:
      // `admit` left its answer; nothing was recorded.
      return {std::move(admit_answer), std::nullopt};
    case JobState::kFinished: {
      // A finished record always holds its reply.
      privsep::Response again = job.reply.value_or(privsep::Response{});
      const Outcome outcome = outcomeOf(again.exit_code);
      return {Handled{std::move(again), outcome, true}, std::nullopt};
    }
    case JobState::kRunning:
      return {Handled{reply(privsep::ExitCode::kInProgress,
                            base::Sprintf("helper: job %s is still being carried out (started "
                                          "%s); ask again later",
                                          req.job_id,
                                          job.started_at.IsZero() ? std::string("moments ago")
                                                                  : job.started_at.RFC3339())),
                      Outcome::kInProgress},
              std::nullopt};
    case JobState::kOtherRequest:
      return {Handled{reply(privsep::ExitCode::kFailed,
                            base::Sprintf("helper: job id %s was already used for another "
                                          "request (%s, issued %s); a job id names one request "
                                          "only",
                                          req.job_id, job.intent, job.issued_at.RFC3339())),
                      Outcome::kJobIdReused},
              std::nullopt};
    case JobState::kUnreadable:
      return {Handled{reply(privsep::ExitCode::kFailed,
                            base::Sprintf("helper: the journal's record of job %s cannot be read "
                                          "(%s); its outcome is unknown, and it is not carried "
                                          "out again",
                                          req.job_id, claim->unreadable())),
                      Outcome::kOutcomeUnknown},
              std::nullopt};
    case JobState::kInterrupted: {
      std::optional<JobClaim> held(std::move(*claim));
      Handled h{interruptedReply(ctx, held->record(), config), Outcome::kOutcomeUnknown};
      return {recorded(held, std::move(h), config), std::nullopt};
    }
  }
  return {std::nullopt, std::move(*claim)};
}

// How far ahead of root's clock the issuedAt of routine work may be: the
// agent's own clock rule.
constexpr absl::Duration kIssuedAhead = absl::Seconds(300);

// Holds the apply-updates socket's one lock while an update runs, so that
// a second connection gets an answer (75, ask again later) instead of
// waiting behind the dpkg lock or being dropped.
struct ServiceLock {
  base::UniqueFd fd;
  bool busy = false;
};

base::Result<ServiceLock> lockUpdates(const Config& config) {
  TRY(base::MkdirAll(config.journal.dir, 0700));
  const std::string path = config.journal.dir + "/updates.lock";
  ServiceLock out;
  out.fd = TRY(base::Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(out.fd.get(), F_OFD_SETLK, &l) != 0) {
    if (errno != EAGAIN && errno != EACCES) {
      return base::Fail(base::PathError("lock", path, errno));
    }
    out.busy = true;
  }
  return out;
}

// The checks of server.h, in that order, for a request whose peer and
// framing passed.
Handled handle(const base::Context& ctx, const privsep::Request& req, const Config& config) {
  // 1. The socket serves the intent.
  if (!Serves(config.service, req.intent)) {
    return {reply(privsep::ExitCode::kUnsupported,
                  base::Sprintf("helper: %s does not serve the intent %q", ToString(config.service),
                                req.intent)),
            Outcome::kUnsupportedIntent};
  }
  // 2. A job id that can name a record.
  if (!protocol::ValidJobID(req.job_id)) {
    return {reply(privsep::ExitCode::kFailed,
                  base::Sprintf("helper: job id %q is not an identifier (letters and digits "
                                "only, at most 64 of them); every request needs one",
                                req.job_id)),
            Outcome::kBadRequest};
  }
  // 3. A lookup is answered from the journal alone; it carries no
  //    parameters.
  if (req.lookup) {
    privsep::Response r = LookupJob(config.journal, req.job_id, req.intent);
    return {std::move(r), Outcome::kLookup};
  }
  // 4. The parameters decode with the agent's own catalogue.
  auto decoded = intent::Decode(req.intent, req.params);
  if (!decoded) {
    return {reply(privsep::ExitCode::kFailed, "helper: " + decoded.error().Message()),
            Outcome::kBadRequest};
  }
  // 5. Destructive work: root's own check of the owner's signature, the
  //    host and the request against the job (verify.h).
  const bool destructive = intent::RequiresOfflineSignature(decoded->spec.cls);
  std::optional<VerifiedJob> verified;
  JobTimes times{req.issued_at.instant, config.now()};
  if (destructive) {
    auto v = VerifySignedJob(req, config.verify);
    if (!v) {
      return {reply(privsep::ExitCode::kFailed, v.error().Message()), Outcome::kRefusedUnsigned};
    }
    verified = std::move(*v);
    times = {verified->job.not_before.instant, verified->job.not_after.instant};
  } else if (req.issued_at.IsZero() || req.issued_at.instant > config.now() + kIssuedAhead) {
    // Routine work carries no signature root can check; its job time must
    // at least be one the age rule can judge.
    return {reply(privsep::ExitCode::kFailed,
                  base::Sprintf("helper: issuedAt %s is %s; the age rule cannot judge it",
                                req.issued_at.RFC3339(),
                                req.issued_at.IsZero() ? "the zero time" : "in the future")),
            Outcome::kBadRequest};
  }
  const std::string signer = verified ? verified->signer_key_id : std::string();
  auto with_signer = [&signer](Handled h) {
    h.signer_key_id = signer;
    return h;
  };

  // 6. One update at a time: a second one is told to ask again later.
  std::optional<ServiceLock> updates;
  if (std::holds_alternative<intent::ApplyParams>(decoded->params)) {
    auto lock = lockUpdates(config);
    if (!lock) {
      return with_signer({reply(privsep::ExitCode::kFailed,
                                "helper: " + lock.error().Message() + "; nothing was done"),
                          Outcome::kFailed});
    }
    if (lock->busy) {
      privsep::Response known = LookupJob(config.journal, req.job_id, req.intent);
      if (known.journal == privsep::ToString(privsep::JournalState::kFinished)) {
        known.journal.clear();
        const Outcome outcome = outcomeOf(known.exit_code);
        return with_signer({std::move(known), outcome, true});
      }
      if (known.journal == privsep::ToString(privsep::JournalState::kInProgress)) {
        known.journal.clear();
        return with_signer({std::move(known), Outcome::kInProgress});
      }
      return with_signer({reply(privsep::ExitCode::kInProgress,
                                "helper: another update is being carried out; ask again later"),
                          Outcome::kBusy});
    }
    updates = std::move(*lock);
  }

  // 7. The journal: a job seen before gets the journal's answer, before
  //    its window is looked at (an agent resolving an old job still gets
  //    its recorded reply); a new one is let in only when its window is
  //    open by root's clock and the owner's policy allows it now, with its
  //    age judged here, once.
  std::optional<Handled> refusal;
  auto admit = [&]() -> base::Result<void> {
    if (verified) {
      if (auto open = CheckWindow(verified->job, config.now()); !open) {
        refusal =
            Handled{reply(privsep::ExitCode::kFailed, open.error().Message()), Outcome::kExpired};
        return base::Fail(open.error());
      }
    }
    const policy::Decision decision = decideNow(config, req, decoded->params, times.reference);
    if (!decision.allowed()) {
      refusal = Handled{reply(privsep::ExitCode::kRefusedByPolicy, decision.reason),
                        Outcome::kRefusedByPolicy};
      return base::Fail(decision.reason);
    }
    return {};
  };
  JournalStep step = journalStep(ctx, req, config, times.valid_until, admit, refusal);
  if (step.answer) return with_signer(std::move(*step.answer));

  // 8. The operation, its reply recorded before it goes out.
  return with_signer(recorded(step.claim, operate(ctx, req, decoded->params, config), config));
}

// `text` as the audit line repeats it: whole when its escaped JSON form fits
// in `budget` bytes, else cut at a character so that the cut text and the
// "…" after it do. Measured escaped, since a control character takes six
// bytes in the line and a quote two.
std::string auditField(std::string_view text, size_t budget) {
  std::string one;
  base::AppendJSONString(one, text);
  if (one.size() <= budget) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  size_t used = 2 + kEllipsis.size();  // the quotes and the ellipsis
  size_t end = 0;
  while (end < text.size()) {
    const size_t size = base::DecodeRune(text, end).size;
    one.clear();
    base::AppendJSONString(one, text.substr(end, size));
    if (used + one.size() - 2 > budget) break;
    used += one.size() - 2;
    end += size;
  }
  return base::ToValidUTF8(text.substr(0, end)) + std::string(kEllipsis);
}

// Why the peer may not ask, or nullopt when it may: root, or the account
// looked up afresh (its uid; the group is what lets others connect at all).
std::optional<std::string> peerRefusal(const std::optional<ucred>& peer,
                                       const std::string& account) {
  if (!peer) return "helper: the peer's credentials could not be read";
  if (peer->uid == 0 || peer->uid == uidOf(account)) return std::nullopt;
  return base::Sprintf("helper: uid %d may not use this helper; only root and the %s account may",
                       static_cast<int64_t>(peer->uid), account);
}

// What one audit line reports.
struct AuditLine {
  std::optional<ucred> peer;
  const privsep::Request* request = nullptr;  // null: the peer or the decoding failed
  const Handled* handled = nullptr;
  const privsep::Response* response = nullptr;
  bool replied = false;
  absl::Duration duration;
};

// The one place the audit line is written. A request that did not pass
// the peer check and the decoding costs a line of a few hundred bytes: none
// of it is echoed, and the error is cut short.
void audit(const Config& config, const AuditLine& a) {
  std::vector<base::log::Attr> attrs = {
      {"socket", ToString(config.service)},
      {"peer_uid", a.peer ? static_cast<int64_t>(a.peer->uid) : int64_t{-1}},
      {"peer_pid", a.peer ? static_cast<int64_t>(a.peer->pid) : int64_t{-1}},
  };
  if (a.request != nullptr) {
    attrs.emplace_back("job_id", auditField(a.request->job_id, kAuditJobIdBytes));
    attrs.emplace_back("intent", auditField(a.request->intent, kAuditIntentBytes));
    attrs.emplace_back("params", auditField(a.request->params, kAuditParamsBytes));
    if (a.request->lookup) attrs.emplace_back("lookup", true);
  }
  if (!a.handled->signer_key_id.empty()) {
    attrs.emplace_back("signer_key_id", auditField(a.handled->signer_key_id, kAuditJobIdBytes));
  }
  attrs.emplace_back("outcome", ToString(a.handled->outcome));
  attrs.emplace_back("exit_code", a.response->exit_code);
  if (!a.response->journal.empty()) attrs.emplace_back("journal", a.response->journal);
  if (!a.response->error.empty()) {
    attrs.emplace_back(
        "error", auditField(a.response->error,
                            a.request != nullptr ? kAuditErrorBytes : kAuditUncheckedErrorBytes));
  }
  if (a.handled->repeat) attrs.emplace_back("repeat", true);
  attrs.emplace_back("replied", a.replied);
  attrs.emplace_back("duration", a.duration);
  const auto logger = config.audit ? config.audit : base::log::Default();
  logger->Log(a.response->exit_code == privsep::ExitCode::kSucceeded ? base::log::Level::kInfo
                                                                     : base::log::Level::kWarn,
              "helper request", attrs);
}

}  // namespace

std::string_view ToString(Outcome o) {
  switch (o) {
    case Outcome::kSucceeded:
      return "succeeded";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kRefusedByPolicy:
      return "refused_by_policy";
    case Outcome::kUnsupportedIntent:
      return "unsupported_intent";
    case Outcome::kBadRequest:
      return "bad_request";
    case Outcome::kRefusedPeer:
      return "refused_peer";
    case Outcome::kRefusedUnsigned:
      return "refused_unsigned";
    case Outcome::kExpired:
      return "expired";
    case Outcome::kInProgress:
      return "in_progress";
    case Outcome::kBusy:
      return "busy";
    case Outcome::kJobIdReused:
      return "job_id_reused";
    case Outcome::kOutcomeUnknown:
      return "outcome_unknown";
    case Outcome::kLookup:
      return "lookup";
  }
  return "failed";
}

std::string_view ToString(Service s) {
  switch (s) {
    case Service::kApplyUpdates:
      return "apply-updates";
    case Service::kRestartUnit:
      return "restart-unit";
    case Service::kRebootHost:
      return "reboot-host";
  }
  return "unknown";
}

std::optional<Service> ServiceNamed(std::string_view name) {
  for (Service s : {Service::kApplyUpdates, Service::kRestartUnit, Service::kRebootHost}) {
    if (ToString(s) == name) return s;
  }
  return std::nullopt;
}

std::string_view SocketOf(Service s) {
  switch (s) {
    case Service::kApplyUpdates:
      return privsep::kApplyUpdatesSocket;
    case Service::kRestartUnit:
      return privsep::kRestartUnitSocket;
    case Service::kRebootHost:
      return privsep::kRebootHostSocket;
  }
  return "";
}

bool Serves(Service s, std::string_view intent) {
  // The one route table decides; a socket serves what the agent sends it.
  const std::optional<std::string> socket = privsep::Endpoint(intent);
  return socket.has_value() && *socket == SocketOf(s);
}

Config ForHost(Service s) {
  Config c;
  c.service = s;
  c.apply = ApplyForHost();
  return c;
}

privsep::Response Handle(const base::Context& ctx, const privsep::Request& req,
                         const Config& config) {
  return handle(ctx, req, config).response;
}

Served Serve(const base::Context& ctx, int fd, const Config& config) {
  const absl::Time start = absl::Now();
  Served out;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  // The peer is checked before its request is read: a refused one is
  // answered at once, so that it cannot hold this process (and, where the
  // socket takes one connection at a time, the agent) for the request's
  // time bound.
  const std::optional<ucred> peer = peerOf(fd);
  if (peer) out.peer_uid = peer->uid;
  privsep::Request req;
  Handled h;
  bool decoded_ok = false;  // the peer passed and the request decoded
  if (std::optional<std::string> refusal = peerRefusal(peer, config.account)) {
    h = {reply(privsep::ExitCode::kFailed, std::move(*refusal)), Outcome::kRefusedPeer};
  } else if (auto text = readRequest(ctx, fd, config.request_timeout); !text) {
    h = {reply(privsep::ExitCode::kFailed, text.error().Message()), Outcome::kBadRequest};
  } else if (auto decoded = privsep::DecodeRequest(*text); !decoded) {
    h = {reply(privsep::ExitCode::kFailed, "helper: " + decoded.error().Message()),
         Outcome::kBadRequest};
  } else {
    req = std::move(*decoded);
    decoded_ok = true;
    h = handle(ctx, req, config);
  }
  out.response = std::move(h.response);
  if (out.response.error.size() > kMaxOutputBytes) {
    out.response.error.resize(kMaxOutputBytes);
    out.response.error = base::ToValidUTF8(out.response.error);
  }

  auto encoded = privsep::EncodeResponse(out.response);
  if (!encoded) {
    out.response = reply(privsep::ExitCode::kFailed,
                         "helper: encoding the reply: " + encoded.error().Message());
    encoded = privsep::EncodeResponse(out.response);
  }
  if (encoded) out.replied = writeReply(fd, *encoded, config.reply_timeout);
  // Both directions: a refused peer still sending learns at once that
  // nobody reads it.
  (void)shutdown(fd, SHUT_RDWR);

  audit(config, AuditLine{.peer = peer,
                          .request = decoded_ok ? &req : nullptr,
                          .handled = &h,
                          .response = &out.response,
                          .replied = out.replied,
                          .duration = absl::Now() - start});
  return out;
}

}  // namespace morlend::helper
