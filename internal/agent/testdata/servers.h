// HTTPS peers for the client's tests and benchmark, each on its own free
// port of 127.0.0.1 and demanding a client certificate from the test CA:
//   - Nginx: Debian's nginx with HTTP/2, for real ALPN and connection reuse;
//   - ScriptedServer: scripted_server.py (Python's ssl + http.server), for
//     replies shaped byte by byte, stalls and cut connections;
//   - SilentListener: a socket that completes TCP connects and never speaks.
// Every server is stopped and reaped when its object goes, and its files
// live in a ScratchDir that is removed after it. Nothing here uses
// GoogleTest, so the benchmark can use it too; failures to start are
// returned as text.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ca/testdata/pki.h"
#include "internal/testsupport/launch.h"

namespace morlend::agent::testservers {

// A fresh directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morlend-tls-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test PKI: a CA that signs the server and the agent, and the files a
// server needs ("ca.crt", "server.crt", "server.key") written in `dir`.
struct TestPKI {
  ca::testpki::Issued ca = ca::testpki::MakeCA("morlend test CA");
  ca::testpki::Issued server = ca::testpki::MakeCert(
      {.common_name = "control plane", .alt_names = "IP:127.0.0.1,DNS:localhost", .issuer = &ca});

  // A client certificate for `common_name`, issued by the test CA.
  [[nodiscard]] ca::testpki::Issued Agent(const std::string& common_name) const {
    return ca::testpki::MakeCert({.common_name = common_name, .issuer = &ca});
  }
  // Writes the server's files into `dir`, with `server_cert` in place of
  // the default server certificate when given.
  void WriteServerFiles(const std::string& dir,
                        const ca::testpki::Issued* server_cert = nullptr) const {
    const ca::testpki::Issued& s = server_cert != nullptr ? *server_cert : server;
    WriteFile(dir + "/ca.crt", ca.cert_pem);
    WriteFile(dir + "/server.crt", s.cert_pem);
    WriteFile(dir + "/server.key", s.key_pem);
  }
};

// A port that was free a moment ago.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

inline bool Connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process, stopped with SIGTERM (SIGKILL after 3 s) and reaped when
// the object goes, and killed with the test process however that ends (see
// testsupport::Launch). Its standard output is a pipe the parent reads; its
// standard error goes to `stderr_path`.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // Empty on success, else why it failed.
  std::string Start(const std::vector<std::string>& argv, const std::string& stderr_path) {
    testsupport::Launched l =
        testsupport::Launch({.argv = argv, .stderr_path = stderr_path, .capture_stdout = true});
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
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_fd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 299) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
      pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

inline std::string URLFor(int port) { return "https://127.0.0.1:" + std::to_string(port); }

// nginx with HTTP/2 and a client-certificate check. `locations` is the
// configuration inside the server block, e.g.
//   location / { return 200 '{"nextHeartbeatSeconds":30}'; }
// Useful variables in replies: $connection (the connection's serial
// number), $server_protocol, $ssl_protocol and $ssl_client_s_dn. TLS 1.2
// and 1.3 are on unless `locations` sets ssl_protocols itself.
class Nginx {
 public:
  // Empty on success, else why it failed (with nginx's error log).
  std::string Start(const std::string& dir, const std::string& locations) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      const std::string conf = dir + "/nginx.conf";
      WriteFile(conf,
                "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "pid " +
                    dir + "/nginx.pid;\nerror_log " + dir +
                    "/error.log warn;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log off;\n  default_type application/json;\n"
                    "  client_body_temp_path " +
                    dir +
                    "/body;\n"
                    "  proxy_temp_path " +
                    dir +
                    "/proxy;\n"
                    "  fastcgi_temp_path " +
                    dir +
                    "/fastcgi;\n"
                    "  uwsgi_temp_path " +
                    dir +
                    "/uwsgi;\n"
                    "  scgi_temp_path " +
                    dir +
                    "/scgi;\n"
                    "  server {\n"
                    "    listen 127.0.0.1:" +
                    std::to_string(port_) +
                    " ssl http2;\n"
                    "    ssl_certificate " +
                    dir +
                    "/server.crt;\n"
                    "    ssl_certificate_key " +
                    dir +
                    "/server.key;\n"
                    "    ssl_client_certificate " +
                    dir +
                    "/ca.crt;\n"
                    "    ssl_verify_client on;\n"
                    "    ssl_session_tickets off;\n"
                    "    keepalive_timeout 60s;\n" +
                    // nginx 1.22 leaves TLS 1.3 out unless told.
                    (locations.find("ssl_protocols") == std::string::npos
                         ? "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                         : "") +
                    locations + "\n  }\n}\n");
      // Debian keeps nginx in /usr/sbin, which a user's PATH may lack.
      const std::string binary = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
      std::string err = process_.Start({binary, "-p", dir, "-c", conf, "-e", dir + "/error.log"},
                                       dir + "/nginx.stderr");
      if (!err.empty()) return err;
      for (int i = 0; i < 200; ++i) {
        if (Connects(port_)) return "";
        if (!process_.Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      process_.Stop();
      // Another program may have taken the port; try a new one.
      if (ReadFile(dir + "/error.log").find("Address already in use") == std::string::npos) break;
    }
    return "nginx did not start: " + ReadFile(dir + "/error.log") + ReadFile(dir + "/nginx.stderr");
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] std::string URL() const { return URLFor(port_); }

 private:
  Process process_;
  int port_ = -1;
};

inline std::string TestdataDir() {
#ifdef MORLEND_AGENT_TESTDATA
  return MORLEND_AGENT_TESTDATA;
#else
  const char* src = getenv("MORLEND_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/internal/agent/testdata";
#endif
}

// scripted_server.py over TLS with the routes in `routes_json` (see that
// file); every request it receives is logged as one JSON line in
// dir/requests.log.
class ScriptedServer {
 public:
  std::string Start(const std::string& dir, const std::string& routes_json) {
    dir_ = dir;
    WriteFile(dir + "/routes.json", routes_json);
    std::string err = process_.Start({"python3", TestdataDir() + "/scripted_server.py", dir},
                                     dir + "/server.stderr");
    if (!err.empty()) return err;
    auto line = process_.ReadLine(std::chrono::seconds(10));
    if (!line || line->empty()) {
      return "scripted server did not start: " + ReadFile(dir + "/server.stderr");
    }
    port_ = std::stoi(*line);
    return "";
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] std::string URL() const { return URLFor(port_); }
  // The request log, one JSON object a line.
  [[nodiscard]] std::string Requests() const { return ReadFile(dir_ + "/requests.log"); }

 private:
  Process process_;
  std::string dir_;
  int port_ = -1;
};

// Accepts TCP connections into its backlog and never reads or writes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::string URL() const { return URLFor(port_); }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace morlend::agent::testservers
