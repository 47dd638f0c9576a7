// The real agent binary under test: `run` as the unprivileged account
// nobody, in a private mount namespace whose /etc/morlend, /run and
// (unless a test asks for the real one) apt-get are the test's own, against
// the scripted mutual-TLS control plane on 127.0.0.1
// (testsupport::ControlPlane) that records every request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/json/reader.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"
#include "internal/testsupport/control_plane.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::testsupport {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

using Clock = std::chrono::steady_clock;

inline std::vector<json::Value> JsonLines(const std::string& path) {
  std::vector<json::Value> out;
  const std::string text = ReadBytes(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto v = json::Parse(text.substr(start, nl - start)); v && v->is_object()) {
      out.push_back(*std::move(v));
    }
  }
  return out;
}

inline std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && (m->is_string() || m->is_number()) ? m->text() : "";
}

inline const json::Value* At(const json::Value& v, std::string_view key) { return v.Find(key); }

// Member `key` of `v`; a missing one fails the test (with the value it was
// looked for in) and reads as null, so that a test goes on to report its
// other findings instead of crashing on it.
inline const json::Value& Member(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  if (const json::Value* m = v.Find(key)) return *m;
  ADD_FAILURE() << "no member \"" << key << "\" in " << json::WriteCompact(v);
  return missing;
}

// A heartbeat reply body as the script writes it.
inline std::string Reply(const std::string& body, int status = 200,
                         const std::string& headers = "{}") {
  return R"({"status":)" + std::to_string(status) + R"(,"headers":)" + headers + R"(,"body":)" +
         body + "}";
}

// Everything may run: all updates, reboots in a window around now (local
// time, as the agent reads it), nginx restarts.
inline std::string OpenPolicyNow() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char window[32];
  std::snprintf(window, sizeof window, "daily %02d:%02d-%02d:%02d", (local.tm_hour + 23) % 24,
                local.tm_min, (local.tm_hour + 1) % 24, local.tm_min);
  return std::string("[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = \"") + window +
         "\"\n\n[services]\nrestartable = [\"nginx.service\"]\n";
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORLEND_SKIP_UNLESS_ROOT();
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* d : {"cp", "state", "etc-up/morlend"}) {
      fs::create_directories(dir_.File(d));
    }
    MakeServerCertificates();
    WriteBytes(dir_.File("cp/other.key"),
               testsupport::testpki::PKCS8(
                   testsupport::testpki::NewKey(testsupport::testpki::KeyType::kEC).get()));
    client_key_ = testsupport::testpki::MakeCert({.common_name = "host-1"}).key;
    WriteBytes(dir_.File("cp/client.key"), testsupport::testpki::PKCS8(client_key_.get()));
    IssueClientCert(10);
    WriteBytes(dir_.File("apt-get"), "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_.File("apt-get"), fs::perms(0755));
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), "[updates]\nallow = \"security\"\n");
  }

  void TearDown() override {
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    StopServer();
  }

  void StopServer() {
    cp_.Stop();
    server_ = -1;
  }

  // A new test CA and server certificate in cp/ (ca.crt, ca.key,
  // server.crt, server.key), valid from `age` ago: the CA for a year, the
  // server's for 30 days. Client certificates issued before are no longer
  // trusted.
  void MakeServerCertificates(absl::Duration age = absl::ZeroDuration()) {
    namespace testpki = testsupport::testpki;
    const absl::Time from = absl::Now() - age - absl::Minutes(1);
    pki_.ca = testpki::MakeCert({.common_name = "test-ca",
                                 .not_before = from,
                                 .not_after = from + absl::Hours(24 * 365),
                                 .is_ca = true});
    pki_.server = testpki::MakeCert({.common_name = "127.0.0.1",
                                     .alt_names = "IP:127.0.0.1",
                                     .not_before = from,
                                     .not_after = from + absl::Hours(24 * 30),
                                     .issuer = &pki_.ca});
    pki_.WriteServerFiles(dir_.File("cp"));
  }

  // A 90-day client certificate for host-1 made `age_days` ago, as
  // cp/client.pem: the key, then the certificate.
  void IssueClientCert(int age_days) {
    const absl::Time from = absl::Now() - absl::Hours(24 * age_days);
    const testsupport::testpki::Issued cert =
        testsupport::testpki::MakeCert({.common_name = "host-1",
                                        .not_before = from,
                                        .not_after = from + absl::Hours(24 * 90),
                                        .issuer = &pki_.ca,
                                        .ext_key_usage = "clientAuth"},
                                       client_key_.get());
    WriteBytes(dir_.File("cp/client.crt"), cert.cert_pem);
    WriteBytes(dir_.File("cp/client.pem"),
               testsupport::testpki::PKCS8(client_key_.get()) + cert.cert_pem);
  }

  // Starts the control plane with `script` (see
  // internal/testsupport/testdata/control_plane.py), in place of any
  // started before.
  void serve(const std::string& script) {
    const std::string err = cp_.Start(dir_.File("cp"), script);
    ASSERT_EQ(err, "");
    server_ = cp_.pid();
    port_ = std::to_string(cp_.port());
  }

  // An enrolled state directory: agent.json, agent.pem and ca.crt.
  void enrol() {
    WriteBytes(dir_.File("state/agent.json"),
               R"({"serverUrl":"https://127.0.0.1:)" + port_ + R"(/","hostId":"host-1"})");
    WriteBytes(dir_.File("state/agent.pem"), ReadBytes(dir_.File("cp/client.pem")));
    WriteBytes(dir_.File("state/ca.crt"), ReadBytes(dir_.File("cp/ca.crt")));
    fs::permissions(dir_.File("state/agent.pem"), fs::perms(0600));
  }

  // Set-up text for start(): /run/morlend (mode 0755) in the agent's
  // namespace and a stand-in helper (stand_in_helper.py, which goes to the
  // background itself) serving there with `args`, each quoted. Its owner is
  // $$, the shell's own pid, which the agent takes over, so the helper ends
  // with the agent. What it prints (its process group) goes to `out`.
  static std::string StandInHelper(const std::vector<std::string>& args, const std::string& out) {
    testsupport::MountNamespace ns;
    ns.MakeDir("/run/morlend", 0755);
    return ns.Steps() + "/usr/bin/python3 " +
           testsupport::ShellQuote(
               testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py")) +
           " --owner $$ " + testsupport::ShellWords(args) + " > " + testsupport::ShellQuote(out) +
           "\n";
  }

  // Starts `run ARGS` as nobody; `setup` runs first inside the namespace,
  // and `wrapper` (such as "env NAME=VALUE ") stands before the agent's
  // path, so that what it sets reaches the agent alone.
  void start(const std::string& args, const std::string& setup = "",
             const std::string& wrapper = "") {
    Sh("chown -R nobody:nogroup " + dir_.File("state"));
    const std::string& d = dir_.path();
    testsupport::MountNamespace ns;
    ns.Overlay("/etc", d + "/etc-up");
    if (!real_apt_get_) ns.Bind(d + "/apt-get", "/usr/bin/apt-get");
    ns.Tmpfs("/run", 0755);
    if (!setup.empty()) ns.Shell(setup);
    // Changing the user clears the parent-death signal, so setpriv sets it
    // again: the agent dies with the test too.
    const std::string command =
        "exec setpriv --reuid=nobody --regid=nogroup --clear-groups --pdeathsig KILL " + wrapper +
        AgentBin() + " run --state-dir " + d + "/state " + args + " 2>" + d + "/agent.log\n";
    started_ = Clock::now();
    // Standard output (the agent's, and that of whatever `setup` starts in
    // the background) goes to a file, never to the test's own streams.
    const testsupport::Launched l = testsupport::Launch({.argv = ns.Argv({"sh", "-c", command}),
                                                         .stdout_path = d + "/run.out",
                                                         .stderr_path = d + "/run.out",
                                                         .append = true});
    ASSERT_TRUE(l.error.empty()) << l.error;
    agent_ = l.pid;
  }

  std::vector<json::Value> LogLines() const { return JsonLines(dir_.File("agent.log")); }
  std::vector<json::Value> logged(const std::string& msg) const {
    std::vector<json::Value> out;
    for (json::Value& l : LogLines()) {
      if (Str(l, "msg") == msg) out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<json::Value> requests(const std::string& path_prefix) const {
    std::vector<json::Value> out;
    for (json::Value& r : JsonLines(dir_.File("cp/requests.jsonl"))) {
      if (Str(r, "path").starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits up to `seconds` for `count` log lines with `msg`.
  bool WaitForLog(const std::string& msg, size_t count = 1, int seconds = 60) const {
    return testsupport::WaitFor([&] { return logged(msg).size() >= count; },
                                std::chrono::seconds(seconds),
                                std::to_string(count) + " log line(s) \"" + msg + "\"",
                                [this] { return "the agent's log:\n" + AgentLog(); });
  }
  bool WaitForRequests(const std::string& path_prefix, size_t count, int seconds = 60) const {
    return testsupport::WaitFor([&] { return requests(path_prefix).size() >= count; },
                                std::chrono::seconds(seconds),
                                std::to_string(count) + " request(s) to " + path_prefix,
                                [this] { return "the agent's log:\n" + AgentLog(); });
  }
  std::string AgentLog() const { return ReadBytes(dir_.File("agent.log")); }

  struct Stopped {
    int status = -1;
    double seconds = 0;  // from the signal to the exit
  };
  // Sends `sig` and waits (at most 20 s) for the exit.
  Stopped stop(int sig = SIGTERM) {
    Stopped s;
    if (agent_ <= 0) return s;
    const auto sent = Clock::now();
    ::kill(agent_, sig);
    int status = 0;
    if (!testsupport::WaitFor([&] { return ::waitpid(agent_, &status, WNOHANG) != 0; },
                              std::chrono::seconds(20),
                              "the agent to exit after signal " + std::to_string(sig))) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, &status, 0);
    }
    agent_ = -1;
    s.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
  }

  // The times of the requests to `path_prefix`, in seconds.
  std::vector<double> times(const std::string& path_prefix) const {
    std::vector<double> out;
    for (const json::Value& r : requests(path_prefix)) out.push_back(std::stod(Str(r, "time")));
    return out;
  }

  TempDir dir_;
  testsupport::testpki::TestPKI pki_;
  signing::ossl::SharedPkey client_key_;
  testsupport::ControlPlane cp_;
  // Whether the agent sees this host's own apt-get instead of a stand-in
  // that does nothing.
  bool real_apt_get_ = false;
  pid_t agent_ = -1;
  pid_t server_ = -1;
  std::string port_;
  Clock::time_point started_;
};

}  // namespace morlend::testsupport
