#include "internal/helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/format.h"
#include "internal/helper/journal.h"
#include "internal/intent/intent.h"
#include "internal/policy/policy.h"

namespace morlend::helper {
namespace {

// The longest parameter text an audit line repeats.
constexpr size_t kAuditParamsBytes = 8192;
// What a unit or reboot operation may take: the agent gives up on the call
// after two minutes, and the reply must be out before that.
constexpr absl::Duration kOperationTimeout = absl::Seconds(110);

privsep::Response reply(int64_t code, std::string error) {
  privsep::Response r;
  r.exit_code = code;
  r.error = std::move(error);
  return r;
}

// A reply and how the audit line names its outcome.
struct Handled {
  privsep::Response response;
  std::string_view outcome;
  bool repeat = false;  // the journal's reply to an earlier asking of the job
};

std::string_view outcomeOf(int64_t code) {
  switch (code) {
    case kExitSucceeded:
      return "succeeded";
    case kExitRefusedByPolicy:
      return "refused_by_policy";
    case kExitUnsupported:
      return "unsupported_intent";
    default:
      return "failed";
  }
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

// The reboot rule as it stands now, with the policy and pause marker read
// afresh: for the reboot that follows an upgrade.
policy::Decision rebootRuleNow(const Config& config) {
  if (policy::PausedAt(config.paused_path)) {
    return policy::Decision{policy::DecisionCode::kPaused,
                            base::Sprintf("the host is paused; %s exists", config.paused_path)};
  }
  const policy::Loaded loaded = policy::LoadFrom(config.policy_path);
  return policy::DecideReboot(config.now(), loaded.policy);
}

Handled operate(const base::Context& ctx, const intent::Params& params, const std::string& name,
                const Config& config) {
  if (const auto* apply = std::get_if<intent::ApplyParams>(&params)) {
    ApplyJob job;
    job.intent = name;
    job.reboot_if_required = apply->reboot_if_required;
    job.may_reboot = [&config] { return rebootRuleNow(config); };
    job.now = config.now;
    // A stop of the service (SIGTERM at a shutdown, or systemctl stop) does
    // not cut the upgrade short: killing apt-get or dpkg half-way leaves
    // packages unpacked but not configured. Every step has its own time
    // limit, and the unit's stop timeout bounds what a stop waits for.
    privsep::Response r = ApplyUpdates(base::Context(), config.apply, job);
    const std::string_view outcome = outcomeOf(r.exit_code);
    return {std::move(r), outcome};
  }
  base::CancelScope scope = base::WithTimeout(ctx, kOperationTimeout);
  if (const auto* unit = std::get_if<intent::UnitParams>(&params)) {
    auto done = ControlUnit(scope.context(), name, unit->unit);
    if (!done) return {reply(kExitFailed, done.error().Message()), "failed"};
    privsep::Response r;
    r.output = std::move(*done);
    return {std::move(r), "succeeded"};
  }
  if (const auto* reboot = std::get_if<intent::RebootParams>(&params)) {
    auto at = ScheduleReboot(scope.context(), reboot->delay_seconds, reboot->message, config.now());
    if (!at) return {reply(kExitFailed, at.error().Message()), "failed"};
    privsep::Response r;
    r.output = base::Sprintf("reboot scheduled for %s", base::Timestamp::UTC(*at).RFC3339Seconds());
    return {std::move(r), "succeeded"};
  }
  return {reply(kExitFailed, base::Sprintf("helper: %s has no operation here", name)), "failed"};
}

// The policy re-check and the operation, for a request that decoded.
Handled decideAndOperate(const base::Context& ctx, const privsep::Request& req,
                         const intent::Params& params, const Config& config) {
  // The agent asked its policy already; this is the host owner's policy
  // asked again by the side that acts, so an agent account that is not
  // what it should be still gets no more than the policy allows.
  const policy::Loaded loaded = policy::LoadFrom(config.policy_path);
  const bool paused = policy::PausedAt(config.paused_path);
  const policy::Decision decision = policy::Decide(req.intent, params, req.issued_at.instant,
                                                   config.now(), paused, loaded.policy);
  if (!decision.allowed()) {
    return {reply(kExitRefusedByPolicy, decision.reason), "refused_by_policy"};
  }
  return operate(ctx, params, req.intent, config);
}

// The final reply to a job whose helper stopped before it could record
// one: nobody can tell how it ended, so it is not carried out again, and
// the reply says what can still be seen.
privsep::Response interruptedReply(const base::Context& ctx, const JobRecord& job,
                                   const Config& config) {
  privsep::Response r = reply(
      kExitFailed, base::Sprintf("helper: the helper stopped while carrying out this job (started "
                                 "%s); its outcome is unknown",
                                 job.started_at.RFC3339()));
  if (Serves(Service::kApplyUpdates, job.intent)) {
    DpkgAudit audit = AuditDpkg(ctx, config.apply);
    r.error += "; " + audit.summary;
    r.output = std::move(audit.output);
  }
  return r;
}

// A request with a job id, through the journal: a job is carried out at
// most once, and asking again brings its recorded reply.
Handled journalled(const base::Context& ctx, const privsep::Request& req,
                   const intent::Params& params, const Config& config) {
  auto claim = ClaimJob(config.journal, req, config.now());
  if (!claim) return {reply(kExitFailed, claim.error().Message() + "; nothing was done"), "failed"};
  const JobRecord& job = claim->record();
  Handled h;
  switch (claim->state()) {
    case JobState::kFinished: {
      // A finished record always holds its reply.
      privsep::Response recorded = job.reply.value_or(privsep::Response{});
      const std::string_view outcome = outcomeOf(recorded.exit_code);
      return {std::move(recorded), outcome, true};
    }
    case JobState::kRunning:
      return {reply(privsep::kExitInProgress,
                    base::Sprintf("helper: job %s is still being carried out (started %s); ask "
                                  "again later",
                                  req.job_id,
                                  job.started_at.IsZero() ? std::string("moments ago")
                                                          : job.started_at.RFC3339())),
              "in_progress"};
    case JobState::kOtherRequest:
      return {reply(kExitFailed,
                    base::Sprintf("helper: job id %s was already used for another request (%s, "
                                  "issued %s); a job id names one request only",
                                  req.job_id, job.intent, job.issued_at.RFC3339())),
              "job_id_reused"};
    case JobState::kUnreadable:
      return {reply(kExitFailed,
                    base::Sprintf("helper: the journal's record of job %s cannot be read (%s); its "
                                  "outcome is unknown, and it is not carried out again",
                                  req.job_id, claim->unreadable())),
              "outcome_unknown"};
    case JobState::kInterrupted:
      h = {interruptedReply(ctx, job, config), "outcome_unknown"};
      break;
    case JobState::kNew:
      h = decideAndOperate(ctx, req, params, config);
      break;
  }
  // The reply is true whether or not it could be recorded, so it is still
  // sent; only a later asking would then learn less.
  if (auto recorded = claim->Finish(h.response, config.now()); !recorded) {
    const auto logger = config.audit ? config.audit : base::log::Default();
    const std::vector<base::log::Attr> attrs = {{"job_id", req.job_id},
                                                {"error", recorded.error()}};
    logger->Log(base::log::Level::kError, "could not record a job's reply in the journal", attrs);
  }
  return h;
}

Handled handle(const base::Context& ctx, const privsep::Request& req, const Config& config) {
  if (!Serves(config.service, req.intent)) {
    return {reply(kExitUnsupported, base::Sprintf("helper: %s does not serve the intent %q",
                                                  ToString(config.service), req.intent)),
            "unsupported_intent"};
  }
  auto decoded = intent::Decode(req.intent, req.params);
  if (!decoded) return {reply(kExitFailed, "helper: " + decoded.error().Message()), "bad_request"};
  if (req.job_id.empty()) return decideAndOperate(ctx, req, decoded->params, config);
  return journalled(ctx, req, decoded->params, config);
}

std::string auditParams(const std::string& params) {
  if (params.size() <= kAuditParamsBytes) return params;
  return base::ToValidUTF8(std::string_view(params).substr(0, kAuditParamsBytes)) + "…";
}

}  // namespace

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

bool Serves(Service s, std::string_view intent) {
  switch (s) {
    case Service::kApplyUpdates:
      return intent == "packages.applySecurity" || intent == "packages.applyAll";
    case Service::kRestartUnit:
      return intent == "service.start" || intent == "service.stop" || intent == "service.restart";
    case Service::kRebootHost:
      return intent == "host.reboot";
  }
  return false;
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

  const std::optional<ucred> peer = peerOf(fd);
  if (peer) out.peer_uid = peer->uid;
  auto text = readRequest(ctx, fd, config.request_timeout);

  privsep::Request req;
  // A refused peer's request is still named in the audit line, though
  // nothing else is done with it.
  std::optional<base::Error> bad_request;
  if (text) {
    auto decoded = privsep::DecodeRequest(*text);
    if (decoded) {
      req = std::move(*decoded);
    } else {
      bad_request = decoded.error();
    }
  }
  Handled h;
  if (!peer) {
    h = {reply(kExitFailed, "helper: the peer's credentials could not be read"), "refused_peer"};
  } else if (peer->uid != 0 && peer->uid != uidOf(config.account)) {
    h = {reply(kExitFailed, base::Sprintf("helper: uid %d may not use this helper; only root and "
                                          "the %s account may",
                                          static_cast<int64_t>(peer->uid), config.account)),
         "refused_peer"};
  } else if (!text) {
    h = {reply(kExitFailed, text.error().Message()), "bad_request"};
  } else if (bad_request) {
    h = {reply(kExitFailed, "helper: " + bad_request->Message()), "bad_request"};
  } else {
    h = handle(ctx, req, config);
  }
  out.response = std::move(h.response);
  if (out.response.error.size() > kMaxOutputBytes) {
    out.response.error.resize(kMaxOutputBytes);
    out.response.error = base::ToValidUTF8(out.response.error);
  }

  auto encoded = privsep::EncodeResponse(out.response);
  if (!encoded) {
    out.response = reply(kExitFailed, "helper: encoding the reply: " + encoded.error().Message());
    encoded = privsep::EncodeResponse(out.response);
  }
  if (encoded) out.replied = writeReply(fd, *encoded, config.reply_timeout);
  (void)shutdown(fd, SHUT_WR);

  std::vector<base::log::Attr> attrs = {
      {"socket", ToString(config.service)},
      {"peer_uid", peer ? static_cast<int64_t>(peer->uid) : int64_t{-1}},
      {"peer_pid", peer ? static_cast<int64_t>(peer->pid) : int64_t{-1}},
      {"job_id", req.job_id},
      {"intent", req.intent},
      {"params", auditParams(req.params)},
      {"outcome", h.outcome},
      {"exit_code", out.response.exit_code},
  };
  if (!out.response.error.empty()) attrs.emplace_back("error", out.response.error);
  if (h.repeat) attrs.emplace_back("repeat", true);
  attrs.emplace_back("replied", out.replied);
  attrs.emplace_back("duration", absl::Now() - start);
  const auto logger = config.audit ? config.audit : base::log::Default();
  logger->Log(
      out.response.exit_code == kExitSucceeded ? base::log::Level::kInfo : base::log::Level::kWarn,
      "helper request", attrs);
  return out;
}

}  // namespace morlend::helper
