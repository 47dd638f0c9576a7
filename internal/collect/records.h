// The records fact collection reports about the host, and the Platform
// through which distribution-specific collection is done.
//
// Every record declares its JSON fields once, in order; the facts document
// and the intent results encode them through json::Encode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/record.h"

namespace morlend::collect {

// A distribution family: "ubuntu" or "debian".
using Family = std::string;
inline constexpr std::string_view kFamilyUbuntu = "ubuntu";
inline constexpr std::string_view kFamilyDebian = "debian";

// The host's release, as its os-release file describes it.
struct Distribution {
  std::string ID;          // os-release ID, lower-cased
  collect::Family Family;  // "ubuntu" or "debian"
  std::string Codename;    // release codename, lower-cased
  std::string Version;     // VERSION_ID as written
  std::string PrettyName;  // PRETTY_NAME as written
  bool Supported = false;  // the release is in the supported set

  // PrettyName, or "ID VERSION (CODENAME)" when it is empty.
  [[nodiscard]] std::string String() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Distribution::ID),
                           json::Field("family", &Distribution::Family),
                           json::Field("codename", &Distribution::Codename),
                           json::Field("version", &Distribution::Version),
                           json::Field("prettyName", &Distribution::PrettyName),
                           json::Field("supported", &Distribution::Supported));
  }
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

// One pending upgrade, as the package tool's simulation prints it.
struct Package {
  std::string Name;
  std::string CurrentVersion;  // empty for a package the upgrade newly installs
  std::string CandidateVersion;
  std::vector<std::string> Origins;  // archives offering the candidate, in the tool's order
  bool Security = false;             // at least one origin is a security origin
  std::string Architecture;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &Package::Name),
        json::Field("currentVersion", &Package::CurrentVersion, json::kOmitEmpty),
        json::Field("candidateVersion", &Package::CandidateVersion),
        json::Field("origins", &Package::Origins, json::kOmitEmpty),
        json::Field("security", &Package::Security),
        json::Field("architecture", &Package::Architecture, json::kOmitEmpty));
  }
  friend bool operator==(const Package&, const Package&) = default;
};

// The most packages a report lists; the counts always cover the whole list.
inline constexpr size_t kMaxReportedPackages = 500;

struct PackageReport {
  int64_t UpgradableSecurity = 0;  // over the whole list
  int64_t UpgradableTotal = 0;     // length of the whole list
  std::vector<Package> Packages;   // the first kMaxReportedPackages
  bool Truncated = false;          // the list was longer than that
  bool Incomplete = false;         // obtaining the list failed

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("upgradableSecurity", &PackageReport::UpgradableSecurity),
                           json::Field("upgradableTotal", &PackageReport::UpgradableTotal),
                           json::Field("packages", &PackageReport::Packages, json::kOmitEmpty),
                           json::Field("truncated", &PackageReport::Truncated, json::kOmitEmpty),
                           json::Field("incomplete", &PackageReport::Incomplete, json::kOmitEmpty));
  }
};

// The most reboot reasons a report carries.
inline constexpr size_t kMaxRebootReasons = 100;

// Whether the host needs a reboot, why, and how sure the answer is.
struct RebootReport {
  bool Required = false;
  std::vector<std::string> Reasons;  // marker packages, then a kernel line
  bool ReasonsTruncated = false;
  std::vector<std::string> Services;  // services to restart, uncapped
  bool ServiceScanComplete = false;   // needrestart saw every process (ran as root)
  bool Conclusive = false;            // the answer rests on a signal that worked
  std::string Source;                 // which signals said "reboot", or why none did

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("required", &RebootReport::Required),
        json::Field("reasons", &RebootReport::Reasons, json::kOmitEmpty),
        json::Field("reasonsTruncated", &RebootReport::ReasonsTruncated, json::kOmitEmpty),
        json::Field("services", &RebootReport::Services, json::kOmitEmpty),
        json::Field("serviceScanComplete", &RebootReport::ServiceScanComplete),
        json::Field("conclusive", &RebootReport::Conclusive),
        json::Field("source", &RebootReport::Source, json::kOmitEmpty));
  }
  friend bool operator==(const RebootReport&, const RebootReport&) = default;
};

// The outcome of one needrestart run.
struct NeedrestartResult {
  int64_t KernelStatus = 0;  // NEEDRESTART-KSTA; 0 when absent
  std::string RunningKernel;
  std::string ExpectedKernel;
  std::vector<std::string> Services;
  bool Installed = false;  // needrestart exists on the host (and was run)
  bool Failed = false;     // the run failed and produced nothing usable
  bool RanAsRoot = false;  // the agent's effective uid was 0 when it ran

  friend bool operator==(const NeedrestartResult&, const NeedrestartResult&) = default;
};

// The host's subscription, where the distribution has one.
struct Subscription {
  bool Applicable = false;
  bool Attached = false;
  std::map<std::string, std::string> Services;  // service name to status
  std::string Note;                             // why the status is missing or partial

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("applicable", &Subscription::Applicable),
                           json::Field("attached", &Subscription::Attached),
                           json::Field("services", &Subscription::Services, json::kOmitEmpty),
                           json::Field("note", &Subscription::Note, json::kOmitEmpty));
  }
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// A report that is meaningful even when an error comes with it.
struct RebootOutcome {
  RebootReport report;
  std::optional<base::Error> error;
};

// The distribution-specific part of fact collection.
class Platform {
 public:
  virtual ~Platform() = default;
  // The distribution found at detection; never fails.
  [[nodiscard]] virtual base::Result<Distribution> Identify() const = 0;
  // The reboot marker and needrestart, combined.
  [[nodiscard]] virtual RebootOutcome RebootRequired(const base::Context& ctx) const = 0;
  // What this platform counts as a security origin, for display.
  [[nodiscard]] virtual std::vector<std::string> SecurityOrigins() const = 0;
  // The subscription record, or none where a subscription does not apply.
  [[nodiscard]] virtual base::Result<std::optional<Subscription>> SubscriptionStatus(
      const base::Context& ctx) const = 0;
  // The pending upgrades, classified with this platform's security rule.
  [[nodiscard]] virtual base::Result<std::vector<Package>> UpgradablePackages(
      const base::Context& ctx) const = 0;
};

}  // namespace morlend::collect
