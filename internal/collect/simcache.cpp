#include "internal/collect/simcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace morlend::collect {
namespace {

// The paths apt-get reads for a simulation, as absolute paths.
constexpr std::string_view kInputs[] = {
    "/usr/bin/apt-get",   "/var/lib/dpkg/status", "/var/lib/dpkg/updates",
    "/var/lib/dpkg/arch", "/var/lib/apt/lists",   "/var/lib/apt/extended_states",
    "/etc/apt",           "/etc/machine-id",
};

// Directories deeper than this below an input are not descended into (a
// symbolic link loop ends here too).
constexpr int kMaxDepth = 8;

// The key of a set of inputs: one record per path, separated by NULs (a
// path never holds one).
struct InputKey {
  std::string bytes;
  size_t paths = 0;
  bool complete = true;
  absl::Time newest_change = absl::InfinitePast();
};

// Appends the numbers separated by blanks, then a NUL.
void appendRecord(std::string& out, std::initializer_list<uint64_t> numbers) {
  for (uint64_t n : numbers) {
    out += std::to_string(n);
    out += ' ';
  }
  out += '\0';
}

absl::Time timeOf(const struct statx_timestamp& t) {
  return absl::FromUnixSeconds(t.tv_sec) + absl::Nanoseconds(t.tv_nsec);
}

void appendPath(InputKey& key, const std::string& path, int depth) {
  if (!key.complete) return;
  if (++key.paths > kMaxSimulationInputs) {
    key.complete = false;
    return;
  }
  key.bytes += path;
  key.bytes += '\0';
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) {
    key.bytes += "error ";
    appendRecord(key.bytes, {static_cast<uint64_t>(errno)});
    return;
  }
  appendRecord(key.bytes, {sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, sx.stx_size, sx.stx_mode,
                           static_cast<uint64_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec,
                           static_cast<uint64_t>(sx.stx_ctime.tv_sec), sx.stx_ctime.tv_nsec});
  key.newest_change = std::max(key.newest_change, timeOf(sx.stx_ctime));
  if (!S_ISDIR(sx.stx_mode) || depth >= kMaxDepth) return;

  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    key.bytes += "error listing ";
    appendRecord(key.bytes, {static_cast<uint64_t>(errno)});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) {
    // A listing cut short would leave out entries that may change.
    key.complete = false;
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) appendPath(key, path + "/" + name, depth + 1);
}

InputKey readKey(const std::vector<std::string>& inputs) {
  InputKey key;
  for (const std::string& path : inputs) appendPath(key, path, 0);
  return key;
}

}  // namespace

std::vector<std::string> SimulationInputs() { return SimulationInputsUnder(""); }

std::vector<std::string> SimulationInputsUnder(std::string_view root) {
  std::vector<std::string> out;
  for (std::string_view path : kInputs) out.push_back(std::string(root) + std::string(path));
  return out;
}

base::Result<std::vector<Package>> SimulationCache::UpgradablePackages(const Platform& platform,
                                                                       const base::Context& ctx) {
  // The clock first: an input that changes after this instant but before
  // its times are read shows as too recent, and the result is not kept.
  const absl::Time now = options_.now();
  const InputKey key = readKey(options_.inputs);
  if (kept_ && key.complete && kept_->key == key.bytes) {
    const absl::Duration age = now - kept_->at;
    if (age >= absl::ZeroDuration() && age < options_.max_age) return kept_->packages;
  }
  kept_.reset();
  base::Result<std::vector<Package>> packages = platform.UpgradablePackages(ctx);
  if (packages && key.complete && key.newest_change <= now - kInputSettleTime) {
    kept_ = Kept{.key = key.bytes, .at = now, .packages = *packages};
  }
  return packages;
}

}  // namespace morlend::collect
