// The scripted mutual-TLS control plane of the tests
// (testdata/control_plane.py, whose description gives the script), and the
// child-process handle that starts it and the other servers the tests run.
// Header-only and free of GoogleTest, so that benchmarks may use it too;
// failures to start are returned as text.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/files.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/poll_until.h"

namespace morlend::testsupport {

// A port that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a TCP connect to 127.0.0.1:`port` succeeds.
inline bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string URLFor(int port) { return "https://127.0.0.1:" + std::to_string(port); }

// A child process, stopped with SIGTERM (SIGKILL after 3 s) and reaped when
// the object goes, and killed with the test process however that ends (see
// Launch). Its standard output is a pipe the parent reads; its standard
// error goes to `stderr_path`.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // Empty on success, else why it failed.
  std::string Start(const std::vector<std::string>& argv, const std::string& stderr_path) {
    Stop();
    Launched l = Launch({.argv = argv, .stderr_path = stderr_path, .capture_stdout = true});
    if (!l.error.empty()) return argv[0] + ": " + l.error;
    pid_ = l.pid;
    out_fd_ = l.out;
    return "";
  }

  // One line of the child's standard output, waiting at most `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_fd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Reaped (or not ours to reap) once waitpid returns other than 0.
      if (!PollUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                     std::chrono::seconds(3), std::chrono::milliseconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// testdata/control_plane.py serving from a directory that holds the
// server's files (testpki::TestPKI::WriteServerFiles writes them): its
// script is DIR/script.json, its request log DIR/requests.jsonl. Stopped
// when the object goes, and with the test process however that ends.
class ControlPlane {
 public:
  // Starts the server with `script`, in place of one started before; empty
  // on success, else why it failed (with the server's error output).
  std::string Start(const std::string& dir, const std::string& script = "{}") {
    Stop();
    dir_ = dir;
    SetScript(script);
    ::unlink((dir + "/port").c_str());
    std::string err = process_.Start(
        {"/usr/bin/python3", SourcePath("internal/testsupport/testdata/control_plane.py"), dir},
        dir + "/server.stderr");
    if (!err.empty()) return err;
    const auto line = process_.ReadLine(std::chrono::seconds(20));
    if (!line || line->empty()) {
      process_.Stop();
      return "the control plane did not start: " + ReadBytes(dir + "/server.stderr");
    }
    port_ = std::stoi(*line);
    return "";
  }
  void Stop() {
    process_.Stop();
    port_ = -1;
  }

  // Replaces the script; the server reads it again at its next request.
  void SetScript(const std::string& script) const {
    WriteBytes(dir_ + "/script.json.tmp", script);
    ::rename((dir_ + "/script.json.tmp").c_str(), (dir_ + "/script.json").c_str());
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] std::string URL() const { return URLFor(port_); }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // The request log, one JSON object a line.
  [[nodiscard]] std::string RequestLog() const { return ReadBytes(dir_ + "/requests.jsonl"); }

 private:
  Process process_;
  std::string dir_;
  int port_ = -1;
};

}  // namespace morlend::testsupport
