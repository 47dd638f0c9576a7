// The records fact collection reports about the host.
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
  std::string id;           // os-release ID, lower-cased
  Family family;            // "ubuntu" or "debian"
  std::string codename;     // release codename, lower-cased
  std::string version;      // VERSION_ID as written
  std::string pretty_name;  // PRETTY_NAME as written
  bool supported = false;   // the release is in the supported set

  // pretty_name, or "ID VERSION (CODENAME)" when it is empty.
  [[nodiscard]] std::string String() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Distribution::id),
                           json::Field("family", &Distribution::family),
                           json::Field("codename", &Distribution::codename),
                           json::Field("version", &Distribution::version),
                           json::Field("prettyName", &Distribution::pretty_name),
                           json::Field("supported", &Distribution::supported));
  }
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

// One pending upgrade, as the package tool's simulation prints it.
struct Package {
  std::string name;
  std::string current_version;  // empty for a package the upgrade newly installs
  std::string candidate_version;
  std::vector<std::string> origins;  // archives offering the candidate, in the tool's order
  bool security = false;             // at least one origin is a security origin
  std::string architecture;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &Package::name),
        json::Field("currentVersion", &Package::current_version, json::kOmitEmpty),
        json::Field("candidateVersion", &Package::candidate_version),
        json::Field("origins", &Package::origins, json::kOmitEmpty),
        json::Field("security", &Package::security),
        json::Field("architecture", &Package::architecture, json::kOmitEmpty));
  }
  friend bool operator==(const Package&, const Package&) = default;
};

// The most packages a report lists; the counts always cover the whole list.
inline constexpr size_t kMaxReportedPackages = 500;

struct PackageReport {
  int64_t upgradable_security = 0;  // over the whole list
  int64_t upgradable_total = 0;     // length of the whole list
  std::vector<Package> packages;    // the first kMaxReportedPackages
  bool truncated = false;           // the list was longer than that
  bool incomplete = false;          // obtaining the list failed

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("upgradableSecurity", &PackageReport::upgradable_security),
                           json::Field("upgradableTotal", &PackageReport::upgradable_total),
                           json::Field("packages", &PackageReport::packages, json::kOmitEmpty),
                           json::Field("truncated", &PackageReport::truncated, json::kOmitEmpty),
                           json::Field("incomplete", &PackageReport::incomplete, json::kOmitEmpty));
  }
};

// The most reboot reasons a report carries.
inline constexpr size_t kMaxRebootReasons = 100;

// Whether the host needs a reboot, why, and how sure the answer is.
struct RebootReport {
  bool required = false;
  std::vector<std::string> reasons;  // marker packages, then a kernel line
  bool reasons_truncated = false;
  std::vector<std::string> services;   // services to restart, uncapped
  bool service_scan_complete = false;  // needrestart saw every process (ran as root)
  bool conclusive = false;             // the answer rests on a signal that worked
  std::string source;                  // which signals said "reboot", or why none did

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("required", &RebootReport::required),
        json::Field("reasons", &RebootReport::reasons, json::kOmitEmpty),
        json::Field("reasonsTruncated", &RebootReport::reasons_truncated, json::kOmitEmpty),
        json::Field("services", &RebootReport::services, json::kOmitEmpty),
        json::Field("serviceScanComplete", &RebootReport::service_scan_complete),
        json::Field("conclusive", &RebootReport::conclusive),
        json::Field("source", &RebootReport::source, json::kOmitEmpty));
  }
  friend bool operator==(const RebootReport&, const RebootReport&) = default;
};

// The outcome of one needrestart run.
struct NeedrestartResult {
  int64_t kernel_status = 0;  // NEEDRESTART-KSTA; 0 when absent
  std::string running_kernel;
  std::string expected_kernel;
  std::vector<std::string> services;
  bool installed = false;    // needrestart exists on the host (and was run)
  bool failed = false;       // the run failed and produced nothing usable
  bool ran_as_root = false;  // the agent's effective uid was 0 when it ran

  friend bool operator==(const NeedrestartResult&, const NeedrestartResult&) = default;
};

// The host's subscription, where the distribution has one.
struct Subscription {
  bool applicable = false;
  bool attached = false;
  std::map<std::string, std::string> services;  // service name to status
  std::string note;                             // why the status is missing or partial

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("applicable", &Subscription::applicable),
                           json::Field("attached", &Subscription::attached),
                           json::Field("services", &Subscription::services, json::kOmitEmpty),
                           json::Field("note", &Subscription::note, json::kOmitEmpty));
  }
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// A report that is meaningful even when an error comes with it, which is
// why this is not a Result.
struct RebootOutcome {
  RebootReport report;
  std::optional<base::Error> error;
};

}  // namespace morlend::collect
