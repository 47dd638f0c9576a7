// Arbitrary bytes as a request to each of the three sockets, through the
// whole server path a peer reaches: the read to the half-close, the strict
// decoding, the socket's intents, the parameters and the policy decision,
// the reply and the audit line. The policy path is a directory, so the
// closed policy decides and no operation can be reached: a reply of 0 is a
// fault, and so is a reply or an audit line that breaks its bounds.
// The bytes are also sent as the parameters of a request for the intent
// their first byte picks, so that the parameter decoders and the decision
// are reached without the fuzzer first having to find the request's frame.
// Separately, a request that decodes must encode and decode to itself.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/helper/server.h"
#include "internal/privsep/privsep.h"

namespace {

using namespace morlend;

void checkRoundTrip(std::string_view text) {
  auto req = privsep::DecodeRequest(text);
  if (!req) return;
  auto again = privsep::EncodeRequest(*req);
  if (!again) std::abort();
  auto back = privsep::DecodeRequest(*again);
  if (!back || back->job_id != req->job_id || back->intent != req->intent ||
      back->params != req->params || back->job != req->job || back->lookup != req->lookup ||
      (!req->lookup && !(back->issued_at == req->issued_at))) {
    std::abort();
  }
}

// This process's own account, so that the peer (this process) is admitted
// whoever runs the fuzzer.
// Root's state of the fuzzer's own: a private directory made once, so that
// no input reaches the machine's /var/lib/morlend-helper or
// /etc/morlend/trusted-signers. It holds no signers, so no destructive
// request can pass root's check.
// The state directory systemd would give points there too, so that a
// reboot record has nowhere else to go; the directory goes when the
// fuzzer exits.
const std::string& stateDir() {
  // A plain array, so that it is still there when the exit handler runs
  // (a std::string made here would be destroyed first).
  static char path[] = "/tmp/morlend-request-fuzz-XXXXXX";
  static const std::string dir = [] {
    if (mkdtemp(path) == nullptr) std::abort();
    if (setenv("STATE_DIRECTORY", path, 1) != 0) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    return std::string(path);
  }();
  return dir;
}

bool destructive(std::string_view intent) {
  return intent == "packages.applyAll" || intent == "service.start" || intent == "service.stop" ||
         intent == "service.restart" || intent == "host.reboot";
}

std::string ownAccount() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string drain(int fd) {
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void serveOnce(std::string_view text, helper::Service service) {
  static const std::string account = ownAccount();
  int audit[2];
  if (pipe2(audit, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  base::UniqueFd audit_in(audit[0]);
  base::UniqueFd audit_out(audit[1]);
  helper::Config config;
  config.service = service;
  config.policy_path = "/";  // a directory: unusable, so the closed policy
  config.paused_path = "/nonexistent/morlend-fuzz/paused";
  config.account = account;
  config.journal.dir = stateDir() + "/jobs";
  config.verify.signers_path = stateDir() + "/trusted-signers";
  config.verify.host_id_path = stateDir() + "/host-id";
  config.verify.agent_state_path = stateDir() + "/agent.json";
  config.apply.dpkg_lock = stateDir() + "/lock-frontend";
  config.audit = std::make_shared<base::log::Logger>(audit_out.get());

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd server(fds[0]);
  base::UniqueFd peer(fds[1]);
  // The largest input (64 KiB) fits in the socket's buffer, so the whole
  // request is there before Serve runs.
  if (!base::WriteAll(peer.get(), text, "request")) std::abort();
  (void)shutdown(peer.get(), SHUT_WR);
  const helper::Served served = helper::Serve(base::Context(), server.get(), config);

  const std::string reply = drain(peer.get());
  auto resp = privsep::DecodeResponse(reply);
  if (!served.replied || !resp || !(*resp == served.response)) std::abort();
  if (resp->exit_code == privsep::ExitCode::kSucceeded) std::abort();
  if (resp->exit_code == privsep::ExitCode::kRefusedByPolicy) {
    // Only a request this socket serves, with valid parameters, meets the
    // policy.
    auto req = privsep::DecodeRequest(text);
    if (!req || !helper::Serves(service, req->intent)) std::abort();
    // Without trusted signers no destructive job passes root's check.
    if (destructive(req->intent)) std::abort();
  }
  const std::string line = drain(audit_in.get());
  if (line.empty() || line.size() > 16384 || line.find('\n') != line.size() - 1) std::abort();
}

// A request whose parameters are the bytes after the first, which picks
// the intent.
std::string framed(std::string_view text) {
  static constexpr std::string_view kIntents[] = {
      "packages.applySecurity", "packages.applyAll", "service.start",      "service.stop",
      "service.restart",        "host.reboot",       privsep::kProbeIntent};
  const std::string_view intent =
      kIntents[text.empty() ? 0 : static_cast<uint8_t>(text[0]) % std::size(kIntents)];
  const std::string_view params = text.empty() ? "" : text.substr(1);
  return std::string(R"({"jobId":"fuzz","intent":")") + std::string(intent) + R"(","params":)" +
         std::string(params) + R"(,"issuedAt":"2026-01-01T00:00:00Z"})";
}

// The input as the job member of a request, and as a lookup.
std::string withJob(std::string_view text) {
  return std::string(
             R"({"jobId":"fuzz","intent":"host.reboot","params":{},"issuedAt":"2026-01-01T00:00:00Z","job":)") +
         std::string(text) + "}";
}

std::string lookup(std::string_view text) {
  return std::string(R"({"jobId":)") + std::string(text) +
         R"(,"intent":"packages.applyAll","lookup":true})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > privsep::kMaxRequestBytes - 128) return 0;
  checkRoundTrip(text);
  const std::string request = framed(text);
  for (helper::Service s : {helper::Service::kApplyUpdates, helper::Service::kRestartUnit,
                            helper::Service::kRebootHost}) {
    serveOnce(text, s);
    serveOnce(request, s);
  }
  serveOnce(withJob(text), helper::Service::kRebootHost);
  serveOnce(lookup(text), helper::Service::kApplyUpdates);
  return 0;
}
