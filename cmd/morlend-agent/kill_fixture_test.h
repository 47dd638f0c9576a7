// What the kill test does to processes and files besides starting the
// agent: finding the processes a helper's activator started, and waking the
// moment a file is renamed into a directory (a state file written through
// WriteFileAtomic lands by a rename).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/testsupport/testsupport.h"

namespace morlend::testsupport {

// Every process's parent, from /proc/PID/stat.
inline std::map<pid_t, pid_t> ParentsOfAll() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read without throwing: a process may end while it is read.
    std::string stat(512, '\0');
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, stat.data(), stat.size());
    ::close(fd);
    stat.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // The name in parentheses may hold anything; the state and the parent
    // follow its last closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    out[std::atoi(name.c_str())] = std::atoi(stat.c_str() + close + 4);
  }
  return out;
}

// The children of `parent`, each with all its descendants after it.
inline std::vector<std::vector<pid_t>> ChildTrees(pid_t parent) {
  const std::map<pid_t, pid_t> parents = ParentsOfAll();
  std::vector<std::vector<pid_t>> out;
  for (const auto& [pid, ppid] : parents) {
    if (ppid != parent) continue;
    std::vector<pid_t> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i) {
      for (const auto& [p, pp] : parents) {
        if (pp == tree[i]) tree.push_back(p);
      }
    }
    out.push_back(std::move(tree));
  }
  return out;
}

// The names of the files `pid` holds open whose path ends in `suffix`.
inline std::vector<std::string> OpenFiles(pid_t pid, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.ends_with(suffix)) out.push_back(target);
  }
  return out;
}

// SIGKILLs every process of `tree`, the top first, so that none of it goes
// on working (as when the machine goes down).
inline void KillTree(const std::vector<pid_t>& tree) {
  for (const pid_t pid : tree) ::kill(pid, SIGKILL);
}

// Watches `dir` for files renamed into it.
class RenameWatch {
 public:
  explicit RenameWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Waits until one of `names` has been renamed into the directory
  // `times` more times since the last call (renames before that are
  // counted too), or `timeout` passed; true on the rename.
  bool Await(const std::set<std::string>& names, int times, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (seen_ < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && names.contains(ev->name)) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    seen_ -= times;
    return true;
  }
  // Forgets the renames seen so far.
  void Drain() {
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
    seen_ = 0;
  }

 private:
  int fd_ = -1;
  int seen_ = 0;
};

}  // namespace morlend::testsupport
