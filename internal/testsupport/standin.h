// Stand-in peers for the job-handling tests: privileged helpers on real Unix
// sockets (internal/testsupport/testdata/stand_in_helper.py), a route to
// them, and the scripted control plane with an enrolled state directory.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/canonical/canonical.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"
#include "internal/intent/intent.h"
#include "internal/privsep/client.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"
#include "internal/testsupport/control_plane.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/results.h"
#include "nlohmann/json.hpp"

namespace morlend::testsupport {

// Lets every privileged intent through: all updates, reboots at any time
// (a window of the whole day, 1440 minutes from midnight, so that no minute
// of the day is outside it), nginx restarts.
inline constexpr char kOpenPolicy[] = R"(
[updates]
allow = "all"
reboot = "window"
window = "daily 00:00-00:00"

[services]
restartable = ["nginx.service"]
)";

// One JSON object per line of `text`; a line that is not one fails the test
// (naming `what`) and is left out, so that no reader throws or aborts.
inline std::vector<nlohmann::json> ParseLines(const std::string& text, const std::string& what) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) {
      ADD_FAILURE() << what << " holds a line that is no JSON object: " << line;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Member `key` of `j`; a missing member (or `j` not an object) fails the
// test with the whole value and gives null, which compares equal to nothing
// a test expects.
inline const nlohmann::json& Field(const nlohmann::json& j, const std::string& key) {
  static const nlohmann::json missing;
  if (j.is_object()) {
    if (const auto it = j.find(key); it != j.end()) return *it;
  }
  ADD_FAILURE() << "no member \"" << key << "\" in " << j.dump();
  return missing;
}

// The string member `key` of `j`; "" (and a failed test) when it is missing
// or not a string.
inline std::string Text(const nlohmann::json& j, const std::string& key) {
  const nlohmann::json& v = Field(j, key);
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_null()) ADD_FAILURE() << "member \"" << key << "\" is not a string in " << j.dump();
  return "";
}

// Starts a program that forks a server into the background and prints
// what the caller needs (see testsupport::RunToEnd), its standard error
// kept in `stderr_path`; what it printed, or "" and a failed test.
inline std::string StartBackground(const std::vector<std::string>& argv,
                                   const std::string& stderr_path) {
  const testsupport::Finished f = testsupport::RunToEnd({.argv = argv, .stderr_path = stderr_path});
  if (!f.error.empty() || f.status != 0) {
    ADD_FAILURE() << argv[1] << " did not start (" << f.error << ", status " << f.status
                  << "): " << ReadBytes(stderr_path);
    return "";
  }
  return f.out;
}

// Captures the default logger's lines for one test, each as a JSON object.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    base::log::SetDefault(base::log::Logger(fd_));
  }
  ~LogCapture() {
    base::log::SetDefault(base::log::Logger(STDERR_FILENO));
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<nlohmann::json> Lines() const {
    std::string text(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return ParseLines(text, "the log");
  }
  // The messages in order, each prefixed with its level: "WARN could not ...".
  [[nodiscard]] std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(Text(l, "level") + " " + Text(l, "msg"));
    return out;
  }

 private:
  int fd_;
};

// Helper processes serving `sockets` (BEHAVIOUR and socket file name, e.g.
// {"exit=3,error=no", "reboot-host.sock"}) in `dir`. Each request is logged
// with the status its job's spool file held when it arrived (`spool_dir`,
// "" when none). Stopped when destroyed.
class StandInHelpers {
 public:
  struct Socket {
    std::string behaviour;
    std::string name;
  };
  StandInHelpers(const std::string& dir, const std::vector<Socket>& sockets,
                 const std::string& spool_dir = "")
      : dir_(dir), log_(dir + "/helper-requests.log") {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py"),
        "--lifetime",
        "900",
        "--log",
        log_};
    for (std::string& a : testsupport::OwnerArg()) argv.push_back(std::move(a));
    if (!spool_dir.empty()) argv.insert(argv.end(), {"--spool", spool_dir});
    for (const Socket& s : sockets) argv.push_back(s.behaviour + "@" + dir + "/" + s.name);
    pid_ = std::atoi(StartBackground(argv, dir + "/helper.stderr").c_str());
    EXPECT_GT(pid_, 0);
  }
  ~StandInHelpers() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  StandInHelpers(const StandInHelpers&) = delete;
  StandInHelpers& operator=(const StandInHelpers&) = delete;

  // The requests received so far, in order of arrival.
  [[nodiscard]] std::vector<nlohmann::json> Requests() const {
    return ParseLines(ReadBytes(log_), log_);
  }
  [[nodiscard]] int pid() const { return pid_; }

  // A helper client whose sockets under /run/morlend are looked up in this
  // directory instead.
  [[nodiscard]] privsep::Client Client() const {
    const std::string dir = dir_;
    return privsep::Client([dir](const base::Context& ctx, const std::string& path) {
      return privsep::DialUnix(ctx, dir + "/" + std::filesystem::path(path).filename().string());
    });
  }

 private:
  std::string dir_;
  std::string log_;
  int pid_ = -1;
};

// The scripted control plane (testsupport::ControlPlane) with a CA of its
// own that demands a client certificate, and a state directory holding the
// credential and CA bundle an enrolled agent would have.
class EnrolledControlPlane {
 public:
  // `script` is the JSON the server reads at every request (see
  // internal/testsupport/testdata/control_plane.py).
  explicit EnrolledControlPlane(const std::string& script = "{}") {
    pki_.WriteServerFiles(server_dir_.path());
    const testsupport::testpki::Issued agent = pki_.Agent("host-1");
    WriteBytes(state_.File("agent.pem"), agent.key_pem + agent.cert_pem);
    WriteBytes(state_.File("ca.crt"), pki_.ca.cert_pem);
    const std::string err = server_.Start(server_dir_.path(), script);
    EXPECT_EQ(err, "");
  }
  EnrolledControlPlane(const EnrolledControlPlane&) = delete;
  EnrolledControlPlane& operator=(const EnrolledControlPlane&) = delete;

  void SetScript(const std::string& script) { server_.SetScript(script); }
  [[nodiscard]] std::string URL() const { return server_.URL(); }
  // The enrolled state directory: agent.pem and ca.crt.
  [[nodiscard]] const std::string& StateDir() const { return state_.path(); }
  [[nodiscard]] std::string CAFile() const { return state_.File("ca.crt"); }

  // The requests received so far: method, path, body, client_cn, ...
  [[nodiscard]] std::vector<nlohmann::json> Requests() const {
    return ParseLines(server_.RequestLog(), "the control plane's request log");
  }
  // The bodies of the result reports, in order.
  [[nodiscard]] std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests()) {
      // A body cut short by a killed agent was never a report.
      const nlohmann::json& body = Field(r, "body");
      if (Text(r, "method") == "POST" && Text(r, "path").ends_with("/result") && body.is_object()) {
        out.push_back(body);
      }
    }
    return out;
  }
  [[nodiscard]] int pid() const { return server_.pid(); }

 private:
  testsupport::testpki::TestPKI pki_;
  TempDir server_dir_;
  TempDir state_;
  ControlPlane server_;
};

// A platform whose answers each test sets.
class ScriptedPlatform : public collect::Platform {
 public:
  collect::RebootOutcome reboot;
  base::Result<std::vector<collect::Package>> packages = std::vector<collect::Package>{};
  bool wait_for_cancel = false;  // UpgradablePackages waits until ctx ends

  base::Result<collect::Distribution> Identify() const override {
    collect::Distribution d;
    d.id = "debian";
    return d;
  }
  collect::RebootOutcome RebootRequired(const base::Context&) const override { return reboot; }
  std::vector<std::string> SecurityOrigins() const override { return {}; }
  base::Result<std::optional<collect::Subscription>> SubscriptionStatus(
      const base::Context&) const override {
    return std::nullopt;
  }
  base::Result<std::vector<collect::Package>> UpgradablePackages(
      const base::Context& ctx) const override {
    if (wait_for_cancel) {
      TRY(base::Sleep(ctx, absl::Seconds(30)));
      return base::Fail("platform: should have been interrupted");
    }
    return packages;
  }
};

// Keys made by openssl and jobs signed with them as the control plane and
// the host's owner would sign them.
class JobSigner {
 public:
  static constexpr char kHostID[] = "host-1";

  JobSigner() : trusted_key_(dir_, "ed25519", "-trusted"), online_key_(dir_, "p256", "-online") {
    trusted_ = *signing::ParseSigners("ed25519 " + trusted_key_.SpkiBase64() + " ops-1\n",
                                      "/etc/morlend/trusted-signers");
    online_ = *signing::ParseSigners("ecdsa-p256 " + online_key_.SpkiBase64() + " cp\n",
                                     "/var/lib/morlend/online-key");
  }

  [[nodiscard]] const signing::SignerSet& Trusted() const { return trusted_; }
  [[nodiscard]] const signing::SignerSet& Online() const { return online_; }

  // A job `id` for `intent` with `params` (a JSON object), open from
  // `opened_ago` (a minute unless given) for an hour from now, issued a
  // minute before it opened, signed as its catalogue class demands.
  [[nodiscard]] protocol::Job Make(const std::string& id, const std::string& intent_name,
                                   const std::string& params = "{}",
                                   absl::Duration opened_ago = absl::Minutes(1)) {
    const absl::Time now = absl::Now();
    const std::string text =
        "{\"id\":\"" + id + "\",\"intent\":\"" + intent_name + "\",\"params\":" + params +
        ",\"issuedAt\":\"" +
        absl::FormatTime(absl::RFC3339_sec, now - opened_ago - absl::Minutes(1),
                         absl::UTCTimeZone()) +
        "\",\"notBefore\":\"" +
        absl::FormatTime(absl::RFC3339_sec, now - opened_ago, absl::UTCTimeZone()) +
        "\",\"notAfter\":\"" +
        absl::FormatTime(absl::RFC3339_sec, now + absl::Hours(1), absl::UTCTimeZone()) +
        "\",\"nonce\":\"nonce-" + id + "-" + std::to_string(++counter_) + "\"}";
    auto job = protocol::DecodeMessageText<protocol::Job>(text);
    EXPECT_TRUE(job.has_value()) << text;
    const std::optional<intent::Spec> spec = intent::Lookup(intent_name);
    if (spec && intent::Privileged(spec->cls)) {
      const auto& key = intent::RequiresOnlineSignature(spec->cls) ? online_key_ : trusted_key_;
      job->signature =
          testsupport::Base64(key.Sign(*canonical::Marshal(job->SignedPayload(kHostID))));
    }
    return *job;
  }

 private:
  testsupport::TempDir dir_;
  testsupport::OpensslKey trusted_key_;
  testsupport::OpensslKey online_key_;
  signing::SignerSet trusted_;
  signing::SignerSet online_;
  int counter_ = 0;
};

}  // namespace morlend::testsupport
