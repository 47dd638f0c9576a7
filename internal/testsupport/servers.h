// HTTPS peers for the client's tests and benchmark, each on its own free
// port of 127.0.0.1 and demanding a client certificate from the test CA:
//   - Nginx: Debian's nginx with HTTP/2, for real ALPN and connection reuse;
//   - the scripted control plane (testsupport::ControlPlane) with only the
//     routes a test gives (RoutesOnly), for replies shaped byte by byte,
//     stalls and cut connections;
//   - SilentListener: a socket that completes TCP connects and never speaks.
// Every server is stopped and reaped when its object goes. Nothing here
// uses GoogleTest, so the benchmark can use it too; failures to start are
// returned as text.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/testsupport/control_plane.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/poll_until.h"

namespace morlend::testsupport {

using testsupport::Connects;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::URLFor;
using testsupport::WriteBytes;
using testsupport::testpki::TestPKI;

// A control-plane script that answers with `routes` (a JSON object of path
// to reply, see testsupport/testdata/control_plane.py) and with a bare 404
// on every path they do not name, so that no stateful default answers.
inline std::string RoutesOnly(const std::string& routes) {
  const size_t open = routes.find('{');
  const size_t first = routes.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = first == std::string::npos || routes[first] == '}';
  // A later "*" (the test's own) replaces this one.
  return R"({"routes": {"*": {"status": 404})" + (empty ? "}" : ", " + routes.substr(open + 1)) +
         "}";
}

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
      WriteBytes(conf,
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
      // Up once it takes connections; a child that died will not be.
      bool up = false;
      PollUntil(
          [&] {
            up = Connects(port_);
            return up || !process_.Running();
          },
          std::chrono::seconds(2), std::chrono::milliseconds(10));
      if (up) return "";
      process_.Stop();
      // Another program may have taken the port; try a new one.
      if (ReadBytes(dir + "/error.log").find("Address already in use") == std::string::npos) break;
    }
    return "nginx did not start: " + ReadBytes(dir + "/error.log") +
           ReadBytes(dir + "/nginx.stderr");
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] std::string URL() const { return URLFor(port_); }

 private:
  Process process_;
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

}  // namespace morlend::testsupport
