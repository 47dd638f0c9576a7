// The "containers" section of the facts: Docker containers seen from the
// host's process table and its unified cgroup hierarchy, without talking to
// any container runtime. Everything is read below two roots given by the
// caller ("/proc" and "/sys/fs/cgroup" on a host), and the section says when
// the view is obstructed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/timestamp.h"
#include "internal/collect/collector.h"
#include "internal/json/record.h"

namespace morlend::collect::collector {

// The most containers described in one report.
inline constexpr size_t kMaxContainers = 200;

struct Container {
  std::string id;  // 64 lower-case hex digits
  std::string short_id;
  int64_t main_pid = 0;
  std::string command;
  std::optional<base::Timestamp> started_at;  // UTC, whole seconds
  bool running = false;
  bool paused = false;
  std::optional<int64_t> memory_bytes;
  std::optional<int64_t> memory_limit_bytes;
  std::optional<int64_t> cpu_seconds;
  std::optional<int64_t> cpu_throttled_seconds;
  int64_t pids = 0;
  std::string pids_source;  // "pids.current", "cgroup.procs" or "/proc"
  std::optional<int64_t> oom_kills;
  bool posture_known = false;
  bool runs_as_root = false;
  bool privileged = false;
  bool seccomp_disabled = false;
  bool docker_socket_mounted = false;

  static constexpr auto JsonFields() {
    using C = Container;
    return std::make_tuple(
        json::Field("id", &C::id), json::Field("shortId", &C::short_id),
        json::Field("mainPid", &C::main_pid, json::kOmitEmpty),
        json::Field("command", &C::command, json::kOmitEmpty),
        json::Field("startedAt", &C::started_at, json::kOmitEmpty),
        json::Field("running", &C::running), json::Field("paused", &C::paused),
        json::Field("memoryBytes", &C::memory_bytes, json::kOmitEmpty),
        json::Field("memoryLimitBytes", &C::memory_limit_bytes, json::kOmitEmpty),
        json::Field("cpuSeconds", &C::cpu_seconds, json::kOmitEmpty),
        json::Field("cpuThrottledSeconds", &C::cpu_throttled_seconds, json::kOmitEmpty),
        json::Field("pids", &C::pids), json::Field("pidsSource", &C::pids_source, json::kOmitEmpty),
        json::Field("oomKills", &C::oom_kills, json::kOmitEmpty),
        json::Field("postureKnown", &C::posture_known), json::Field("runsAsRoot", &C::runs_as_root),
        json::Field("privileged", &C::privileged),
        json::Field("seccompDisabled", &C::seccomp_disabled),
        json::Field("dockerSocketMounted", &C::docker_socket_mounted));
  }
};

struct ContainerReport {
  std::vector<Container> containers;  // ascending ID, at most kMaxContainers; [] when none
  int64_t total = 0;                  // every container found, described or not
  bool truncated = false;
  bool scan_complete = false;
  std::string note;

  static constexpr auto JsonFields() {
    using R = ContainerReport;
    return std::make_tuple(json::Field("containers", &R::containers),
                           json::Field("total", &R::total),
                           json::Field("truncated", &R::truncated, json::kOmitEmpty),
                           json::Field("scanComplete", &R::scan_complete),
                           json::Field("note", &R::note, json::kOmitEmpty));
  }
};

// The report for the process table under `proc_root` and the cgroup
// hierarchy under `cgroup_root`. Never fails: each unreadable or malformed
// file removes only what it would have supplied. Files are opened so that
// their resolution cannot leave the root they belong to (a ".." or a
// symbolic link pointing elsewhere makes the file unreadable), each is read
// whole up to kMaxFileBytes, and a file with a line over kMaxLineBytes
// counts as unreadable.
[[nodiscard]] ContainerReport CollectContainersFrom(const std::string& proc_root,
                                                    const std::string& cgroup_root);

inline constexpr size_t kMaxFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

// The "containers" collector: the report for the host's /proc and
// /sys/fs/cgroup, reported only when local policy sets containers.report.
// It reads local files only and never fails, so it ignores its context.
class ContainersCollector final : public Collector, public PolicyGated {
 public:
  [[nodiscard]] base::Result<json::Value> Collect(const base::Context& ctx) const override;
  [[nodiscard]] std::string Name() const override { return "containers"; }
  [[nodiscard]] bool PermittedBy(policy::Policy p) const override { return p.containers.report; }
};

// The internal steps, for tests and fuzzers.
namespace detail {

struct MountEntry {
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view super_options;
};
// One mount-table line: the 5th field before " - " and the 1st and 3rd
// after it; nullopt when either side has too few fields.
[[nodiscard]] std::optional<MountEntry> ParseMountinfoLine(std::string_view line);

// A keyed file's content: "key value" lines whose second field is a decimal
// int64; later keys win. nullopt when a line is longer than kMaxLineBytes.
[[nodiscard]] std::optional<std::map<std::string, int64_t, std::less<>>> ParseKeyed(
    std::string_view text);

// The 64-digit id of a Docker container's cgroup path (systemd driver
// ".../docker-ID.scope", cgroupfs driver ".../docker/ID"), or "" for any
// other path and for every path under a Kubernetes pod.
[[nodiscard]] std::string DockerContainerID(std::string_view cgroup_path);

// The rest of the first "0::" line, trimmed; nullopt without one.
[[nodiscard]] std::optional<std::string> UnifiedCgroupPath(std::string_view cgroup_file);

[[nodiscard]] bool IsRuntimeService(std::string_view cgroup_path);

// "/" + path, cleaned lexically: never above "/".
[[nodiscard]] std::string CleanAbsolute(std::string_view path);

}  // namespace detail

}  // namespace morlend::collect::collector
