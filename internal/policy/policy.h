// The local policy: the host owner's say over what the control plane may do.
//
// The policy is a TOML file (/etc/morlend/policy.toml unless a command's
// --policy flag names another). It is loaded afresh wherever it is needed and
// never written. Loading always yields a usable policy: no file gives the
// built-in default, and a file that cannot be read, parsed or validated gives
// the closed policy, which refuses all privileged work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/policy/pattern.h"
#include "internal/policy/window.h"

namespace morlend::policy {

inline constexpr char kDefaultPolicyPath[] = "/etc/morlend/policy.toml";

// The largest policy file the loader reads; anything longer is refused as
// unreadable rather than parsed.
inline constexpr size_t kMaxPolicyBytes = size_t{1} << 20;

inline const base::Error ErrNoPolicyFile = base::NewSentinel("policy: no policy file");

// The highest update level the control plane may apply, lowest first.
enum class Allow { kNone, kSecurity, kAll };

// "none", "security" or "all": the policy file's and the heartbeat's name.
[[nodiscard]] std::string_view ToString(Allow a);
// The level spelt exactly `text` (letter case included), if any.
[[nodiscard]] std::optional<Allow> ParseAllow(std::string_view text);
// The lower of a and b.
[[nodiscard]] constexpr Allow Min(Allow a, Allow b) { return a < b ? a : b; }

// Whether reboots may happen: never, or only inside the maintenance window.
enum class RebootMode { kNever, kWindow };

// "never" or "window".
[[nodiscard]] std::string_view ToString(RebootMode m);
// The mode spelt exactly `text` (letter case included), if any.
[[nodiscard]] std::optional<RebootMode> ParseRebootMode(std::string_view text);

struct Updates {
  Allow allow = Allow::kNone;
  bool auto_apply = false;
  std::string window;
  std::string timezone;
  RebootMode reboot = RebootMode::kNever;
};

struct Services {
  std::vector<std::string> restartable;
  std::vector<std::string> watched;
};

struct Containers {
  bool report = false;
};

struct Limits {
  int64_t max_job_age_seconds = 0;
};

struct Loaded;

class Policy {
 public:
  Updates updates;
  Services services;
  Containers containers;
  Limits limits;

  // Where the policy came from: the path it was loaded from, "PATH (absent)",
  // "built-in default" or "closed (policy could not be loaded)".
  [[nodiscard]] const std::string& Source() const { return source_; }
  // The maintenance window parsed from updates.window in updates.timezone;
  // set by Validate.
  [[nodiscard]] const Window& window() const { return window_; }

  // Checks the record, fills in an empty time zone with "UTC" and computes
  // the window. Stops at the first failure; the messages name the key. The
  // update level and the reboot mode are checked as the file is read, since
  // only a valid one can be stored.
  [[nodiscard]] base::Result<void> Validate();

  // Whether any services.restartable pattern matches the whole unit name.
  [[nodiscard]] bool RestartableAllows(std::string_view unit) const;

 private:
  friend Policy Default();
  friend Policy Closed();
  friend Loaded LoadFrom(const std::string& path);

  Window window_;
  std::string source_;
};

// The built-in default, used when there is no policy file.
[[nodiscard]] Policy Default();
// The closed policy, used when the file is present but unusable.
[[nodiscard]] Policy Closed();

// A policy and, when loading did not simply succeed, why. The policy is
// always usable: Default() (with source "PATH (absent)") when the error is
// ErrNoPolicyFile, Closed() for any other error. Not a Result: a failed load
// still yields the policy to enforce.
struct Loaded {
  Policy policy;
  std::optional<base::Error> error;
};

// Reads and parses the policy file at `path`. Errors:
//   policy: no policy file at PATH       (Is ErrNoPolicyFile)
//   policy: reading PATH: <system error>
//   policy: reading PATH: <system error> (a symbolic link to TARGET)
//   policy: parsing PATH: <parse or validation error>
// Only a path that names nothing is "no policy file"; a symbolic link to a
// missing file is present but unusable, and gives the closed policy.
[[nodiscard]] Loaded LoadFrom(const std::string& path);

// Decodes and validates policy file content. On error the policy is Closed().
// Keys the file leaves out keep their default values; a key matches a field
// of the same name or, failing that, one differing only in letter case.
[[nodiscard]] Loaded Parse(std::string_view data);

}  // namespace morlend::policy
