// Starting the peers that tests run (servers, stand-in helpers, the binary
// under test) so that none of them outlives the test process or holds its
// output streams. A child started here
//   - gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG),
//     and gives up at once when that parent was already gone before the
//     setting took hold;
//   - keeps only descriptors 0 to 2 of the parent's, so a pipe the test
//     runner reads is never held by a server it does not know about;
//   - reads /dev/null and writes its output to the files given (or a pipe
//     the caller reads), never to the test's own streams.
// Programs that fork into the background leave the parent-death signal
// behind; they take the test's process id (OwnerArg) and watch it
// themselves. Header-only and free of GoogleTest, so that benchmarks may
// use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morlend::testsupport {

struct LaunchSpec {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH
  // Where standard output and standard error go: a file (created or
  // truncated), "" for /dev/null. With capture_stdout, standard output is a
  // pipe whose read end Launched::out holds instead.
  std::string stdout_path{};
  std::string stderr_path{};
  bool capture_stdout = false;
  bool append = false;  // open the files for appending
};

struct Launched {
  pid_t pid = -1;
  int out = -1;       // read end of the child's standard output, or -1
  std::string error;  // why it could not start; empty on success
};

// The arguments that make a backgrounding server watch this process.
inline std::vector<std::string> OwnerArg() { return {"--owner", std::to_string(::getpid())}; }

namespace launch_detail {

// Between fork and exec only async-signal-safe calls: every string the
// child needs is prepared before the fork.
[[noreturn]] inline void Child(pid_t parent, char* const* argv, const char* out_path,
                               const char* err_path, int out_pipe, int flags) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(126);
  const auto target = [&](const char* path) {
    return path[0] == '\0' ? null : ::open(path, flags | O_CLOEXEC, 0644);
  };
  const int out = out_pipe >= 0 ? out_pipe : target(out_path);
  const int err = target(err_path);
  if (out < 0 || err < 0) ::_exit(126);
  // dup2 clears close-on-exec on the copies; every other descriptor goes.
  if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
  ::execvp(argv[0], argv);
  ::_exit(127);
}

}  // namespace launch_detail

inline Launched Launch(const LaunchSpec& spec) {
  Launched l;
  if (spec.argv.empty()) {
    l.error = "nothing to start";
    return l;
  }
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (spec.capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) {
    l.error = std::string("pipe: ") + std::strerror(errno);
    return l;
  }
  const int flags = O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    launch_detail::Child(parent, argv.data(), spec.stdout_path.c_str(), spec.stderr_path.c_str(),
                         fds[1], flags);
  }
  if (fds[1] >= 0) ::close(fds[1]);
  if (pid < 0) {
    l.error = std::string("fork: ") + std::strerror(errno);
    if (fds[0] >= 0) ::close(fds[0]);
    return l;
  }
  l.pid = pid;
  l.out = fds[0];
  return l;
}

// Runs a program that starts a server in the background and prints what
// the caller needs (its process id, a port) before it exits: everything it
// printed, once its standard output closed, and its exit status (-1 when
// it did not exit normally).
struct Finished {
  std::string out;
  int status = -1;
  std::string error;
};

inline Finished RunToEnd(const LaunchSpec& spec) {
  LaunchSpec s = spec;
  s.capture_stdout = true;
  Launched l = Launch(s);
  Finished f;
  if (!l.error.empty()) {
    f.error = l.error;
    return f;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(l.out, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    f.out.append(buf, static_cast<size_t>(n));
  }
  ::close(l.out);
  int status = 0;
  while (::waitpid(l.pid, &status, 0) < 0 && errno == EINTR) {
  }
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// What became of the peers a process had started once it was killed with
// SIGKILL, the way a crashed or timed-out test ends.
struct Aftermath {
  std::vector<std::string> started;  // "NAME ID" as the process reported them
  std::vector<std::string> left;     // those still running after the wait
  bool streams_closed = false;       // its output pipe saw end of file
  std::string error;                 // the experiment itself went wrong
};

// Runs `start` in a process whose standard output and error are a pipe,
// as a test runner gives a test. `start` starts peers and writes one line
// "NAME PID" for each to the descriptor it is given (a negative PID names
// a process group). The process is then killed with SIGKILL and, for up to
// `patience`, the pipe is watched for end of file and every peer for its
// end. The whole experiment runs in a child that adopts the orphans
// (PR_SET_CHILD_SUBREAPER) and reaps them, so an ended peer never lingers
// as a zombie and no process id can be reused before it is checked.
inline Aftermath StartThenKill(const std::function<void(int report)>& start,
                               std::chrono::seconds patience) {
  Aftermath a;
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) {
    a.error = "pipe2 failed";
    return a;
  }
  const pid_t reaper = ::fork();
  if (reaper == 0) {
    ::close(result[0]);
    std::ostringstream out;
    int streams[2], report[2];
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::pipe2(streams, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
      out << "error setting up\n";
    } else if (const pid_t victim = ::fork(); victim == 0) {
      ::dup2(streams[1], 1);
      ::dup2(streams[1], 2);
      ::close(streams[0]);
      ::close(report[0]);
      start(report[1]);
      ::close(report[1]);
      while (true) ::pause();
    } else {
      ::close(streams[1]);
      ::close(report[1]);
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(report[0]);
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);
      std::vector<std::pair<std::string, pid_t>> peers;
      std::istringstream in(text);
      for (std::string name; in >> name;) {
        long id = 0;
        in >> id;
        peers.emplace_back(name, static_cast<pid_t>(id));
        out << "started " << name << " " << id << "\n";
      }
      const auto gone = [](pid_t id) { return id == 0 || (::kill(id, 0) != 0 && errno == ESRCH); };
      const auto until = std::chrono::steady_clock::now() + patience;
      bool closed = false;
      while (std::chrono::steady_clock::now() < until) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd p{streams[0], POLLIN, 0};
        if (!closed && ::poll(&p, 1, 100) > 0) {
          closed = ::read(streams[0], buf, sizeof buf) == 0;
        } else if (closed) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool all = closed;
        for (const auto& [name, id] : peers) all = all && gone(id);
        if (all) break;
      }
      if (closed) out << "closed\n";
      for (const auto& [name, id] : peers) {
        if (!gone(id)) {
          out << "left " << name << " " << id << "\n";
          ::kill(id, SIGKILL);  // no experiment leaves anything behind
        }
      }
    }
    const std::string s = out.str();
    ssize_t unused = ::write(result[1], s.data(), s.size());
    (void)unused;
    ::_exit(0);
  }
  ::close(result[1]);
  if (reaper < 0) {
    ::close(result[0]);
    a.error = "fork failed";
    return a;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(result[0]);
  ::waitpid(reaper, nullptr, 0);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("started ")) a.started.push_back(line.substr(8));
    if (line.starts_with("left ")) a.left.push_back(line.substr(5));
    if (line == "closed") a.streams_closed = true;
    if (line.starts_with("error")) a.error = line;
  }
  return a;
}

}  // namespace morlend::testsupport
