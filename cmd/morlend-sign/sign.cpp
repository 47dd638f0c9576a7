// sign: the job in words, the key holder's yes, then the signed job.
#include <unistd.h>

#include "absl/time/clock.h"
#include "cmd/morlend-sign/commands.h"
#include "cmd/morlend-sign/review.h"
#include "cmd/morlend-sign/terminal.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"

namespace morlend::sign {
namespace {

std::string utc(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", t, absl::UTCTimeZone());
}

// --not-before: "now" (the moment of signing) or an RFC 3339 time.
base::Result<absl::Time> startAt(const std::string& text, absl::Time now) {
  if (text == "now") return now;
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Failf("--not-before %q is neither \"now\" nor an RFC 3339 time", text);
  return t->instant;
}

}  // namespace

int SignCommand(Args args) {
  base::flags::FlagSet fs("sign");
  const KeyFlags key_flags(fs);
  const std::string* host = fs.String("host", "", "the host the job is for");
  const bool* yes = fs.Bool("yes", false, "sign without asking on the terminal");
  const absl::Duration* max_validity =
      fs.Duration("max-validity", absl::Hours(24), "the longest validity window signed");
  const std::string* not_before = fs.String(
      "not-before", "",
      "start the job's window at this time (\"now\": the moment of signing), keeping its length");
  const std::string* out_path =
      fs.String("out", "", "write the signed job to this file, only once it is signed");
  std::string path;
  if (auto status = ParseWithJob(fs, args, path)) return *status;
  const KeyOptions opt = key_flags.Options();
  if (opt.key.empty() || host->empty()) return ReportUsage("sign", "--key and --host are required");
  if (*max_validity <= absl::ZeroDuration()) {
    return ReportUsage("sign", "--max-validity must be positive");
  }
  const absl::Time now = absl::Now();
  std::optional<absl::Time> start;
  if (!not_before->empty()) {
    auto t = startAt(*not_before, now);
    if (!t) return ReportUsage("sign", t.error().Message());
    start = *t;
  }

  auto text = ReadJobText(path);
  if (!text) return ReportFailure(text.error());
  auto job = ReviewJob(*text);
  if (!job) return ReportFailure(job.error());
  if (auto ok = CheckHost(*job, *host); !ok) return ReportFailure(ok.error());
  if (start) {
    if (auto ok = StartWindowAt(*job, *start); !ok) return ReportFailure(ok.error());
  }
  // Standard output carries the signed job; the description goes beside it.
  WriteOut(STDERR_FILENO, Describe(*job, *host, absl::LocalTimeZone()));
  if (auto ok = CheckSignable(*job, now, *max_validity); !ok) return ReportFailure(ok.error());
  const std::optional<absl::Time> deadline = DefaultDeadline(job->job);
  if (deadline && now > *deadline) {
    WriteOut(STDERR_FILENO,
             base::Sprintf("morlend-sign: warning: a host with the default policy stopped taking "
                           "this job at %s; sign it with --not-before now, unless the host's "
                           "owner has raised limits.max_job_age_seconds\n",
                           utc(*deadline)));
  }
  if (!*yes && HaveTerminal()) {
    auto answer = AskTerminal(base::Sprintf("Sign this job for host %s? [y/N] ", *host), false);
    if (!answer || (*answer != "y" && *answer != "yes")) {
      return ReportFailure("not signed: the job was not confirmed");
    }
  }
  auto key = LoadKey(opt);
  if (!key) return ReportFailure(key.error());
  if (key->key_id.empty()) {
    return ReportFailure(
        "the key carries no id; give --key-id with the id of its trusted-signers line");
  }
  if (auto ok = SignJob(*key, *host, job->job); !ok) return ReportFailure(ok.error());
  auto signed_text = JobText(*job);
  if (!signed_text) return ReportFailure(signed_text.error());
  // A file, when asked for, appears only with the whole signed job in it.
  if (out_path->empty()) {
    WriteOut(STDOUT_FILENO, *signed_text + "\n");
  } else if (auto written = base::WriteFileAtomic(*out_path, *signed_text + "\n", 0644); !written) {
    return ReportFailure(base::Errorf("the signed job could not be written: %w", written.error()));
  }
  std::string done = base::Sprintf("signed job %s (%s) for host %s with key %q (%s)", job->job.id,
                                   job->job.intent, *host, key->key_id, key->algorithm);
  if (deadline) {
    done += base::Sprintf("; a host with the default policy takes it until %s", utc(*deadline));
  }
  if (!out_path->empty()) done += "; written to " + *out_path;
  WriteOut(STDERR_FILENO, done + "\n");
  return 0;
}

}  // namespace morlend::sign
