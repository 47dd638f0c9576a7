// The cost of root's own check of a destructive job: decoding the job,
// comparing it with the request, reading the trusted signers and the
// pinned host id, and one Ed25519 verification over the canonical payload.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "internal/canonical/canonical.h"
#include "internal/helper/verify.h"
#include "internal/json/record.h"

namespace morlend::helper {
namespace {

// Binary mode keeps the DER public key and the raw signature bytes exactly as openssl wrote them.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds, in a fresh temporary directory, all one verification reads: an Ed25519 key from the
// openssl command line, a trusted-signers line naming its public key as k1, an owner-only host-id
// file holding host-1, and a destructive service.restart job signed for that host.
struct SignedRequest {
  SignedRequest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "verify-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    const std::string key = dir + "/key.pem";
    ok = std::system(("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null && " +
                      "openssl pkey -in " + key + " -pubout -outform DER -out " + dir + "/pub.der")
                         .c_str()) == 0;
    const std::string spki = readAll(dir + "/pub.der");
    std::ofstream(dir + "/trusted-signers") << "ed25519 " << absl::Base64Escape(spki) << " k1\n";
    std::ofstream(dir + "/host-id") << "host-1\n";
    std::filesystem::permissions(dir + "/host-id", std::filesystem::perms(0600));
    config.signers_path = dir + "/trusted-signers";
    config.host_id_path = dir + "/host-id";

    // Truncating to whole seconds gives a start time with no sub-second part. The job is valid
    // from then for one hour.
    const absl::Time from = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
    protocol::Job job;
    job.id = "job0001";
    job.intent = "service.restart";
    job.params = protocol::Params{{"unit", json::Value(std::string("app.service"))}};
    job.not_before = base::Timestamp::UTC(from);
    job.not_after = base::Timestamp::UTC(from + absl::Hours(1));
    job.nonce = "bench-nonce";
    // The signed bytes are exactly what canonical::Marshal renders for host-1, the same id written
    // to the host-id file.
    std::ofstream(dir + "/payload") << *canonical::Marshal(job.SignedPayload("host-1"));
    // ok stays false if either openssl step failed. The -rawin option makes openssl sign the
    // payload bytes themselves.
    ok = ok && std::system(("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + dir +
                            "/payload -out " + dir + "/sig")
                               .c_str()) == 0;
    job.signature = absl::Base64Escape(readAll(dir + "/sig"));
    job.signer_key_id = "k1";
    req.job_id = job.id;
    req.intent = job.intent;
    // The request repeats the job's id, intent, params and start time, so the comparison of
    // request and decoded job succeeds.
    req.params = R"({"unit":"app.service"})";
    req.issued_at = job.not_before;
    req.job = *json::EncodeCompact(job);
  }
  // Deletes the directory and every file generated in it.
  ~SignedRequest() { std::filesystem::remove_all(dir); }
  std::string dir;
  bool ok = false;
  VerifyConfig config;
  privsep::Request req;
};

void BM_VerifySignedJob(benchmark::State& state) {
  SignedRequest s;
  // One untimed call first, so a broken fixture is reported as an error instead of timing a
  // failing path.
  if (!s.ok || !VerifySignedJob(s.req, s.config)) {
    state.SkipWithError("the signed job does not verify");
    return;
  }
  // Only VerifySignedJob is timed. The key, files and signature are made once, before the loop.
  for (auto _ : state) {
    auto v = VerifySignedJob(s.req, s.config);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VerifySignedJob);

}  // namespace
}  // namespace morlend::helper

BENCHMARK_MAIN();
