// job: queues a signed job for a host, or a replay of an earlier one (its
// authorisation under a new id); with --unsigned, prints the job for a key
// holder to sign instead.
#include <optional>

#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/pki.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/format.h"
#include "internal/canonical/canonical.h"
#include "internal/intent/intent.h"
#include "internal/json/reader.h"
#include "internal/protocol/protocol.h"

namespace morlend::devcp {
namespace {

enum class SignWith { kOffline, kOnline, kNone };

// A host takes a privileged job at most limits.max_job_age_seconds (900 by
// default) after its notBefore; a longer window would only authorise
// longer than any host with the default policy honours it.
constexpr absl::Duration kDefaultWindow = absl::Minutes(15);

struct JobOptions {
  std::string dir;
  std::string host_id;
  std::string intent;
  std::string params;            // JSON text; empty: no parameters
  std::optional<SignWith> sign;  // nullopt: as the intent's class needs
  absl::Duration valid_for = kDefaultWindow;
  std::string not_before;     // RFC 3339; empty: now
  std::string replay;         // a job id
  bool unsigned_out = false;  // print the job for a signer elsewhere, queue nothing
};

base::Result<SignWith> parseSign(std::string_view text) {
  if (text == "offline") return SignWith::kOffline;
  if (text == "online") return SignWith::kOnline;
  if (text == "none") return SignWith::kNone;
  return base::Failf("--sign must be offline, online or none, not %q", text);
}

// What the catalogue's class demands: the trusted signers' key for
// destructive intents, the online key for routine ones, nothing for reads
// and for names the catalogue does not know.
SignWith signingFor(const std::optional<intent::Spec>& spec) {
  if (!spec) return SignWith::kNone;
  if (intent::RequiresOfflineSignature(spec->cls)) return SignWith::kOffline;
  if (intent::RequiresOnlineSignature(spec->cls)) return SignWith::kOnline;
  return SignWith::kNone;
}

// The parameters as the agent will hold them once read: numbers become
// doubles, so that the payload signed here is the one the agent rebuilds.
base::Result<std::optional<protocol::Params>> parseParams(std::string_view text) {
  if (text.empty()) return std::optional<protocol::Params>();
  auto value = json::Parse(text);
  if (!value) return base::Failf("--params is not JSON: %w", value.error());
  if (value->is_null()) return std::optional<protocol::Params>();
  if (!value->is_object()) return base::Fail("--params must be a JSON object");
  protocol::Params params;
  for (const json::Member& m : value->object()) {
    json::Value v = m.value;
    if (auto r = protocol::NumbersToDoubles(v); !r) {
      return base::Failf("--params member %q: %w", m.key, r.error());
    }
    params[m.key] = std::move(v);
  }
  return std::optional<protocol::Params>(std::move(params));
}

// No agent runs a job whose intent is not in the catalogue or whose
// parameters its decoder refuses, so such a job is not queued: the check
// is the agent's own, over the parameters as the agent will encode them.
base::Result<void> checkAgainstCatalogue(const protocol::Job& job) {
  const std::string raw = TRY(json::EncodeCompact(job.params));
  auto decoded = intent::Decode(job.intent, raw);
  if (decoded) return {};
  if (!intent::Lookup(job.intent)) {
    return base::Failf("%w; the catalogue holds %s", decoded.error(),
                       absl::StrJoin(intent::Names(), ", "));
  }
  return std::unexpected(std::move(decoded).error());
}

base::Result<std::string> hexID(size_t bytes) {
  const std::string random = TRY(RandomBytes(bytes));
  return base::Sprintf("%x", random);
}

base::Result<void> signJob(const Store& store, SignWith with, protocol::Job& job,
                           std::string_view host_id) {
  const bool offline = with == SignWith::kOffline;
  auto pem = store.Read(offline ? kOfflineKey : kOnlineKey);
  if (!pem && offline && base::Is(pem.error(), base::ErrNotExist)) {
    return base::Fail(
        "this control plane keeps no offline key: prepare the job with --unsigned, have the key "
        "holder sign it (morlend-sign sign) and queue it with `morlend-devcp queue`");
  }
  auto key = TRY(ParsePrivateKeyPEM(TRY(std::move(pem))));
  auto payload = canonical::Marshal(job.SignedPayload(host_id));
  if (!payload) return base::Failf("the job cannot be signed: %w", payload.error());
  job.signature = absl::Base64Escape(TRY(Sign(key.get(), *payload)));
  job.signer_key_id = offline ? kOfflineKeyID : kOnlineKeyID;
  job.signer_algorithm = offline ? "ed25519" : "ecdsa-p256";
  return {};
}

// A replay: the earlier job's authorisation (intent, parameters, window,
// nonce) under a new id. A host knows a job by its id, so a copy under the
// same id is that job offered again, which it answers with nothing new;
// under a new id it is what a replay is to the host, a job whose nonce was
// spent. The copy is signed again over its new id (for the original's host)
// when this control plane holds the key that signed the original, so that
// the host's nonce check refuses it rather than its signature check; without
// that key the original signature goes along, and the signature is refused.
base::Result<std::string> queueReplay(const Store& store, const JobOptions& opt) {
  const FoundJob found = TRY(store.FindJob(opt.replay));
  const std::string host = opt.host_id.empty() ? found.host_id : opt.host_id;
  TRY(store.LoadHost(host));
  protocol::Job job = TRY(protocol::DecodeMessageText<protocol::Job>(found.text));
  job.id = TRY(hexID(12));
  if (!job.signature.empty() &&
      (job.signer_key_id == kOnlineKeyID || job.signer_key_id == kOfflineKeyID)) {
    const SignWith with =
        job.signer_key_id == kOnlineKeyID ? SignWith::kOnline : SignWith::kOffline;
    protocol::Job resigned = job;
    auto signed_again = signJob(store, with, resigned, found.host_id);
    if (signed_again) {
      job = std::move(resigned);
    } else if (with == SignWith::kOnline) {
      return std::unexpected(std::move(signed_again).error());
    }
  }
  TRY(store.Queue(host, job.id, TRY(json::EncodeCompact(job))));
  return job.id;
}

// The queued job's id; with --unsigned, the job's text instead.
base::Result<std::string> queueJob(const JobOptions& opt) {
  const Store store = TRY(Store::Open(opt.dir));
  if (!opt.replay.empty()) return queueReplay(store, opt);
  TRY(store.LoadHost(opt.host_id));
  if (opt.valid_for <= absl::ZeroDuration()) return base::Fail("--valid-for must be positive");

  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  const std::optional<intent::Spec> spec = intent::Lookup(opt.intent);
  protocol::Job job;
  job.id = TRY(hexID(12));
  job.intent = opt.intent;
  job.params = TRY(parseParams(opt.params));
  TRY(checkAgainstCatalogue(job));
  if (spec) job.job_class = std::string(intent::ToString(spec->cls));
  job.issued_at = base::Timestamp::UTC(now);
  if (opt.not_before.empty()) {
    job.not_before = base::Timestamp::UTC(now);
  } else {
    auto t = base::ParseRFC3339(opt.not_before);
    if (!t)
      return base::Failf("--not-before %q is not an RFC 3339 time: %w", opt.not_before, t.error());
    job.not_before = *t;
  }
  job.not_after =
      base::Timestamp{job.not_before.instant + opt.valid_for, job.not_before.offset_seconds};
  job.nonce = TRY(hexID(16));
  const SignWith with = opt.unsigned_out ? SignWith::kNone : opt.sign.value_or(signingFor(spec));
  if (with != SignWith::kNone) TRY(signJob(store, with, job, opt.host_id));

  const std::string text = TRY(json::EncodeCompact(job));
  if (opt.unsigned_out) return text;
  TRY(store.Queue(opt.host_id, job.id, text));
  return job.id;
}

}  // namespace

int JobCommand(Args args) {
  base::flags::FlagSet fs("job");
  JobOptions opt;
  const std::string* host = fs.String("host", "", "the host the job is for");
  const std::string* intent_name = fs.String("intent", "", "the intent to run");
  const std::string* params = fs.String("params", "", "the parameters, a JSON object");
  const std::string* sign =
      fs.String("sign", "", "offline, online or none; empty signs as the intent's class needs");
  const absl::Duration* valid_for =
      fs.Duration("valid-for", kDefaultWindow, "how long after its start the job stays valid");
  const std::string* not_before =
      fs.String("not-before", "", "start of the validity window, RFC 3339; empty is now");
  const std::string* replay =
      fs.String("replay", "", "queue this earlier job's authorisation (its nonce) under a new id");
  const bool* unsigned_out =
      fs.Bool("unsigned", false, "print the job unsigned, for signing elsewhere; queue nothing");
  if (auto status = ParseWithDir(fs, args, opt.dir)) return *status;

  opt.host_id = *host;
  opt.replay = *replay;
  if (opt.replay.empty() && (host->empty() || intent_name->empty())) {
    WriteAll(2, "morlend-devcp job: --host and --intent are required (or --replay JOB_ID)\n\n" +
                    UsageText());
    return 2;
  }
  if (!opt.replay.empty() &&
      (!intent_name->empty() || !params->empty() || !sign->empty() || !not_before->empty())) {
    WriteAll(2, "morlend-devcp job: --replay copies a job as it was; it takes only --host\n\n" +
                    UsageText());
    return 2;
  }
  if (*unsigned_out && (!opt.replay.empty() || !sign->empty())) {
    WriteAll(2,
             "morlend-devcp job: --unsigned takes neither --replay nor --sign\n\n" + UsageText());
    return 2;
  }
  opt.unsigned_out = *unsigned_out;
  opt.intent = *intent_name;
  opt.params = *params;
  opt.valid_for = *valid_for;
  opt.not_before = *not_before;
  if (!sign->empty()) {
    auto with = parseSign(*sign);
    if (!with) {
      WriteAll(2, "morlend-devcp job: " + with.error().Message() + "\n\n" + UsageText());
      return 2;
    }
    opt.sign = *with;
  }
  auto id = queueJob(opt);
  if (!id) return ReportFailure(id.error());
  WriteAll(1, *id + "\n");
  return 0;
}

}  // namespace morlend::devcp
