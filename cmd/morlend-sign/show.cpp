// show: a job in words; verify: the host's own signature check of a job.
#include <unistd.h>

#include "cmd/morlend-sign/commands.h"
#include "cmd/morlend-sign/review.h"
#include "internal/base/format.h"
#include "internal/canonical/canonical.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"

namespace morlend::sign {

int ShowCommand(Args args) {
  base::flags::FlagSet fs("show");
  const std::string* host = fs.String("host", "", "the host the job is for");
  std::string path;
  if (auto status = ParseWithJob(fs, args, path)) return *status;
  auto text = ReadJobText(path);
  if (!text) return ReportFailure(text.error());
  auto job = ReviewJob(*text);
  if (!job) return ReportFailure(job.error());
  WriteOut(STDOUT_FILENO, Describe(*job, *host, absl::LocalTimeZone()));
  return 0;
}

int VerifyCommand(Args args) {
  base::flags::FlagSet fs("verify");
  const std::string* signers = fs.String("signers", "", "a trusted-signers file");
  const std::string* host = fs.String("host", "", "the host the job is for");
  std::string path;
  if (auto status = ParseWithJob(fs, args, path)) return *status;
  if (signers->empty() || host->empty()) {
    return ReportUsage("verify", "--signers and --host are required");
  }
  const signing::LoadedSigners loaded = signing::LoadSignersFrom(*signers);
  if (loaded.error) return ReportFailure(*loaded.error);
  if (loaded.set.Source().ends_with(signing::kAbsentSuffix)) {
    return ReportFailure(base::Sprintf("the trusted-signers file %s does not exist", *signers));
  }
  auto text = ReadJobText(path);
  if (!text) return ReportFailure(text.error());
  // Only the record: a host checks the signature of whatever it was sent.
  // The host the job names, if it names one, only tells the causes of a
  // refusal apart.
  auto record = ReadJobRecord(*text);
  if (!record) return ReportFailure(record.error());
  const protocol::Job* job = &record->job;
  if (auto ok = signing::VerifyOfflineSignature(*host, loaded.set, *job, record->host_id); !ok) {
    return ReportFailure(ok.error());
  }
  // The key that verified, to name it: the check above has just passed.
  const std::string payload = *canonical::Marshal(job->SignedPayload(*host));
  const std::string signature = *signing::DecodeSignature(job->signature);
  auto key = loaded.set.Verify(payload, signature);
  if (!key) return ReportFailure(key.error());
  WriteOut(STDOUT_FILENO, base::Sprintf("the signature verifies: job %s for host %s, signed by %q "
                                        "(%s) from %s\n",
                                        job->id, *host, key->key_id, key->algorithm, *signers));
  return 0;
}

}  // namespace morlend::sign
