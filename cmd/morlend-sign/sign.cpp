// sign: the job in words, the key holder's yes, then the signed job.
#include <unistd.h>

#include "absl/time/clock.h"
#include "cmd/morlend-sign/commands.h"
#include "cmd/morlend-sign/review.h"
#include "cmd/morlend-sign/terminal.h"
#include "internal/base/format.h"
#include "internal/json/writer.h"

namespace morlend::sign {

int SignCommand(Args args) {
  base::flags::FlagSet fs("sign");
  const KeyFlags key_flags(fs);
  const std::string* host = fs.String("host", "", "the host the job is for");
  const bool* yes = fs.Bool("yes", false, "sign without asking on the terminal");
  const absl::Duration* max_validity =
      fs.Duration("max-validity", absl::Hours(24), "the longest validity window signed");
  std::string path;
  if (auto status = ParseWithJob(fs, args, path)) return *status;
  const KeyOptions opt = key_flags.Options();
  if (opt.key.empty() || host->empty()) return ReportUsage("sign", "--key and --host are required");
  if (*max_validity <= absl::ZeroDuration()) {
    return ReportUsage("sign", "--max-validity must be positive");
  }

  auto text = ReadJobText(path);
  if (!text) return ReportFailure(text.error());
  auto job = ReviewJob(*text);
  if (!job) return ReportFailure(job.error());
  // Standard output carries the signed job; the description goes beside it.
  WriteOut(STDERR_FILENO, Describe(*job, *host, absl::LocalTimeZone()));
  if (auto ok = CheckSignable(*job, absl::Now(), *max_validity); !ok) {
    return ReportFailure(ok.error());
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
  auto out = json::EncodeCompact(job->job);
  if (!out) return ReportFailure(out.error());
  WriteOut(STDOUT_FILENO, *out + "\n");
  return 0;
}

}  // namespace morlend::sign
