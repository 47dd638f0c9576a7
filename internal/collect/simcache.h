// Reusing the upgrade simulation while nothing it reads has changed.
//
// One simulation costs seconds of CPU and tens of megabytes, and on an idle
// host its answer is the same from one heartbeat to the next. A
// SimulationCache keeps the last successful list of upgradable packages
// with a key made of the identity and change times of every input the
// package tool reads: the tool itself, the dpkg database with its updates
// journal and architectures, the apt lists and extended states, everything
// under /etc/apt, and the machine id (phased updates depend on it). Each
// path contributes its device, inode, size, type and mode, and its
// modification and change times in nanoseconds, read with statx (following
// symbolic links); a directory contributes every entry below it as well,
// and a path that cannot be read contributes its error.
//
// The cache belongs to the running agent's heartbeat cycle, which reaches
// it through a CachedPlatform view. Everything else (the facts command, the
// intents) asks the platform itself and simulates afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collect/platform_interface.h"
#include "internal/collect/records.h"

namespace morlend::collect {

// How long a kept simulation may be reused with an unchanged key.
inline constexpr absl::Duration kSimulationMaxAge = absl::Hours(1);
// A result is not kept when an input changed this shortly before the key
// was read: file times have a coarse granularity, so a second change within
// it could leave every time and the size as they were.
inline constexpr absl::Duration kInputSettleTime = absl::Seconds(2);
// A key covers at most this many paths; a larger tree is not cacheable and
// every call simulates.
inline constexpr size_t kMaxSimulationInputs = 20000;

// The simulation's inputs on this host.
[[nodiscard]] std::vector<std::string> SimulationInputs();
// The same paths below `root` ("/tmp/x" gives "/tmp/x/usr/bin/apt-get", ...).
[[nodiscard]] std::vector<std::string> SimulationInputsUnder(std::string_view root);

struct SimulationCacheOptions {
  std::vector<std::string> inputs = SimulationInputs();
  absl::Duration max_age = kSimulationMaxAge;
  std::function<absl::Time()> now = [] { return absl::Now(); };
};

// Not safe for concurrent use; serves one platform.
class SimulationCache {
 public:
  SimulationCache() : SimulationCache(SimulationCacheOptions{}) {}
  explicit SimulationCache(SimulationCacheOptions options) : options_(std::move(options)) {}

  // `platform`'s upgradable packages. The kept list is returned when the
  // key is the one it was kept with and it is younger than the maximum age
  // (a clock that went back counts as too old). Otherwise the platform is
  // asked, and its answer is kept only when it succeeded, the key could be
  // read whole and no input changed within kInputSettleTime before the key
  // was read. An error is the platform's, unchanged; it drops what was kept.
  [[nodiscard]] base::Result<std::vector<Package>> UpgradablePackages(const Platform& platform,
                                                                      const base::Context& ctx);

 private:
  struct Kept {
    std::string key;
    absl::Time at;
    std::vector<Package> packages;
  };
  SimulationCacheOptions options_;
  std::optional<Kept> kept_;
};

// `platform` with UpgradablePackages answered through `cache`; every other
// operation is the platform's own. Both must outlive the view.
class CachedPlatform final : public Platform {
 public:
  CachedPlatform(const Platform& platform, SimulationCache& cache)
      : platform_(platform), cache_(cache) {}

  [[nodiscard]] base::Result<Distribution> Identify() const override {
    return platform_.Identify();
  }
  [[nodiscard]] RebootOutcome RebootRequired(const base::Context& ctx) const override {
    return platform_.RebootRequired(ctx);
  }
  [[nodiscard]] std::vector<std::string> SecurityOrigins() const override {
    return platform_.SecurityOrigins();
  }
  [[nodiscard]] base::Result<std::optional<Subscription>> SubscriptionStatus(
      const base::Context& ctx) const override {
    return platform_.SubscriptionStatus(ctx);
  }
  [[nodiscard]] base::Result<std::vector<Package>> UpgradablePackages(
      const base::Context& ctx) const override {
    return cache_.UpgradablePackages(platform_, ctx);
  }

 private:
  const Platform& platform_;
  SimulationCache& cache_;
};

}  // namespace morlend::collect
