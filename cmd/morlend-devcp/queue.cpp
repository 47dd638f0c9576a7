// queue: a job prepared here with `job --unsigned` and signed elsewhere (by
// the key holder, with morlend-sign), checked as the host will check it and
// added to the host's queue.
#include <unistd.h>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/intent/intent.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"

namespace morlend::devcp {
namespace {

// Job files, whether read from disk or from standard input, are refused above 1 MiB; nonceUsed
// reads with the same cap.
constexpr size_t kMaxJobBytes = size_t{1} << 20;

struct QueueOptions {
  std::string dir;
  std::string host_id;
  std::string job_file;  // "-": standard input
  std::string signers;   // empty: DIR/trusted-signers
};

// The nonces of every job queued for or delivered to the host.
base::Result<bool> nonceUsed(const Store& store, std::string_view host_id, std::string_view nonce) {
  // A nonce counts as used if any job still queued for or already delivered to this host carries
  // it; the scan stops at the first match.
  for (const char* sub : {"queue", "delivered"}) {
    const std::string dir = store.HostPath(host_id, sub);
    auto entries = base::ListDir(dir);
    // A directory that cannot be listed fails the whole check, so no job is queued against an
    // unchecked nonce.
    if (!entries) return std::unexpected(entries.error());
    for (const base::DirEntry& e : *entries) {
      // Dot-files and names not ending in .json are ignored.
      if (e.name.starts_with(".") || !absl::EndsWith(e.name, ".json")) continue;
      auto text = base::ReadFile(dir + "/" + e.name, kMaxJobBytes);
      if (!text) continue;  // taken by a poll meanwhile, or not a job
      auto job = protocol::DecodeMessageText<protocol::Job>(*text);
      // A file that reads but does not decode as a Job is skipped rather than failing the check.
      if (job && job->nonce == nonce) return true;
    }
  }
  return false;
}

base::Result<std::string> queueSigned(const QueueOptions& opt) {
  const Store store = TRY(Store::Open(opt.dir));
  // The host must be enrolled; a failed host lookup aborts before the job is read.
  TRY(store.LoadHost(opt.host_id));
  std::string text;
  if (opt.job_file == "-") {
    text = TRY(base::ReadAll(STDIN_FILENO, "standard input", kMaxJobBytes));
  } else {
    text = TRY(base::ReadFile(opt.job_file, kMaxJobBytes));
  }
  auto job = protocol::DecodeMessageText<protocol::Job>(text);
  if (!job) return base::Failf("the job is not a Job object: %w", job.error());
  if (!protocol::ValidJobID(job->id))
    return base::Failf("the job id %q cannot name a result", job->id);
  // The params are re-encoded so that intent::Decode can check them against the named intent and
  // yield its class.
  auto raw = json::EncodeCompact(job->params);
  if (!raw) return base::Fail("the job's parameters could not be re-encoded");
  auto decoded = intent::Decode(job->intent, *raw);
  if (!decoded) return base::Failf("%s: %v", job->intent, decoded.error());

  // The signature its class needs, checked as the host checks it.
  const intent::Class cls = decoded->spec.cls;
  // Offline signatures are checked against --signers when given, else the store's trusted-signers
  // file, and online signatures against the store's online signer file; a class needing neither
  // gets no signature check here.
  if (intent::RequiresOfflineSignature(cls)) {
    const std::string path = opt.signers.empty() ? store.Path(kTrustedSigners) : opt.signers;
    const signing::LoadedSigners trusted = signing::LoadSignersFrom(path);
    if (trusted.error) return std::unexpected(*trusted.error);
    if (auto ok = signing::VerifyOfflineSignature(opt.host_id, trusted.set, *job); !ok) {
      return base::Failf("%s: %w", path, ok.error());
    }
  } else if (intent::RequiresOnlineSignature(cls)) {
    const signing::LoadedSigners online = signing::LoadSignersFrom(store.Path(kOnlineSigner));
    if (online.error) return std::unexpected(*online.error);
    TRY(signing::VerifyOnlineSignature(opt.host_id, online.set, *job));
  }
  // For privileged classes the nonce must be present and unused for this host, and a job whose
  // not_after has passed is refused; a zero not_after sets no end.
  if (intent::Privileged(cls)) {
    if (job->nonce.empty()) return base::Fail("the job carries no nonce");
    if (TRY(nonceUsed(store, opt.host_id, job->nonce))) {
      return base::Failf("the nonce %q was already used for host %s", job->nonce, opt.host_id);
    }
    if (!job->not_after.IsZero() && absl::Now() > job->not_after.instant) {
      return base::Fail("the job's validity window has closed");
    }
  }
  // FindJob is given the id alone, so an id already queued for any host in the store is refused.
  if (auto found = store.FindJob(job->id); found) {
    return base::Failf("a job %q was already queued here (for %s)", job->id, found->host_id);
  }
  // Queued as the host will read it: the decoded job on one line, its
  // signed fields as they were signed.
  TRY(store.Queue(opt.host_id, job->id, TRY(json::EncodeCompact(*job))));
  return job->id;
}

}  // namespace

int QueueCommand(Args args) {
  base::flags::FlagSet fs("queue");
  QueueOptions opt;
  const std::string* host = fs.String("host", "", "the host the job was signed for");
  const std::string* signers = fs.String(
      "signers", "", "the trusted signers to check a destructive job against (default: DIR's)");
  Args rest = args;
  // DIR must be the first argument, before any flag; if that argument starts with '-', DIR stays
  // empty and the usage is printed.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    opt.dir = rest[0];
    rest = rest.subspan(1);
  }
  if (auto parsed = fs.Parse(rest); !parsed.ok()) return parsed.exit_status();
  const Args left = fs.Args();
  // Exactly one file argument must remain after the flags; otherwise the usage is printed and the
  // exit status is 2.
  if (opt.dir.empty() || host->empty() || left.size() != 1) {
    WriteAll(2, "morlend-devcp queue: usage: queue DIR --host ID FILE (\"-\": standard input)\n\n" +
                    UsageText());
    return 2;
  }
  opt.host_id = *host;
  opt.signers = *signers;
  opt.job_file = left[0];
  auto id = queueSigned(opt);
  if (!id) return ReportFailure(id.error());
  // On success only the job id goes to standard output.
  WriteAll(1, *id + "\n");
  return 0;
}

}  // namespace morlend::devcp
