// enroll: a host's state directory, as an enrolment command writes it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/time/clock.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/pki.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/agent/identity/state.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"

namespace morlend::devcp {
namespace {

struct EnrollOptions {
  std::string dir;
  std::string host_id;
  std::string out;
  int64_t cert_days = 90;
  std::string server_url;
};

// Runs the steps in an order that matters: it checks the host id, makes the output directory and
// refuses an existing agent.json before reading any CA material. It then records the host in the
// store, and writes agent.json only after agent.pem and ca.crt.
base::Result<void> enroll(const EnrollOptions& opt) {
  const Store store = TRY(Store::Open(opt.dir));
  if (!ValidHostID(opt.host_id)) {
    return base::Failf(
        "the host id %q is not usable: use 1 to 64 letters, digits, \".\", \"_\" and \"-\", "
        "not starting with \".\"",
        opt.host_id);
  }
  // An existing directory, or anything else at that path, passes this step as it is, and its mode
  // is left unchanged.
  if (::mkdir(opt.out.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::PathError("mkdir", opt.out, errno));
  }
  const std::string state_file = opt.out + "/agent.json";
  // Only agent.json counts as an earlier enrolment: an agent.pem or ca.crt left without it is
  // overwritten below.
  if (::access(state_file.c_str(), F_OK) == 0) {
    return base::Failf("%s already holds an enrolment (agent.json); remove it first", opt.out);
  }

  auto ca_key = TRY(ParsePrivateKeyPEM(TRY(store.Read(kCAKey))));
  const std::string ca_pem = TRY(store.Read(kCACert));
  auto ca = TRY(ParseCertPEM(ca_pem));
  auto key = TRY(GenerateP256());
  IssueRequest req;
  req.common_name = opt.host_id;
  req.subject_key = key.get();
  req.use = CertUse::kClient;
  // Lifetime in whole days, e.g. the default 90 gives 2160 hours.
  req.lifetime = absl::Hours(24) * opt.cert_days;
  req.issuer = ca.get();
  req.issuer_key = ca_key.get();
  auto cert = TRY(Issue(req));

  // Dropping the sub-second part makes the store's record and agent.json carry the same
  // enrolled_at, to the second.
  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  HostRecord host;
  host.host_id = opt.host_id;
  host.enrolled_at = base::Timestamp::UTC(now);
  // The serial and expiry stored for the host are read back from the certificate just issued, not
  // from the request.
  host.cert_serial = SerialHex(cert.get());
  host.cert_not_after = base::Timestamp::UTC(NotAfter(cert.get()));
  TRY(store.AddHost(host));

  // The key and its certificate share one file, key first, and it gets mode 0600 because it holds
  // the private key.
  const std::string credential = TRY(PrivateKeyPEM(key.get())) + TRY(CertPEM(cert.get()));
  TRY(base::WriteFileAtomic(opt.out + "/agent.pem", credential, 0600));
  TRY(base::WriteFileAtomic(opt.out + "/ca.crt", ca_pem, 0644));
  // The agent's own record and its field table, written here the way
  // State::Save does, so that this program needs nothing of the agent
  // library but the header.
  agent::identity::State state;
  state.server_url = opt.server_url;
  state.host_id = opt.host_id;
  state.enrolled_at = base::Timestamp::UTC(now);
  const json::Value record = TRY(json::Encode(state));
  TRY(base::WriteFileAtomic(state_file, json::WriteIndented(record) + "\n", 0640));
  WriteAll(1, base::Sprintf("enrolled %s in %s; its certificate is valid until %s\n", opt.host_id,
                            opt.out, base::Timestamp::UTC(NotAfter(cert.get()))));
  return {};
}

}  // namespace

// Exits 2 on a usage error, ReportFailure's status when enroll fails, and 0 on success.
int EnrollCommand(Args args) {
  base::flags::FlagSet fs("enroll");
  EnrollOptions opt;
  const std::string* host_id = fs.String("host-id", "", "the host's id (its certificate's name)");
  const std::string* out =
      fs.String("out", "", "the state directory to write agent.json, agent.pem and ca.crt into");
  const int64_t* cert_days = fs.Int("cert-days", 90, "lifetime of the client certificate in days",
                                    [](const int64_t& d) -> base::Result<void> {
                                      // Out-of-range values such as 0 or 3651 are refused while
                                      // the flags are parsed, before enroll runs.
                                      if (d < 1 || d > 3650)
                                        return base::Fail("must be between 1 and 3650");
                                      return {};
                                    });
  const std::string* server_url =
      fs.String("server-url", "https://127.0.0.1:8443", "the control plane's URL for the agent");
  // A value here is an exit status that ends the command; otherwise opt.dir has been filled from
  // the arguments.
  if (auto status = ParseWithDir(fs, args, opt.dir)) return *status;
  // Only emptiness is checked here; enroll applies the full host id rules.
  if (host_id->empty() || out->empty()) {
    WriteAll(2, "morlend-devcp enroll: --host-id and --out are required\n\n" + UsageText());
    return 2;
  }
  opt.host_id = *host_id;
  opt.out = *out;
  opt.cert_days = *cert_days;
  opt.server_url = *server_url;
  if (auto done = enroll(opt); !done) return ReportFailure(done.error());
  return 0;
}

}  // namespace morlend::devcp
