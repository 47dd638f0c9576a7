// The simulation cache over a fixture root: a stand-in apt-get that counts
// its runs, the real Debian platform, and each kind of input change.
#include "internal/collect/simcache.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/digest.h"
#include "internal/collect/collect.h"
#include "internal/collect/platform/debian.h"
#include "internal/collect/test_util.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect {
namespace {

using collect::testing::FixturePath;
using collect::testing::WriteFile;
using testsupport::ReadBytes;

const Distribution kBookworm{"debian", "debian", "bookworm", "12", "Debian GNU/Linux 12", true};

// A host tree with every input of the simulation, and an apt-get that
// appends a line to "runs" and prints recorded Debian output (or fails while
// "fail" exists).
class Root {
 public:
  Root() {
    for (const char* dir :
         {"usr/bin", "var/lib/dpkg/updates", "var/lib/apt/lists/partial", "etc/apt/sources.list.d",
          "etc/apt/preferences.d", "etc/apt/apt.conf.d", "etc/apt/trusted.gpg.d"}) {
      std::filesystem::create_directories(Path(dir));
    }
    WriteFile(Path("var/lib/dpkg/status"), "Package: apt\nStatus: install ok installed\n");
    WriteFile(Path("var/lib/dpkg/arch"), "amd64\n");
    WriteFile(Path("var/lib/apt/extended_states"), "Package: apt\nAuto-Installed: 0\n");
    WriteFile(Path("var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease"), "Origin\n");
    WriteFile(Path("etc/apt/sources.list.d/debian.sources"), "Types: deb\n");
    WriteFile(Path("etc/machine-id"), std::string(32, 'a') + "\n");
    WriteAptGet("");
  }

  [[nodiscard]] std::string Path(const std::string& rel) const { return dir_.File(rel); }
  [[nodiscard]] std::string AptGet() const { return Path("usr/bin/apt-get"); }

  // Replaces apt-get the way a package upgrade does: a new file renamed
  // over the old one. `extra` goes before the output.
  void WriteAptGet(const std::string& extra) const {
    const std::string tmp = Path("usr/bin/apt-get.new");
    WriteFile(tmp,
              "#!/bin/sh\necho run >> " + Path("runs") + "\n" + extra + "[ -e " + Path("fail") +
                  " ] && { echo 'E: no lock' >&2; exit 100; }\ncat " +
                  FixturePath("apt-debian12.txt") + "\n",
              0755);
    ASSERT_EQ(rename(tmp.c_str(), AptGet().c_str()), 0);
  }

  [[nodiscard]] int Runs() const {
    const std::string text = ReadBytes(Path("runs"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  [[nodiscard]] Host HostOf() const {
    Host host;
    host.apt_get = AptGet();
    host.allowlist = {AptGet()};
    host.needrestart = Path("usr/sbin/needrestart");  // absent: a partial reboot report
    host.reboot_marker = Path("run/reboot-required");
    host.reboot_packages = Path("run/reboot-required.pkgs");
    return host;
  }

 private:
  testsupport::TempDir dir_;
};

// A clock the test moves by hand, starting a minute ahead of the real one
// so that the fixture's fresh files have settled.
struct Clock {
  absl::Time now = absl::Now() + absl::Minutes(1);
  std::function<absl::Time()> Fn() {
    return [this] { return now; };
  }
};

SimulationCacheOptions optionsFor(const Root& root, Clock& clock) {
  return SimulationCacheOptions{.inputs = SimulationInputsUnder(root.Path("")),
                                .max_age = kSimulationMaxAge,
                                .now = clock.Fn()};
}

void setMtime(const std::string& path, absl::Time t) {
  const timespec ts = absl::ToTimespec(t);
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(SimulationCache, EachKindOfInputChangeRunsTheToolAgain) {
  struct Case {
    std::string name;
    std::function<void(const Root&)> change;
  } cases[] = {
      {"touched status",
       [](const Root& r) {
         setMtime(r.Path("var/lib/dpkg/status"), absl::Now() - absl::Hours(2));
       }},
      {"status rewritten in place, same size",
       [](const Root& r) {
         WriteFile(r.Path("var/lib/dpkg/status"), "Package: apt\nStatus: deinstall ok install\n");
       }},
      {"dpkg journal entry",
       [](const Root& r) { WriteFile(r.Path("var/lib/dpkg/updates/0000"), ""); }},
      {"foreign architecture added",
       [](const Root& r) { WriteFile(r.Path("var/lib/dpkg/arch"), "amd64\ni386\n"); }},
      {"new list file",
       [](const Root& r) {
         WriteFile(
             r.Path("var/lib/apt/lists/security.debian.org_dists_bookworm-security_InRelease"),
             "Origin\n");
       }},
      {"list file removed",
       [](const Root& r) {
         std::filesystem::remove(
             r.Path("var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease"));
       }},
      {"package marked manual",
       [](const Root& r) {
         WriteFile(r.Path("var/lib/apt/extended_states"), "Package: apt\nAuto-Installed: 1\n");
       }},
      {"new preferences file",
       [](const Root& r) { WriteFile(r.Path("etc/apt/preferences.d/pin"), "Package: *\n"); }},
      {"sources file replaced by rename",
       [](const Root& r) {
         WriteFile(r.Path("etc/apt/sources.list.d/new"), "Types: deb\n");
         std::filesystem::rename(r.Path("etc/apt/sources.list.d/new"),
                                 r.Path("etc/apt/sources.list.d/debian.sources"));
       }},
      {"apt.conf snippet",
       [](const Root& r) { WriteFile(r.Path("etc/apt/apt.conf"), "APT {};\n"); }},
      {"replaced apt-get", [](const Root& r) { r.WriteAptGet("true\n"); }},
      {"machine id",
       [](const Root& r) { WriteFile(r.Path("etc/machine-id"), std::string(32, 'b') + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    Clock clock;
    SimulationCache cache(optionsFor(root, clock));
    const platform::Debian debian(kBookworm, root.HostOf());

    auto first = cache.UpgradablePackages(debian, base::Context());
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(first->size(), 159u);
    auto again = cache.UpgradablePackages(debian, base::Context());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(root.Runs(), 1) << "an unchanged host reuses the kept simulation";
    EXPECT_EQ(*again, *first);

    // File times tick coarsely; let the change land on a later tick, as
    // it does on a host between two heartbeats.
    usleep(20'000);
    c.change(root);
    clock.now += absl::Minutes(1);
    auto changed = cache.UpgradablePackages(debian, base::Context());
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    EXPECT_EQ(root.Runs(), 2);
    EXPECT_EQ(*changed, *first);
    // The new state is kept in its turn.
    ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
    EXPECT_EQ(root.Runs(), 2);
  }
}

TEST(SimulationCache, KeptResultExpiresAfterAnHourOrWhenTheClockGoesBack) {
  Root root;
  Clock clock;
  SimulationCache cache(optionsFor(root, clock));
  const platform::Debian debian(kBookworm, root.HostOf());
  auto ask = [&] { ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value()); };

  ask();
  clock.now += absl::Minutes(59);
  ask();
  EXPECT_EQ(root.Runs(), 1);
  clock.now += absl::Minutes(1);  // exactly an hour old
  ask();
  EXPECT_EQ(root.Runs(), 2);
  clock.now -= absl::Seconds(1);  // the clock was stepped back
  ask();
  EXPECT_EQ(root.Runs(), 3);
  ask();
  EXPECT_EQ(root.Runs(), 3);
}

TEST(SimulationCache, FailureIsNeverKept) {
  Root root;
  Clock clock;
  SimulationCache cache(optionsFor(root, clock));
  const platform::Debian debian(kBookworm, root.HostOf());

  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  // A failure that comes with a change of input (the lock file lives
  // outside the inputs, so the test changes the preferences as well).
  WriteFile(root.Path("fail"), "");
  WriteFile(root.Path("etc/apt/preferences.d/pin"), "Package: *\n");
  for (int i = 0; i < 2; ++i) {
    auto failed = cache.UpgradablePackages(debian, base::Context());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "collect: simulating an upgrade: run: " + root.AptGet() +
                                            ": exit status 100 (stderr: E: no lock)");
  }
  EXPECT_EQ(root.Runs(), 3);

  // With the failure gone and no input changed, the next call runs again.
  std::filesystem::remove(root.Path("fail"));
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 4);
}

TEST(SimulationCache, InputChangedJustBeforeTheKeyIsReadIsNotKept) {
  Root root;
  Clock clock;
  clock.now = absl::Now();  // the fixture's files were written a moment ago
  SimulationCache cache(optionsFor(root, clock));
  const platform::Debian debian(kBookworm, root.HostOf());

  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 2);
  clock.now += kInputSettleTime + absl::Seconds(1);
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 3);
}

TEST(SimulationCache, UnreadableOrMissingInputsAreStillWatched) {
  Root root;
  Clock clock;
  SimulationCache cache(optionsFor(root, clock));
  const platform::Debian debian(kBookworm, root.HostOf());
  std::filesystem::remove(root.Path("etc/machine-id"));
  const std::string hidden = root.Path("etc/apt/trusted.gpg.d");
  WriteFile(hidden + "/key.gpg", "");
  ASSERT_EQ(chmod(hidden.c_str(), 0), 0);
  // Root may list it all the same; the mode change is in the key either way.
  struct Restore {
    std::string path;
    ~Restore() { chmod(path.c_str(), 0755); }
  } restore{hidden};

  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 1);
  // The missing file appears.
  WriteFile(root.Path("etc/machine-id"), std::string(32, 'c') + "\n");
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 2);
  // The unlisted directory becomes listable (its mode is part of the key).
  ASSERT_EQ(chmod(hidden.c_str(), 0755), 0);
  ASSERT_TRUE(cache.UpgradablePackages(debian, base::Context()).has_value());
  EXPECT_EQ(root.Runs(), 3);
}

// What the cycle sends must not depend on whether the simulation was kept:
// the document and its digest from a run, from a reuse and from the bare
// platform (as the facts command asks it) are the same bytes.
TEST(SimulationCache, FactsAndDigestAreTheSameCachedOrFresh) {
  Root root;
  Clock clock;
  SimulationCache cache(optionsFor(root, clock));
  const platform::Debian debian(kBookworm, root.HostOf());
  const CachedPlatform cached(debian, cache);
  detail::HostSources sources;
  sources.list_units = [](const base::Context&) -> base::Result<UnitList> { return UnitList{}; };
  auto document = [&](const Platform& p) {
    auto facts = detail::GatherFrom(base::Context(), p, {}, policy::Default(), sources);
    EXPECT_TRUE(facts.has_value());
    auto bytes = canonical::Marshal(*facts);
    auto digest = canonical::Digest(*facts);
    EXPECT_TRUE(bytes.has_value() && digest.has_value());
    return std::make_pair(*bytes, *digest);
  };

  const auto ran = document(cached);
  const auto reused = document(cached);
  EXPECT_EQ(root.Runs(), 1);
  const auto fresh = document(debian);
  const auto fresh_again = document(debian);
  EXPECT_EQ(root.Runs(), 3) << "the platform itself keeps nothing";

  EXPECT_NE(ran.first.find("\"upgradableTotal\":159"), std::string::npos) << ran.first;
  EXPECT_EQ(reused.first, ran.first);
  EXPECT_EQ(fresh.first, ran.first);
  EXPECT_EQ(fresh_again.first, ran.first);
  EXPECT_EQ(reused.second, ran.second);
  EXPECT_EQ(fresh.second, ran.second);
}

}  // namespace
}  // namespace morlend::collect
