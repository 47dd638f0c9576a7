// A stand-in privileged helper for the tests: serves one behaviour per
// socket, one forked process per connection.
//
//   privsep-test-helper [--lifetime SECONDS] [--owner PID] BEHAVIOUR:PATH[:MODE] ...
//
// It binds and listens on every PATH (chmod MODE, octal, when given), then
// forks into the background in a process group of its own, prints that
// process's id on standard output and exits, so a caller knows the sockets
// are ready once it has the id. The id is printed only once the group
// exists, so signalling the group (kill -PID) right away reaches it. The
// server exits on SIGTERM, after --lifetime seconds (default 300), or when
// process PID ends, whichever comes first; ending for its owner it takes
// its connection processes with it. Its standard streams are /dev/null and
// it closes every other descriptor it inherited, so it never holds a test
// runner's pipes open.
//
// Behaviours (each reads the whole request first unless said otherwise):
//   refuse   {"exitCode":4,"error":"..."}: what a correct helper says to the probe
//   answer0  {"exitCode":0}
//   echo     exit code 0, "output" the exact request bytes, "error" "eof" once
//            end of input was seen
//   extra    unknown members around exitCode 3
//   close    closes without a byte
//   exact    a reply of exactly 1048576 bytes
//   over     a reply of 1048577 bytes
//   flood    writes without end until the agent goes away
//   stall    reads the request, then never answers
//   noread   reads nothing and never answers
//   early    reads 16 bytes, answers and closes before the request is complete
//   twice    two objects in one reply
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Socket {
  std::string behaviour;
  std::string path;
  int fd = -1;
};

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of input (or `max` bytes); false on an error.
bool readRequest(int fd, std::string& out, size_t max = size_t{1} << 24) {
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Waits until the agent has closed its end (or a minute has passed).
void awaitHangup(int fd) {
  pollfd p{fd, 0, 0};
  ::poll(&p, 1, 60000);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      (void)std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// {"exitCode":0,"output":"aaa..."} of exactly `size` bytes.
std::string replyOfSize(size_t size) {
  const std::string head = "{\"exitCode\":0,\"output\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

void serve(const std::string& behaviour, int fd) {
  std::string req;
  if (behaviour == "noread") {
    awaitHangup(fd);
    return;
  }
  if (behaviour == "early") {
    char buf[16];
    size_t got = 0;
    while (got < sizeof(buf)) {
      ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writeAll(fd, "{\"exitCode\":0}");
    return;
  }
  if (!readRequest(fd, req)) return;
  if (behaviour == "refuse") {
    writeAll(fd, "{\"exitCode\":4,\"error\":\"this helper does not serve that intent\"}");
  } else if (behaviour == "answer0") {
    writeAll(fd, "{\"exitCode\":0}");
  } else if (behaviour == "echo") {
    writeAll(fd, "{\"exitCode\":0,\"output\":" + jsonString(req) + ",\"error\":\"eof\"}");
  } else if (behaviour == "extra") {
    writeAll(fd, "{\"version\":2,\"exitCode\":3,\"error\":\"not in the window\",\"extra\":{}}\n");
  } else if (behaviour == "exact") {
    writeAll(fd, replyOfSize(1048576));
  } else if (behaviour == "over") {
    writeAll(fd, replyOfSize(1048577));
  } else if (behaviour == "flood") {
    const std::string chunk(65536, ' ');
    while (writeAll(fd, chunk)) {
    }
  } else if (behaviour == "stall") {
    awaitHangup(fd);
  } else if (behaviour == "twice") {
    writeAll(fd, "{\"exitCode\":4} {\"exitCode\":0}");
  }
  // "close" and anything unknown: close without a reply.
}

int listenOn(const std::string& path, const char* mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  if (mode != nullptr &&
      ::chmod(path.c_str(), static_cast<mode_t>(std::strtol(mode, nullptr, 8))) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing the caller left open is kept: a descriptor inherited by
  // accident (a test runner's pipe) would stay open as long as the server.
  ::close_range(3, ~0U, 0);
  int lifetime = 300;
  pid_t owner = 0;
  std::vector<Socket> sockets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lifetime" && i + 1 < argc) {
      lifetime = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--owner" && i + 1 < argc) {
      owner = static_cast<pid_t>(std::atoi(argv[++i]));
      continue;
    }
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      (void)std::fprintf(stderr, "usage: %s [--lifetime S] BEHAVIOUR:PATH[:MODE] ...\n", argv[0]);
      return 2;
    }
    Socket s;
    s.behaviour = arg.substr(0, colon);
    std::string rest = arg.substr(colon + 1);
    std::string mode;
    if (const size_t m = rest.rfind(':'); m != std::string::npos) {
      mode = rest.substr(m + 1);
      rest = rest.substr(0, m);
    }
    s.path = rest;
    s.fd = listenOn(s.path, mode.empty() ? nullptr : mode.c_str());
    if (s.fd < 0) {
      (void)std::fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0], s.path.c_str(),
                         std::strerror(errno));
      return 1;
    }
    sockets.push_back(s);
  }

  // Opened before the fork, so that an owner that has already gone is
  // reported here rather than missed.
  const int owner_fd = owner > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, owner, 0)) : -1;
  if (owner > 0 && owner_fd < 0) {
    (void)std::fprintf(stderr, "%s: cannot watch process %d: %s\n", argv[0],
                       static_cast<int>(owner), std::strerror(errno));
    return 1;
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) {
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) return 1;  // the server died first
    std::printf("%d\n", static_cast<int>(pid));
    return 0;
  }
  ::close(ready[0]);
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  (void)::signal(SIGCHLD, SIG_IGN);  // connection processes reap themselves
  (void)::signal(SIGPIPE, SIG_IGN);
  ::alarm(static_cast<unsigned>(lifetime));  // the default action ends the server
  if (::write(ready[1], "r", 1) != 1) return 1;
  ::close(ready[1]);

  std::vector<pollfd> fds;
  fds.reserve(sockets.size() + 1);
  for (const Socket& s : sockets) fds.push_back({s.fd, POLLIN, 0});
  if (owner_fd >= 0) fds.push_back({owner_fd, POLLIN, 0});
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (owner_fd >= 0 && (fds.back().revents & POLLIN) != 0) {
      ::kill(0, SIGTERM);  // the whole group, this process included
      return 0;
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (::fork() == 0) {
        for (const Socket& s : sockets) ::close(s.fd);
        if (owner_fd >= 0) ::close(owner_fd);
        serve(sockets[i].behaviour, conn);
        ::close(conn);
        ::_exit(0);
      }
      ::close(conn);
    }
  }
}
