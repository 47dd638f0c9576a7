// A private mount namespace for the real binary under test: the fixed
// paths it reads and writes (/etc/morlend, /run/morlend, /var/lib, host
// programs such as /usr/bin/apt-get, the boot id) are the test's own inside
// it, and nothing on the machine changes.
//
// MountNamespace collects the steps in order and gives the argument list of
// `unshare --mount --propagation private` that takes them and then runs a
// command in the namespace. Every path is quoted for the shell that takes
// the steps, so a path with blanks or quotes stays one path. A failed step
// ends the command with that step's status before the command runs.
//
//   MountNamespace ns;
//   ns.EtcMorlend(dir.File("etc-up")).RunMorlend().Bind(stand_in, "/usr/bin/apt-get");
//   Launch({.argv = ns.Argv({AgentBin(), "doctor"})});
//
// Header-only and free of GoogleTest.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlend::testsupport {

// `text` as one word of sh: in single quotes, each single quote written as
// '\''.
inline std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `words` as one command line of sh, each word quoted by ShellQuote and
// separated by a blank.
inline std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + ShellQuote(w);
  return out;
}

class MountNamespace {
 public:
  // The path of a file the kernel gives each boot its id in.
  static constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";

  // A fresh, empty tmpfs over the directory `dir`, with `mode`.
  MountNamespace& Tmpfs(const std::string& dir, mode_t mode = 0755) {
    return step("mount -t tmpfs -o mode=" + octal(mode) + " tmpfs " + ShellQuote(dir));
  }

  // mkdir -p `path`, then chmod `mode` on it (not on the parents it made).
  MountNamespace& MakeDir(const std::string& path, mode_t mode = 0755) {
    return step("mkdir -p " + ShellQuote(path))
        .step("chmod " + octal(mode) + " " + ShellQuote(path));
  }

  // An overlay over the machine's directory `dir` whose upper layer is the
  // test's directory `upper`: what `upper` holds shows over `dir`, and what
  // is written below `dir` in the namespace lands in `upper`. The overlay's
  // work directory is `upper` followed by ".work", on the same file system;
  // both are made when they do not exist.
  MountNamespace& Overlay(const std::string& dir, const std::string& upper) {
    const std::string work = upper + ".work";
    step("mkdir -p " + ShellQuote(upper) + " " + ShellQuote(work));
    // The option text is one word; overlayfs itself takes no escaping, so
    // the paths must be free of commas and colons.
    return step("mount -t overlay overlay -o " +
                ShellQuote("lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work) + " " +
                ShellQuote(dir));
  }

  // Overlay("/etc", upper) and a directory /etc/morlend, as an installed
  // host has (what `upper`/morlend holds is already there).
  MountNamespace& EtcMorlend(const std::string& upper) {
    return Overlay("/etc", upper).step("mkdir -p /etc/morlend");
  }

  // A tmpfs of mode 0755 over /run and a directory /run/morlend of mode
  // 0755 on it, where the helper sockets live.
  MountNamespace& RunMorlend() { return Tmpfs("/run", 0755).MakeDir("/run/morlend", 0755); }

  // mount --bind `source` `target`: the existing file or directory
  // `target` shows `source`, e.g. a stand-in script over /usr/bin/apt-get.
  MountNamespace& Bind(const std::string& source, const std::string& target) {
    return step("mount --bind " + ShellQuote(source) + " " + ShellQuote(target));
  }

  // mount --bind -o ro `source` `target`: as Bind, and nothing in the
  // namespace writes below `target` (the source stays writable outside it),
  // e.g. another program's state that a binary may read and never change.
  MountNamespace& BindReadOnly(const std::string& source, const std::string& target) {
    return step("mount --bind -o ro " + ShellQuote(source) + " " + ShellQuote(target));
  }

  // The file `file` (one line, a boot id) over the kernel's boot id, so the
  // binary sees another boot of the host.
  MountNamespace& BootId(const std::string& file) { return Bind(file, kBootIdPath); }

  // Copies the test's file `source` to `target` inside the namespace (after
  // the mounts before it, so onto a tmpfs or overlay they made).
  MountNamespace& Copy(const std::string& source, const std::string& target) {
    return step("cp " + ShellQuote(source) + " " + ShellQuote(target));
  }

  // Any other step, as shell text the caller quoted: a marker file, a link.
  MountNamespace& Shell(std::string text) { return step(std::move(text)); }

  // The steps alone, one a line, for a script that makes the namespace
  // itself (a fixture's own set-up hook); they stop at the first that fails
  // only where that script runs under `set -e`.
  [[nodiscard]] std::string Steps() const {
    std::string text;
    for (const std::string& s : steps_) text += s + "\n";
    return text;
  }

  // The shell text of the steps, stopping at the first that fails, then
  // `exec "$@"`.
  [[nodiscard]] std::string Script() const { return "set -e\n" + Steps() + "exec \"$@\"\n"; }

  // The argument list that makes the namespace, takes the steps and then
  // runs `command` (argv[0] looked up in PATH) in it. For shell text (a
  // redirection, a program in the background), pass {"sh", "-c", TEXT}; for
  // a script file, ShellWords(Argv(...)) is its command line.
  [[nodiscard]] std::vector<std::string> Argv(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private",
                                     "sh",      "-c",      Script(),        "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

 private:
  MountNamespace& step(std::string text) {
    steps_.push_back(std::move(text));
    return *this;
  }

  static std::string octal(mode_t mode) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
  }

  std::vector<std::string> steps_;
};

}  // namespace morlend::testsupport
