/*
 * Finds Docker containers from the host filesystem alone. It lists the process table, reads each
 * process's unified cgroup path to pick out container ids and runtime services, then describes
 * each container from its cgroup files (running state, memory, CPU, pids) and from its main
 * process in the process table (command, start time, uid, capabilities, seccomp, docker.sock
 * mount). Every read goes through Root, which keeps paths below its directory and limits file and
 * line sizes; an unreadable file leaves a field unknown instead of failing. CollectContainersFrom
 * ties the steps together and explains an empty or incomplete result in the report's note.
 */
#include "internal/collect/collector/containers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace morlend::collect::collector {
namespace {

// Splits at runs of ASCII white space.
std::vector<std::string_view> splitFields(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls `fn` with each line (without its line feed or a carriage return
// before it).
template <typename Fn>
void eachLine(std::string_view text, Fn&& fn) {
  // Stops early when fn returns false; a trailing line feed produces no empty final line, because
  // text is then empty.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// False if any line, measured without its line feed, is longer than kMaxLineBytes; empty text
// fits.
bool linesFit(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl;
    if (len > kMaxLineBytes) return false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

// Accepts one optional leading '+', which from_chars rejects on its own, but not "++". The whole
// string must be consumed, so "12 " and "" fail; a '-' is left to from_chars, so negatives parse.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Base-16 counterpart of parseDecimal into an unsigned value; a leading '-' is refused explicitly,
// and "000001ffffffffff" parses.
bool parseHex(std::string_view s, uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A positive process id.
bool parsePid(std::string_view s, int64_t& out) { return parseDecimal(s, out) && out >= 1; }

// Exactly 64 digits or lower-case letters a to f; anything else fails.
bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Unlike splitFields, empty segments are kept: "/a//b" gives "", "a", "", "b", and an empty path
// gives one empty segment.
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The process table or the cgroup hierarchy, every read confined below it.
// A file that cannot be read, or is larger than kMaxFileBytes, is not known.
class Root {
 public:
  explicit Root(std::string path) : dir_(std::move(path)) {}
  [[nodiscard]] const std::string& path() const { return dir_.path(); }

  // The whole content of `rel` (a relative path), or nullopt.
  [[nodiscard]] std::optional<std::string> Read(const std::string& rel) const {
    // The size limit is passed to the confined read, and any failure becomes nullopt.
    auto text = dir_.Read(rel, kMaxFileBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
  }

  // A read whose lines all fit the line limit.
  [[nodiscard]] std::optional<std::string> ReadLines(const std::string& rel) const {
    auto text = Read(rel);
    if (text && !linesFit(*text)) return std::nullopt;
    return text;
  }

  // The names of the root's own entries, sorted; nullopt when unlistable.
  [[nodiscard]] std::optional<std::vector<std::string>> List() const {
    // The descriptor is released from fd only after fdopendir succeeds, since closedir then closes
    // it.
    auto fd = dir_.Open(".", O_RDONLY | O_DIRECTORY);
    if (!fd) return std::nullopt;
    DIR* dir = fdopendir(fd->get());
    if (dir == nullptr) return std::nullopt;
    fd->Release();  // closedir closes it
    std::vector<std::string> names;
    // errno is cleared because readdir returns null both at the end of the directory and on error;
    // only a changed errno tells the two apart.
    errno = 0;
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    const bool failed = errno != 0;
    closedir(dir);
    if (failed) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  base::ConfinedDir dir_;
};

using Keyed = std::map<std::string, int64_t, std::less<>>;

// nullopt when the file cannot be read or when ParseKeyed rejects an over-long line.
std::optional<Keyed> readKeyedFile(const Root& root, const std::string& rel) {
  auto text = root.Read(rel);
  if (!text) return std::nullopt;
  return detail::ParseKeyed(*text);
}

// A missing key reads as 0, whereas find keeps absence distinct.
int64_t lookup(const Keyed& k, std::string_view key) {
  auto it = k.find(key);
  return it == k.end() ? 0 : it->second;
}

std::optional<int64_t> find(const Keyed& k, std::string_view key) {
  auto it = k.find(key);
  if (it == k.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> readInt(const Root& root, const std::string& rel) {
  auto text = root.Read(rel);
  int64_t v;
  if (!text || !parseDecimal(base::TrimSpace(*text), v)) return std::nullopt;
  return v;
}

// The literal "max" and unparsable text both give nullopt, so an unlimited cgroup reports no
// memory limit.
std::optional<int64_t> readMemoryMax(const Root& root, const std::string& rel) {
  auto text = root.Read(rel);
  if (!text) return std::nullopt;
  const std::string_view t = base::TrimSpace(*text);
  int64_t v;
  if (t == "max" || !parseDecimal(t, v)) return std::nullopt;
  return v;
}

// Finds the mountinfo entry for /proc of type proc and checks its super options for a hidepid=
// value other than 0 or off. Returning !found stops the scan at the first hit; an unreadable
// mountinfo counts as no hidepid.
bool hidepidInForce(const Root& proc, const std::string& rel) {
  auto text = proc.ReadLines(rel);
  if (!text) return false;
  bool found = false;
  eachLine(*text, [&](std::string_view line) {
    auto m = detail::ParseMountinfoLine(line);
    if (!m || m->mount_point != "/proc" || m->fs_type != "proc") return true;
    std::string_view opts = m->super_options;
    while (true) {
      const size_t comma = opts.find(',');
      const std::string_view opt = opts.substr(0, comma);
      if (opt.starts_with("hidepid=")) {
        const std::string_view value = opt.substr(8);
        if (value != "0" && value != "off") found = true;
      }
      if (comma == std::string_view::npos) break;
      opts.remove_prefix(comma + 1);
    }
    return !found;
  });
  return found;
}

// Returns an explanation when the scan is known to be blind, and an empty string otherwise. A
// unified cgroup path of "/" for the agent itself is taken as a private cgroup namespace.
std::string scanObstruction(const Root& proc) {
  if (hidepidInForce(proc, "self/mountinfo")) {
    return "/proc is mounted with hidepid, so this unprivileged agent can only see its own "
           "processes; container state cannot be read from the host filesystem in that "
           "configuration";
  }
  if (auto own = proc.ReadLines("self/cgroup")) {
    if (detail::UnifiedCgroupPath(*own) == "/") {
      return "this agent is in a private cgroup namespace and sees its own cgroup as the root, "
             "so the host's container cgroups are not visible to it";
    }
  }
  return {};
}

struct Found {
  std::vector<int64_t> pids;
  std::string cgroup_path;
};

struct Scan {
  std::map<std::string, Found> containers;  // by id, so in byte order
  bool runtime_seen = false;
};

// Only numeric entries are read. A process in a runtime service's cgroup only sets runtime_seen; a
// process in a container cgroup is grouped under its id, and the first cgroup path seen for that
// id is kept.
Scan scanProcesses(const Root& proc, const std::vector<std::string>& listing) {
  Scan scan;
  for (const std::string& name : listing) {
    int64_t pid;
    if (!parsePid(name, pid)) continue;
    auto cgroup = proc.ReadLines(name + "/cgroup");
    if (!cgroup) continue;
    auto path = detail::UnifiedCgroupPath(*cgroup);
    if (!path) continue;
    if (detail::IsRuntimeService(*path)) {
      scan.runtime_seen = true;
      continue;
    }
    std::string id = detail::DockerContainerID(*path);
    if (id.empty()) continue;
    Found& found = scan.containers[id];
    found.pids.push_back(pid);
    if (found.cgroup_path.empty()) found.cgroup_path = *path;
    scan.runtime_seen = true;
  }
  return scan;
}

// Boot time in seconds from the btime line of stat; 0 when the file is unreadable or has no such
// line, which later makes every start time unknown.
int64_t bootTime(const Root& proc) {
  auto text = proc.ReadLines("stat");
  if (!text) return 0;
  int64_t boot = 0;
  eachLine(*text, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return true;
    int64_t v;
    if (!parseDecimal(base::TrimSpace(line.substr(6)), v)) return true;
    boot = v;
    return false;
  });
  return boot;
}

// All capability bits up to cap_last_cap: a value of 40 gives (1 << 41) - 1. A value outside
// 0..62, or an unreadable file, falls back to that same 41-bit set.
uint64_t fullCapabilitySet(const Root& proc) {
  auto last = readInt(proc, "sys/kernel/cap_last_cap");
  if (last && *last >= 0 && *last <= 62) return (uint64_t{1} << (*last + 1)) - 1;
  return (uint64_t{1} << 41) - 1;
}

// The positive ids in a cgroup.procs file; nullopt when unreadable.
std::optional<std::vector<int64_t>> cgroupProcs(const Root& cgroup, const std::string& rel) {
  auto text = cgroup.Read(rel);
  if (!text) return std::nullopt;
  std::vector<int64_t> ids;
  for (std::string_view f : splitFields(*text)) {
    int64_t pid;
    if (parsePid(f, pid)) ids.push_back(pid);
  }
  return ids;
}

// The fields after "NSpid:" in a status file, one pid for each nested pid namespace, with the
// innermost last.
std::vector<std::string_view> namespacePids(std::string_view status) {
  std::vector<std::string_view> out;
  eachLine(status, [&](std::string_view line) {
    if (!line.starts_with("NSpid:")) return true;
    out = splitFields(line.substr(6));
    return false;
  });
  return out;
}

// The first id, in ascending order, whose innermost namespace pid is "1", which means the init of
// its own pid namespace. Failing that, the smallest id; 0 when the list is empty. A single NSpid
// field never matches the first rule.
int64_t mainPID(const Root& proc, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    auto status = proc.ReadLines(std::to_string(id) + "/status");
    if (!status) continue;
    const auto ns = namespacePids(*status);
    if (ns.size() >= 2 && ns.back() == "1") return id;
  }
  return ids.empty() ? 0 : ids.front();
}

// Takes the start time in ticks since boot from the 20th field after the last ')', so a command
// name that contains spaces or parentheses does not shift the fields. The ticks are divided by
// 100: btime 1700000000 with 12345 ticks gives 1700000123. Overflow, missing fields or a zero boot
// time give nullopt.
std::optional<base::Timestamp> processStart(const Root& proc, const std::string& rel,
                                            int64_t boot) {
  auto text = proc.Read(rel);
  if (!text || boot == 0) return std::nullopt;
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  const auto fields = splitFields(std::string_view(*text).substr(paren + 1));
  int64_t ticks;
  if (fields.size() < 20 || !parseDecimal(fields[19], ticks)) return std::nullopt;
  int64_t seconds;
  if (__builtin_add_overflow(boot, ticks / 100, &seconds)) return std::nullopt;
  return base::Timestamp::UTC(absl::FromUnixSeconds(seconds));
}

// seccomp_seen separates a "Seccomp: 0" line from a status file with no Seccomp line, so a missing
// line never reads as disabled.
struct ProcessStatus {
  int64_t uid = 0;
  uint64_t cap_eff = 0;
  int64_t seccomp = 0;
  bool seccomp_seen = false;
};

// Uses the first field of the Uid, CapEff (hex) and Seccomp lines; a value that does not parse
// leaves the default.
std::optional<ProcessStatus> readProcessStatus(const Root& proc, const std::string& rel) {
  auto text = proc.ReadLines(rel);
  if (!text) return std::nullopt;
  ProcessStatus st;
  eachLine(*text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    const auto fields = splitFields(line.substr(colon + 1));
    if (fields.empty()) return true;
    if (key == "Uid") {
      int64_t v;
      if (parseDecimal(fields[0], v)) st.uid = v;
    } else if (key == "CapEff") {
      uint64_t v;
      if (parseHex(fields[0], v)) st.cap_eff = v;
    } else if (key == "Seccomp") {
      int64_t v;
      if (parseDecimal(fields[0], v)) {
        st.seccomp = v;
        st.seccomp_seen = true;
      }
    }
    return true;
  });
  return st;
}

// Trims trailing slashes, except for a lone "/", then returns what follows the last slash:
// "/run/docker.sock/" gives "docker.sock", and "/" stays "/".
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Whether any mount point in the process's mountinfo has docker.sock as its last element; nullopt
// when the file is unreadable.
std::optional<bool> hasDockerSocketMount(const Root& proc, const std::string& rel) {
  auto text = proc.ReadLines(rel);
  if (!text) return std::nullopt;
  bool found = false;
  eachLine(*text, [&](std::string_view line) {
    auto m = detail::ParseMountinfoLine(line);
    if (m && lastElement(m->mount_point) == "docker.sock") found = true;
    return !found;
  });
  return found;
}

// The posture fields are set only when both status and mountinfo were read, so posture_known never
// covers a half-filled posture. privileged requires every bit of the full capability set to be
// effective.
void describeMainProcess(Container& c, const Root& proc, int64_t boot, uint64_t full_caps) {
  const std::string dir = std::to_string(c.main_pid) + "/";
  if (auto comm = proc.Read(dir + "comm")) c.command = std::string(base::TrimSpace(*comm));
  c.started_at = processStart(proc, dir + "stat", boot);
  const auto status = readProcessStatus(proc, dir + "status");
  const auto docker_sock = hasDockerSocketMount(proc, dir + "mountinfo");
  if (status && docker_sock) {
    c.posture_known = true;
    c.runs_as_root = status->uid == 0;
    c.privileged = full_caps != 0 && (status->cap_eff & full_caps) == full_caps;
    c.seccomp_disabled = status->seccomp_seen && status->seccomp == 0;
    c.docker_socket_mounted = *docker_sock;
  }
}

Container describeContainer(const Root& proc, const Root& cgroup, const std::string& id,
                            const Found& found, int64_t boot, uint64_t full_caps) {
  Container c;
  c.id = id;
  c.short_id = id.substr(0, 12);
  // Relative to the cgroup root, and never above it.
  std::string dir = detail::CleanAbsolute(found.cgroup_path).substr(1);
  dir = dir.empty() ? "" : dir + "/";

  const auto procs = cgroupProcs(cgroup, dir + "cgroup.procs");
  // An unreadable or empty cgroup.procs falls back to the pids seen in the process table.
  std::vector<int64_t> ids = procs && !procs->empty() ? *procs : found.pids;
  std::sort(ids.begin(), ids.end());
  c.main_pid = mainPID(proc, ids);

  // Without cgroup.events the container is taken as running and not paused, since a process was
  // found in it during the scan.
  if (auto events = readKeyedFile(cgroup, dir + "cgroup.events")) {
    c.running = lookup(*events, "populated") == 1;
    c.paused = lookup(*events, "frozen") == 1;
  } else {
    c.running = true;
    c.paused = false;
  }

  // Used memory is memory.current minus inactive_file from memory.stat: 500 current with 200
  // inactive gives 300. A missing inactive_file subtracts 0, a negative result is clamped to 0,
  // and an overflow saturates.
  if (auto current = readInt(cgroup, dir + "memory.current")) {
    int64_t used = *current;
    if (auto stat = readKeyedFile(cgroup, dir + "memory.stat")) {
      if (__builtin_sub_overflow(*current, lookup(*stat, "inactive_file"), &used)) {
        used = *current < 0 ? 0 : INT64_MAX;  // hostile values; saturate
      }
    }
    c.memory_bytes = std::max<int64_t>(used, 0);
  }
  c.memory_limit_bytes = readMemoryMax(cgroup, dir + "memory.max");
  if (auto events = readKeyedFile(cgroup, dir + "memory.events")) {
    c.oom_kills = find(*events, "oom_kill");
  }
  if (auto cpu = readKeyedFile(cgroup, dir + "cpu.stat")) {
    // Microsecond counters are truncated to whole seconds: 2999999 gives 2.
    if (auto usage = find(*cpu, "usage_usec")) c.cpu_seconds = *usage / 1000000;
    if (auto throttled = find(*cpu, "throttled_usec"))
      c.cpu_throttled_seconds = *throttled / 1000000;
  }

  // pids_source records where the count came from: pids.current first, then the process-table scan
  // when cgroup.procs was unreadable, and otherwise the cgroup.procs count, which may be zero.
  if (auto pids = readInt(cgroup, dir + "pids.current")) {
    c.pids = *pids;
    c.pids_source = "pids.current";
  } else if (!procs) {
    c.pids = static_cast<int64_t>(found.pids.size());
    c.pids_source = "/proc";
  } else {
    c.pids = static_cast<int64_t>(procs->size());
    c.pids_source = "cgroup.procs";
  }

  // main_pid is 0 only when no id was found, and then the per-process files are skipped.
  if (c.main_pid > 0) describeMainProcess(c, proc, boot, full_caps);
  return c;
}

}  // namespace

namespace detail {

// Splits the line at " - ": the fifth field before it is the mount point, and the first and third
// fields after it are the filesystem type and the super options. Lines with fewer fields are
// rejected.
std::optional<MountEntry> ParseMountinfoLine(std::string_view line) {
  const size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto before = splitFields(line.substr(0, sep));
  const auto after = splitFields(line.substr(sep + 3));
  if (before.size() < 5 || after.size() < 3) return std::nullopt;
  return MountEntry{before[4], after[0], after[2]};
}

// Parses "key value" lines and keeps each key whose second field is a decimal; a repeated key
// keeps its last value. One over-long line rejects the whole text.
std::optional<std::map<std::string, int64_t, std::less<>>> ParseKeyed(std::string_view text) {
  if (!linesFit(text)) return std::nullopt;
  Keyed out;
  eachLine(text, [&](std::string_view line) {
    const auto f = splitFields(line);
    int64_t v;
    if (f.size() >= 2 && parseDecimal(f[1], v)) out.insert_or_assign(std::string(f[0]), v);
    return true;
  });
  return out;
}

// The trimmed path from the first line that starts with "0::"; nullopt when there is no such line.
std::optional<std::string> UnifiedCgroupPath(std::string_view cgroup_file) {
  std::optional<std::string> out;
  eachLine(cgroup_file, [&](std::string_view line) {
    if (!line.starts_with("0::")) return true;
    out = std::string(base::TrimSpace(line.substr(3)));
    return false;
  });
  return out;
}

// True when any segment names the docker or containerd service, or is a snap service such as
// "snap.docker.dockerd.service".
bool IsRuntimeService(std::string_view cgroup_path) {
  for (std::string_view seg : splitSlash(cgroup_path)) {
    if (seg == "docker.service" || seg == "containerd.service") return true;
    if (seg.starts_with("snap.docker.") && seg.ends_with(".service")) return true;
  }
  return false;
}

// Kubernetes pod cgroups are excluded first. Then either a "docker-<id>.scope" segment or a
// "docker" segment followed by the id is accepted, for example "/system.slice/docker-<64
// hex>.scope" or "/docker/<64 hex>". The first match wins, and anything else gives an empty
// string.
std::string DockerContainerID(std::string_view cgroup_path) {
  const auto segs = splitSlash(cgroup_path);
  for (std::string_view seg : segs) {
    if (seg == "kubepods" || seg == "kubepods.slice" || seg.starts_with("kubepods-")) return {};
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.ends_with(".scope")) {
      seg.remove_suffix(6);
      if (seg.starts_with("docker-") && isLowerHex64(seg.substr(7))) {
        return std::string(seg.substr(7));
      }
      continue;
    }
    if (seg == "docker" && i + 1 < segs.size() && isLowerHex64(segs[i + 1])) {
      return std::string(segs[i + 1]);
    }
  }
  return {};
}

// ".." drops the last kept segment and is ignored at the top, so the result never climbs above
// "/"; input with no segments gives "/".
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : splitSlash(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace detail

// The obstruction check runs before the listing so that its specific reason wins over the generic
// cannot-read note. total counts every container found, and at most kMaxContainers of them are
// described, in id order. A note about an obstruction makes scan_complete false; otherwise the
// note explains an empty result and is cleared when containers were found.
ContainerReport CollectContainersFrom(const std::string& proc_root,
                                      const std::string& cgroup_root) {
  const Root proc(proc_root);
  const Root cgroup(cgroup_root);
  ContainerReport report;
  std::string note = scanObstruction(proc);
  auto listing = proc.List();
  if (!listing && note.empty()) {
    note = "this agent cannot read " + proc_root + ", so it cannot see any process on this host";
  }
  // A process table that cannot be listed scans nothing instead of failing.
  const Scan scan = scanProcesses(proc, listing ? *listing : std::vector<std::string>{});
  report.total = static_cast<int64_t>(scan.containers.size());
  // Boot time and the full capability set are read once and shared by every container.
  const int64_t boot = bootTime(proc);
  const uint64_t full_caps = fullCapabilitySet(proc);
  for (const auto& [id, found] : scan.containers) {
    if (report.containers.size() == kMaxContainers) break;
    report.containers.push_back(describeContainer(proc, cgroup, id, found, boot, full_caps));
  }
  report.truncated = report.total > static_cast<int64_t>(kMaxContainers);
  if (!note.empty()) {
    report.scan_complete = false;
    report.note = note;
  } else {
    report.scan_complete = true;
    if (!report.containers.empty()) {
      report.note.clear();
    } else if (scan.runtime_seen) {
      report.note =
          "a container runtime is running and no container holds a process; a container that has "
          "exited leaves no cgroup and is not visible from the host filesystem";
    } else {
      report.note = "no container runtime is visible on this host";
    }
  }
  return report;
}

// Reads the host's real /proc and /sys/fs/cgroup; the context is unused, and the report itself is
// always produced, so only the encoding can fail.
base::Result<json::Value> ContainersCollector::Collect(const base::Context&) const {
  return json::Encode(CollectContainersFrom("/proc", "/sys/fs/cgroup"));
}

}  // namespace morlend::collect::collector
