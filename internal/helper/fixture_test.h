// What the helper's tests share: stand-in package tools, a private system
// bus with stand-in systemd and logind, a captured audit log, and a server
// run on one end of a real socket pair.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/canonical/canonical.h"
#include "internal/helper/server.h"
#include "internal/intent/intent.h"
#include "internal/privsep/client.h"
#include "internal/protocol/protocol.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/mountns.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::testsupport {

// A Debian 12 simulation as apt-get prints it: three security upgrades of
// installed packages, one package the upgrade newly installs from the
// security archive, and one regular update.
inline constexpr char kSimulation[] =
    "NOTE: This is only a simulation!\n"
    "Reading package lists...\n"
    "Building dependency tree...\n"
    "Reading state information...\n"
    "Calculating upgrade...\n"
    "The following NEW packages will be installed:\n"
    "  linux-image-6.1.0-27-amd64\n"
    "The following packages will be upgraded:\n"
    "  libssl3 linux-image-amd64 openssl tzdata\n"
    "4 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\n"
    "Inst libssl3 [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security "
    "[amd64])\n"
    "Inst openssl [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security "
    "[amd64])\n"
    "Inst tzdata [2024a-0+deb12u1] (2024b-0+deb12u1 Debian:12.8/stable-updates [all])\n"
    "Inst linux-image-6.1.0-27-amd64 (6.1.115-1 Debian-Security:12/stable-security [amd64])\n"
    "Inst linux-image-amd64 [6.1.112-1] (6.1.115-1 Debian-Security:12/stable-security [amd64])\n"
    "Conf libssl3 (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Conf openssl (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Conf tzdata (2024b-0+deb12u1 Debian:12.8/stable-updates [all])\n";

inline constexpr char kDebianOSRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "VERSION_CODENAME=bookworm\n"
    "ID=debian\n";

inline constexpr char kUpdateOutput[] =
    "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
    "Get:2 http://deb.debian.org/debian-security bookworm-security InRelease [48.0 kB]\n"
    "Fetched 48.0 kB in 1s (61.2 kB/s)\n"
    "Reading package lists...\n";

// apt-get update when a mirror cannot be reached: standard output, then
// standard error.
inline constexpr char kUnreachableIndexOutput[] =
    "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
    "Err:2 http://deb.debian.org/debian-security bookworm-security InRelease\n"
    "  Temporary failure resolving 'deb.debian.org'\n"
    "Reading package lists...\n";
inline constexpr char kUnreachableIndexWarnings[] =
    "W: Failed to fetch http://deb.debian.org/debian-security/dists/bookworm-security/InRelease  "
    "Temporary failure resolving 'deb.debian.org'\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

inline constexpr char kInstallOutput[] =
    "Reading package lists...\n"
    "Building dependency tree...\n"
    "Reading state information...\n"
    "The following packages will be upgraded:\n"
    "  libssl3 linux-image-amd64 openssl\n"
    "3 upgraded, 1 newly installed, 0 to remove and 1 not upgraded.\n"
    "Setting up libssl3:amd64 (3.0.15-1~deb12u1) ...\n"
    "Setting up openssl (3.0.15-1~deb12u1) ...\n";

// Stand-in apt-get and dpkg in a temporary directory. Each call appends
// "apt-get ARGS" or "dpkg ARGS" to record() and writes the environment
// variables the tools care about to env(). The simulation prints
// kSimulation; any other step (configure, update, install, dist-upgrade)
// first waits when HoldStep holds it, runs the shell script hook.STEP when
// there is one, then prints the file output.STEP when there is one, and
// fails with exit status 100 and the content of fail.STEP on standard
// error when that file exists. Told to fail an index (FailIndex), the list
// refresh prints what apt-get 2.6 prints when a mirror cannot be reached:
// warnings and exit status 0, or with --error-on=any the same lines as
// errors and exit status 100.
class PackageTools {
 public:
  PackageTools() {
    const std::string tool =
        "#!/bin/sh\n"
        "d='" +
        dir_.path() +
        "'\n"
        "echo \"$(basename \"$0\") $*\" >> \"$d/record\"\n"
        "printf 'DEBIAN_FRONTEND=%s NEEDRESTART_MODE=%s LC_ALL=%s APT_LISTCHANGES_FRONTEND=%s\\n' "
        "\"$DEBIAN_FRONTEND\" \"$NEEDRESTART_MODE\" \"$LC_ALL\" \"$APT_LISTCHANGES_FRONTEND\" "
        "> \"$d/env\"\n"
        "step=configure\n"
        "case \" $* \" in\n"
        "  *' --just-print '*) cat \"$d/simulation\"; exit 0;;\n"
        "  *' update '*) step=update;;\n"
        "  *' install '*) step=install;;\n"
        "  *' dist-upgrade '*) step=dist-upgrade;;\n"
        "  *' --audit '*) step=audit;;\n"
        "esac\n"
        "[ -f \"$d/hold.$step\" ] && . \"$d/hold.$step\"\n"
        "[ -f \"$d/hook.$step\" ] && sh \"$d/hook.$step\"\n"
        "if [ $step = update ] && [ -f \"$d/fail-index\" ]; then\n"
        "  cat \"$d/fail-index.out\"\n"
        "  case \" $* \" in *' --error-on=any '*)\n"
        "    sed 's/^W:/E:/' \"$d/fail-index\" >&2; exit 100;;\n"
        "  esac\n"
        "  cat \"$d/fail-index\" >&2; exit 0\n"
        "fi\n"
        "[ -f \"$d/output.$step\" ] && cat \"$d/output.$step\"\n"
        "if [ -f \"$d/fail.$step\" ]; then cat \"$d/fail.$step\" >&2; exit 100; fi\n"
        "exit 0\n";
    dir_.Write("bin/apt-get", tool, std::filesystem::perms(0755));
    dir_.Write("bin/dpkg", tool, std::filesystem::perms(0755));
    dir_.Write("simulation", kSimulation);
    dir_.Write("os-release", kDebianOSRelease);
    dir_.Write("output.update", kUpdateOutput);
    dir_.Write("output.install", kInstallOutput);
    dir_.Write("lock-frontend", "");
  }

  [[nodiscard]] helper::ApplyConfig Config() const {
    helper::ApplyConfig c;
    c.host.apt_get = dir_.File("bin/apt-get");
    c.host.needrestart = dir_.File("bin/needrestart");  // not installed
    c.host.reboot_marker = dir_.File("reboot-required");
    c.host.reboot_packages = dir_.File("reboot-required.pkgs");
    c.dpkg = dir_.File("bin/dpkg");
    c.host.allowlist = {c.host.apt_get, c.dpkg, c.host.needrestart};
    c.os_release = dir_.File("os-release");
    c.dpkg_lock = dir_.File("lock-frontend");
    c.lock_wait = absl::Seconds(1);
    c.lock_poll = absl::Milliseconds(100);
    return c;
  }

  [[nodiscard]] const testsupport::TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string record() const { return testsupport::ReadBytes(dir_.File("record")); }
  [[nodiscard]] std::string env() const { return testsupport::ReadBytes(dir_.File("env")); }
  void FailStep(const std::string& step, const std::string& stderr_text) const {
    dir_.Write("fail." + step, stderr_text);
  }
  // The list refresh cannot reach the security archive.
  void FailIndex() const {
    dir_.Write("fail-index.out", kUnreachableIndexOutput);
    dir_.Write("fail-index", kUnreachableIndexWarnings);
  }
  // Runs `script` (sh) at the start of `step`, before its output.
  void Hook(const std::string& step, const std::string& script) const {
    dir_.Write("hook." + step, script);
  }
  // Makes `step` a long one the test controls, as a long dpkg run would
  // be: once begun (its call recorded) it creates the file
  // Marker("started"), waits until Marker("release") exists (a minute at
  // most), waits `linger` more, creates Marker("finished") and then goes on
  // as before. The wait runs in the tool's own process, so a tool killed
  // during it never creates Marker("finished").
  void HoldStep(const std::string& step, absl::Duration linger = absl::ZeroDuration()) const {
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%.3f", absl::ToDoubleSeconds(linger));
    dir_.Write("hold." + step,
               "touch " + ShellQuote(Marker("started")) + "\ni=0\nwhile [ ! -f " +
                   ShellQuote(Marker("release")) +
                   " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\nsleep " + seconds +
                   "\ntouch " + ShellQuote(Marker("finished")) + "\n");
  }
  // The file `name` in the tools' directory, as HoldStep uses them.
  [[nodiscard]] std::string Marker(const std::string& name) const { return dir_.File(name); }

 private:
  testsupport::TempDir dir_;
};

// Holds an open file description lock on the existing file `path`, the
// way dpkg holds its front-end lock and a helper at work its job's lock.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    held_ = fcntl(fd_.get(), F_OFD_SETLK, &l) == 0;
  }
  [[nodiscard]] bool held() const { return held_; }
  void Release() { fd_.Reset(); }

 private:
  base::UniqueFd fd_;
  bool held_ = false;
};

// Ends the process `pid` (a helper at work, say) with SIGKILL, reaps it,
// and sets `pid` to -1; nothing when it is not above 0.
inline void KillAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A dbus-daemon of the test's own with stand-in systemd and logind
// (internal/testsupport/testdata/system_bus.py); DBUS_SYSTEM_BUS_ADDRESS points at it while the
// object lives, and STATE_DIRECTORY (as the units' StateDirectory= gives it)
// at a directory of its own, where a scheduled reboot is recorded.
class SystemBus {
 public:
  // The bus and its stand-ins end after `lifetime_seconds` at the latest.
  explicit SystemBus(int lifetime_seconds = 120) {
    std::filesystem::create_directory(dir_.File("state"));
    setenv("STATE_DIRECTORY", dir_.File("state").c_str(), 1);
    const std::string out =
        testsupport::Sh("/usr/bin/python3 " +
                        testsupport::SourcePath("internal/testsupport/testdata/system_bus.py") +
                        " " + dir_.path() + " --lifetime " + std::to_string(lifetime_seconds) +
                        " --owner " + std::to_string(::getpid()));
    group_ = std::atoi(out.c_str());
    const std::string address = "unix:path=" + dir_.File("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBus() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("STATE_DIRECTORY");
    if (group_ > 0) kill(-group_, SIGTERM);
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  [[nodiscard]] bool ready() const { return group_ > 0; }
  // The calls the stand-ins received, one line each.
  [[nodiscard]] std::string calls() const { return testsupport::ReadBytes(dir_.File("calls")); }
  // Where a reboot scheduled while the object lives is recorded.
  [[nodiscard]] std::string record() const { return dir_.File("state/scheduled-reboot.json"); }

 private:
  testsupport::TempDir dir_;
  pid_t group_ = 0;
};

// The host owner's offline key as root's check sees it: a trusted-signers
// file and a pinned host id in a directory of the test's own, and jobs
// signed with the key for that host.
class OwnerKey {
 public:
  static constexpr char kHostID[] = "host-1";

  OwnerKey() : key_(dir_, "ed25519", "-owner") {
    dir_.Write("trusted-signers", "ed25519 " + key_.SpkiBase64() + " owner-1\n");
    dir_.Write("host-id", std::string(kHostID) + "\n");
    ::chmod(dir_.File("host-id").c_str(), 0600);
  }
  [[nodiscard]] std::string SignersPath() const { return dir_.File("trusted-signers"); }
  [[nodiscard]] std::string HostIdPath() const { return dir_.File("host-id"); }

  // The job of `req`, open from its issuedAt (cut to the second, which
  // becomes the request's issuedAt too, as the agent sends a signed job's
  // notBefore) for `valid`, signed for `host`.
  struct Options {
    absl::Duration valid = absl::Hours(1);
    std::string host = kHostID;
    std::string nonce;  // "nonce-ID" when empty
  };
  [[nodiscard]] privsep::Request Sign(privsep::Request req, const Options& o) {
    const absl::Time from = absl::FromUnixSeconds(absl::ToUnixSeconds(req.issued_at.instant));
    req.issued_at = base::Timestamp::UTC(from);
    const std::string params = req.params.empty() || req.params == "null" ? "{}" : req.params;
    auto time = [](absl::Time t) {
      return absl::FormatTime(absl::RFC3339_sec, t, absl::UTCTimeZone());
    };
    const std::string text = "{\"id\":\"" + req.job_id + "\",\"intent\":\"" + req.intent +
                             "\",\"params\":" + params + ",\"issuedAt\":\"" + time(from) +
                             "\",\"notBefore\":\"" + time(from) + "\",\"notAfter\":\"" +
                             time(from + o.valid) + "\",\"nonce\":\"" +
                             (o.nonce.empty() ? "nonce-" + req.job_id : o.nonce) + "\"}";
    auto job = protocol::DecodeMessageText<protocol::Job>(text);
    EXPECT_TRUE(job.has_value()) << text;
    job->signature = Base64(key_.Sign(*canonical::Marshal(job->SignedPayload(o.host))));
    job->signer_key_id = "owner-1";
    job->signer_algorithm = "ed25519";
    req.job = *json::EncodeCompact(*job);
    return req;
  }
  [[nodiscard]] privsep::Request Sign(privsep::Request req) { return Sign(std::move(req), {}); }

 private:
  TempDir dir_;
  OpensslKey key_;
};

// Whether root checks the owner's signature for `intent`.
inline bool Destructive(const std::string& intent) {
  const auto spec = intent::Lookup(intent);
  return spec && intent::RequiresOfflineSignature(spec->cls);
}

// A server configuration against fixtures: a policy file and pause marker
// in a temporary directory (neither exists until written), the account
// "daemon" as the agent's, the stand-in package tools, a journal of jobs of
// its own, an owner key whose
// signatures root trusts, and an audit log captured in a file.
class ServerFixture {
 public:
  ServerFixture() {
    audit_fd_ = base::UniqueFd(
        ::open(dir_.File("audit").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    config_.policy_path = dir_.File("policy.toml");
    config_.paused_path = dir_.File("paused");
    config_.account = "daemon";
    config_.request_timeout = absl::Seconds(3);
    config_.apply = tools_.Config();
    config_.journal.dir = dir_.File("jobs");
    config_.verify.signers_path = owner_.SignersPath();
    config_.verify.host_id_path = owner_.HostIdPath();
    config_.verify.agent_state_path = dir_.File("agent.json");
    config_.audit = std::make_shared<base::log::Logger>(
        audit_fd_.get(), std::vector<base::log::Attr>{{"component", "helper"}});
  }

  helper::Config& config() { return config_; }
  [[nodiscard]] const PackageTools& tools() const { return tools_; }
  [[nodiscard]] const testsupport::TempDir& dir() const { return dir_; }
  void WritePolicy(std::string_view toml) { dir_.Write("policy.toml", toml); }
  [[nodiscard]] OwnerKey& owner() { return owner_; }
  // Whether Invoke signs a destructive request that carries no job, as the
  // agent's own job would be (the default), or sends it as it is.
  void SignRequests(bool sign) { sign_ = sign; }
  [[nodiscard]] std::string audit() const { return testsupport::ReadBytes(dir_.File("audit")); }
  // Where the journal records the job `job_id`: it exists once the policy
  // admitted the job, before the first step or lock wait.
  [[nodiscard]] std::string JobRecordPath(const std::string& job_id) const {
    return config_.journal.dir + "/" + job_id + ".json";
  }

  // Serves one connection of a socket pair in a thread while `client` uses
  // the other end; returns what Serve reported.
  helper::Served ServePair(const std::function<void(int fd)>& client,
                           const base::Context& ctx = base::Context()) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd server(fds[0]);
    base::UniqueFd peer(fds[1]);
    helper::Served served;
    std::thread t([&] { served = helper::Serve(ctx, server.get(), config_); });
    client(peer.get());
    peer.Reset();
    t.join();
    return served;
  }

  // The stop of the service during a step: sends `req` (signed when it is
  // destructive), waits (at most 20 s, failing the test when it gives up)
  // until the file `started` exists, stops the service, creates `stopped`
  // for the step to finish, and returns the reply text and whether the
  // step had started. `started` is whatever marks the moment of the stop:
  // a file a stand-in step creates (PackageTools::HoldStep), or
  // JobRecordPath for a stop while the helper waits for the dpkg lock.
  struct Stopped {
    std::string reply;
    bool started = false;
  };
  Stopped StopDuringStep(const privsep::Request& plain, const std::string& started,
                         const std::string& stopped) {
    const privsep::Request req =
        plain.job.empty() && Destructive(plain.intent) ? owner_.Sign(plain) : plain;
    auto text = privsep::EncodeRequest(req);
    EXPECT_TRUE(text.has_value());
    base::CancelScope stop((base::Context()));
    Stopped out;
    ServePair(
        [&](int fd) {
          EXPECT_TRUE(WriteAll(fd, *text));
          shutdown(fd, SHUT_WR);
          out.started =
              WaitFor([&] { return std::filesystem::exists(started); }, std::chrono::seconds(20),
                      "the step's start (" + started + ")", [&] { return Progress(); });
          stop.Cancel();
          WriteBytes(stopped, "");
          char buf[4096];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            out.reply.append(buf, static_cast<size_t>(n));
          }
        },
        stop.context());
    return out;
  }

  // What the server has done so far, for a wait that gave up: its audit
  // line, written once the request is settled, and the calls of the
  // stand-in tools.
  [[nodiscard]] std::string Progress() const {
    return "audit: " + audit() + "\nstand-in calls:\n" + tools_.record();
  }

  // Sends `req` through the agent's own client and returns its reply.
  base::Result<privsep::Response> Invoke(const privsep::Request& plain) {
    const privsep::Request req =
        sign_ && plain.job.empty() && !plain.lookup && Destructive(plain.intent)
            ? owner_.Sign(plain)
            : plain;
    base::Result<privsep::Response> resp = base::Fail("not run");
    ServePair([&](int fd) {
      privsep::Client client([fd](const base::Context&, const std::string&) {
        return base::Result<base::UniqueFd>(base::UniqueFd(::dup(fd)));
      });
      resp = client.InvokeOn(base::Context(), "pair", req);
    });
    return resp;
  }

 private:
  testsupport::TempDir dir_;
  PackageTools tools_;
  base::UniqueFd audit_fd_;
  OwnerKey owner_;
  bool sign_ = true;
  helper::Config config_;
};

// A request for `intent` with `params`, issued now.
inline privsep::Request RequestFor(std::string intent, std::string params,
                                   absl::Time issued = absl::Now()) {
  privsep::Request r;
  r.job_id = "job0001";
  r.intent = std::move(intent);
  r.params = std::move(params);
  r.issued_at = base::Timestamp::UTC(issued);
  return r;
}

}  // namespace morlend::testsupport
