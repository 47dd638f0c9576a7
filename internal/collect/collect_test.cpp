// Gather with a fake platform and fake collectors: the order of the
// sources, what each failure leaves in the document, and the log lines.
#include "internal/collect/collect.h"

#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"
#include "internal/policy/policy.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect {
namespace {

using ::testing::ElementsAre;

// A sentinel, so the test can check with base::Is that Identify's error comes back unchanged
// rather than wrapped.
inline const base::Error ErrIdentity = base::NewSentinel("platform: no identity");

// Each operation either succeeds with its canned value or fails; every call
// is recorded in order.
class FakePlatform final : public Platform {
 public:
  // Each flag makes one operation fail; the operations without a flag always succeed.
  bool fail_identify = false, fail_packages = false, fail_reboot = false, fail_sub = false;
  std::optional<Subscription> subscription;
  std::vector<Package> packages;
  // mutable because the Platform methods are const; holds the call order that the tests compare
  // against.
  mutable std::vector<std::string> calls;

  base::Result<Distribution> Identify() const override {
    calls.push_back("Identify");
    if (fail_identify) return base::Fail(ErrIdentity);
    return Distribution{"debian", "debian", "bookworm", "12", "Debian GNU/Linux 12 (bookworm)",
                        true};
  }
  // Always fills report.source, so a test can see that the partial report is kept even when error
  // is set.
  RebootOutcome RebootRequired(const base::Context&) const override {
    calls.push_back("RebootRequired");
    RebootOutcome out;
    out.report.source = "needrestart failed";
    if (fail_reboot) out.error = base::Error("platform: needrestart: exit status 1");
    return out;
  }
  std::vector<std::string> SecurityOrigins() const override { return {}; }
  base::Result<std::optional<Subscription>> SubscriptionStatus(
      const base::Context&) const override {
    calls.push_back("SubscriptionStatus");
    if (fail_sub) return base::Fail("platform: pro exploded");
    // Returns the optional as configured: it is empty by default, which leaves Gather's zero
    // subscription in place.
    return subscription;
  }
  base::Result<std::vector<Package>> UpgradablePackages(const base::Context&) const override {
    calls.push_back("UpgradablePackages");
    if (fail_packages) return base::Fail("collect: simulating an upgrade: exit status 100");
    return packages;
  }
};

// Derives from both interfaces so GatherFrom's dynamic_cast finds the gate; the gate admits the
// section only when policy.containers.report is true.
class Gated final : public Collector, public PolicyGated {
 public:
  base::Result<json::Value> Collect(const base::Context&) const override {
    return json::Value("gated section");
  }
  std::string Name() const override { return "gated"; }
  bool PermittedBy(policy::Policy p) const override { return p.containers.report; }
};

// A CollectorFunc that either fails with "collect: NAME broke" or yields the string "NAME
// section".
std::shared_ptr<const Collector> func(std::string name, bool fail) {
  return std::make_shared<CollectorFunc>(
      name, [fail, name](const base::Context&) -> base::Result<json::Value> {
        if (fail) return base::Fail("collect: " + name + " broke");
        return json::Value(name + " section");
      });
}

// Captures the default logger's lines for one test.
class LogCapture {
 public:
  // Sends the default logger into an anonymous memory file for the life of the object; the
  // destructor points the logger back at stderr before closing the descriptor.
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    base::log::SetDefault(base::log::Logger(fd_));
  }
  ~LogCapture() {
    base::log::SetDefault(base::log::Logger(STDERR_FILENO));
    close(fd_);
  }
  // Each line as "LEVEL msg key=value ..." with the values as JSON.
  std::vector<std::string> Lines() const {
    // The buffer is sized from the file's end offset and filled with pread from offset 0.
    std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    (void)!pread(fd_, text.data(), text.size(), 0);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      auto v = json::Parse(text.substr(start, nl - start));
      start = nl + 1;
      if (!v || !v->is_object()) {
        out.push_back("unparsable line");
        continue;
      }
      std::string line;
      for (const json::Member& m : v->object()) {
        // The timestamp is dropped so the lines are stable; level and msg appear bare, and every
        // other field appears as key=JSON, in the object's member order.
        if (m.key == "time") continue;
        if (m.key == "level" || m.key == "msg") {
          line += (line.empty() ? "" : " ") + m.value.text();
        } else {
          line += " " + m.key + "=" + json::WriteCompact(m.value);
        }
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  int fd_;
};

// Test host sources: the unit listing either fails with a fixed D-Bus message or returns one
// running unit with truncated set; the kernel path defaults to the real file.
detail::HostSources sources(bool fail_units,
                            std::string kernel_path = "/proc/sys/kernel/osrelease") {
  detail::HostSources s;
  s.kernel_release_path = std::move(kernel_path);
  s.list_units = [fail_units](const base::Context&) -> base::Result<UnitList> {
    if (fail_units) return base::Fail("collect: connecting to systemd over D-Bus: no bus");
    return UnitList{{Unit{"a.service", "", "loaded", "active", "running"}}, true};
  };
  return s;
}

// Turns an encoding failure into text, so a mismatch shows the error in the comparison.
std::string encode(const Facts& f) {
  auto text = json::EncodeCompact(f);
  return text ? *text : "encode error: " + text.error().Message();
}

// With Identify failing, no later platform call happens and nothing is logged.
TEST(Gather, IdentifyFailureIsTheOnlyErrorAndStopsEverything) {
  LogCapture logs;
  FakePlatform platform;
  platform.fail_identify = true;
  auto facts = detail::GatherFrom(base::Context(), platform, {func("network", false)},
                                  policy::Default(), sources(false));
  ASSERT_FALSE(facts.has_value());
  EXPECT_TRUE(base::Is(facts.error(), ErrIdentity));
  EXPECT_EQ(facts.error().Message(), "platform: no identity");
  EXPECT_THAT(platform.calls, ElementsAre("Identify"));
  EXPECT_THAT(logs.Lines(), ElementsAre());
}

// Every fallible source fails at once, including a kernel path that does not exist, yet a document
// is returned. The expected JSON shows the zero package report, the kept reboot source and the
// subscription note, and it has no services or extra key.
TEST(Gather, EveryOtherFailureIsRecordedInItsSectionAndLogged) {
  LogCapture logs;
  FakePlatform platform;
  platform.fail_packages = platform.fail_reboot = platform.fail_sub = true;
  const std::string missing_kernel = "/nonexistent/collect_test/osrelease";
  auto facts = detail::GatherFrom(
      base::Context(), platform,
      {func("broken", true), std::make_shared<Gated>(), func("also-broken", true)},
      policy::Default(), sources(true, missing_kernel));
  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  EXPECT_THAT(platform.calls, ElementsAre("Identify", "UpgradablePackages", "RebootRequired",
                                          "SubscriptionStatus"));
  // The host name comes from the real uname, so the expected text is built from it.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(
      encode(*facts),
      std::string(R"({"hostname":")") + u.nodename +
          R"(","distribution":{"id":"debian","family":"debian","codename":"bookworm",)"
          R"x("version":"12","prettyName":"Debian GNU/Linux 12 (bookworm)","supported":true},)x"
          R"("kernel":"unknown","architecture":")" +
          std::string(BuildArchitecture()) +
          R"(","reboot":{"required":false,"serviceScanComplete":false,"conclusive":false,)"
          R"("source":"needrestart failed"},)"
          R"("subscription":{"applicable":true,"attached":false,)"
          R"("note":"status could not be read"},)"
          R"("packages":{"upgradableSecurity":0,"upgradableTotal":0,"incomplete":true}})");
  // Warnings follow the source order; under the default policy the Gated collector is refused at
  // debug level, so it adds no line.
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre(
          R"(WARN could not list upgradable packages error="collect: simulating an upgrade: exit status 100")",
          R"(WARN reboot check was incomplete error="platform: needrestart: exit status 1")",
          R"(WARN could not read subscription status error="platform: pro exploded")",
          R"(WARN could not list systemd units error="collect: connecting to systemd over D-Bus: no bus")",
          R"(WARN a collector failed; its section is absent from this report collector="broken" error="collect: broken broke")",
          R"(WARN a collector failed; its section is absent from this report collector="also-broken" error="collect: also-broken broke")"));
}

TEST(Gather, SuccessfulSourcesFillTheDocument) {
  LogCapture logs;
  FakePlatform platform;
  // 501 packages, every even index marked security: the expectations are 251 security updates, 500
  // kept entries and truncated set.
  for (int i = 0; i < 501; ++i) {
    platform.packages.push_back(
        Package{"p" + std::to_string(i), "1", "2", {"Debian:12/stable"}, i % 2 == 0, "amd64"});
  }
  const testsupport::TempDir dir;
  const std::string kernel = dir.File("osrelease");
  FILE* f = fopen(kernel.c_str(), "w");
  // The leading spaces and trailing blank lines check that the kernel release is trimmed.
  fputs("  6.1.0-28-amd64\n\n", f);
  fclose(f);

  policy::Policy allowing = policy::Default();
  allowing.containers.report = true;
  // One pass with the default policy, which withholds the Gated section, and one with
  // containers.report on, which admits it; the keys then read gated, network.
  for (bool permitted : {false, true}) {
    auto facts = detail::GatherFrom(
        base::Context(), platform, {std::make_shared<Gated>(), func("network", false)},
        permitted ? allowing : policy::Default(), sources(false, kernel));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->kernel, "6.1.0-28-amd64");
    EXPECT_EQ(facts->packages.upgradable_total, 501);
    EXPECT_EQ(facts->packages.upgradable_security, 251);
    EXPECT_EQ(facts->packages.packages.size(), 500u);
    EXPECT_TRUE(facts->packages.truncated);
    EXPECT_FALSE(facts->packages.incomplete);
    // No subscription record: the zero record.
    EXPECT_EQ(facts->subscription, Subscription{});
    EXPECT_THAT(facts->services, ElementsAre(Unit{"a.service", "", "loaded", "active", "running"}));
    EXPECT_TRUE(facts->services_truncated);
    std::vector<std::string> keys;
    for (const auto& [k, v] : facts->extra) keys.push_back(k);
    if (permitted) {
      EXPECT_THAT(keys, ElementsAre("gated", "network"));
    } else {
      EXPECT_THAT(keys, ElementsAre("network"));
    }
    EXPECT_EQ(facts->extra.at("network"), json::Value("network section"));
  }
  // The withheld section is logged at debug level only, which is dropped.
  EXPECT_THAT(logs.Lines(), ElementsAre());

  // A present subscription is copied into the document as given; with no collectors, extra is
  // empty and left out of the JSON.
  platform.subscription = Subscription{true, true, {{"esm-infra", "enabled"}}, ""};
  auto facts =
      detail::GatherFrom(base::Context(), platform, {}, policy::Default(), sources(false, kernel));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->subscription, *platform.subscription);
  EXPECT_TRUE(facts->extra.empty());
  EXPECT_EQ(encode(*facts).find("\"extra\""), std::string::npos);
}

// Points the system bus at a nonexistent socket so that the real unit listing fails, while the
// real kernel release file is read; exactly one warning is expected.
TEST(Gather, UsesTheRealSystemBusAndKernelRelease) {
  LogCapture logs;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/collect_test/bus", 1);
  FakePlatform platform;
  auto facts = Gather(base::Context(), platform, {}, policy::Default());
  // Unset right after the call so that later tests see the normal environment.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(facts.has_value());
  EXPECT_NE(facts->kernel, "unknown");
  EXPECT_EQ(facts->kernel.find('\n'), std::string::npos);
  EXPECT_TRUE(facts->services.empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0],
              ::testing::StartsWith("WARN could not list systemd units error=\"collect: "
                                    "connecting to systemd over D-Bus: "));
}

}  // namespace
}  // namespace morlend::collect
