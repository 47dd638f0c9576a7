// The local policy: the host owner's limits on what the control plane may
// do here (which updates, when, whether reboots, which services, how old a
// job may be), with its built-in default, the closed policy, the checks a
// policy file must pass, and loading one. Reading the TOML text is
// tomlschema.cpp's job, matching unit names pattern.cpp's, and the
// maintenance window window.cpp's.
#include "internal/policy/policy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/policy/tomlschema.h"

namespace morlend::policy {
namespace {

// The two closed sets of the file as written, checked once read.
struct SpelledModes {
  std::string allow;
  std::string reboot;
};

// The policy file's keys and where each is stored.
std::vector<TomlKey> schema(Policy& p, SpelledModes& modes) {
  return {
      {"updates",
       {{"allow", {}, &modes.allow},
        {"auto_apply", {}, &p.updates.auto_apply},
        {"window", {}, &p.updates.window},
        {"timezone", {}, &p.updates.timezone},
        {"reboot", {}, &modes.reboot}},
       {}},
      {"services",
       {{"restartable", {}, &p.services.restartable}, {"watched", {}, &p.services.watched}},
       {}},
      {"containers", {{"report", {}, &p.containers.report}}, {}},
      {"limits", {{"max_job_age_seconds", {}, &p.limits.max_job_age_seconds}}, {}},
  };
}

}  // namespace

std::string_view ToString(Allow a) {
  switch (a) {
    case Allow::kNone:
      return "none";
    case Allow::kSecurity:
      return "security";
    case Allow::kAll:
      return "all";
  }
  return "invalid";
}

std::optional<Allow> ParseAllow(std::string_view text) {
  for (Allow a : {Allow::kNone, Allow::kSecurity, Allow::kAll}) {
    if (text == ToString(a)) return a;
  }
  return std::nullopt;
}

std::string_view ToString(RebootMode m) {
  switch (m) {
    case RebootMode::kNever:
      return "never";
    case RebootMode::kWindow:
      return "window";
  }
  return "invalid";
}

std::optional<RebootMode> ParseRebootMode(std::string_view text) {
  for (RebootMode m : {RebootMode::kNever, RebootMode::kWindow}) {
    if (text == ToString(m)) return m;
  }
  return std::nullopt;
}

base::Result<void> Policy::Validate() {
  if (updates.reboot == RebootMode::kWindow && base::TrimUnicodeSpace(updates.window).empty()) {
    return base::Fail(
        "updates.reboot = \"window\" requires updates.window to be set; an empty window is "
        "always open, which would permit a reboot at any time");
  }
  if (updates.timezone.empty()) updates.timezone = "UTC";
  auto zone = LoadZone(updates.timezone);
  if (!zone) return base::Failf("updates.timezone: %w", zone.error());
  auto window = ParseWindow(updates.window, *zone);
  if (!window) return base::Failf("updates.window: %w", window.error());
  window_ = std::move(*window);
  if (limits.max_job_age_seconds < 1) {
    return base::Failf("limits.max_job_age_seconds: %d must be positive",
                       limits.max_job_age_seconds);
  }
  for (const auto& [key, list] : {std::pair{"services.restartable", &services.restartable},
                                  std::pair{"services.watched", &services.watched}}) {
    for (const std::string& pattern : *list) {
      auto ok = MatchPattern(pattern, "probe.service");
      if (!ok) return base::Failf("%s: %q is not a valid pattern: %w", key, pattern, ok.error());
    }
  }
  return {};
}

bool Policy::RestartableAllows(std::string_view unit) const {
  for (const std::string& pattern : services.restartable) {
    auto ok = MatchPattern(pattern, unit);
    if (ok && *ok) return true;
  }
  return false;
}

namespace {

Policy built(Policy p, std::string_view what) {
  if (auto ok = p.Validate(); !ok) {
    std::fprintf(stderr, "policy: the %s does not validate: %s\n", std::string(what).c_str(),
                 ok.error().Message().c_str());
    std::abort();
  }
  return p;
}

}  // namespace

Policy Default() {
  Policy p;
  p.updates = {.allow = Allow::kSecurity,
               .auto_apply = true,
               .window = "",
               .timezone = "UTC",
               .reboot = RebootMode::kNever};
  p.limits.max_job_age_seconds = 900;
  p.source_ = "built-in default";
  return built(std::move(p), "built-in default");
}

Policy Closed() {
  Policy p;
  p.updates = {.allow = Allow::kNone,
               .auto_apply = false,
               .window = "",
               .timezone = "UTC",
               .reboot = RebootMode::kNever};
  p.limits.max_job_age_seconds = 900;
  p.source_ = "closed (policy could not be loaded)";
  return built(std::move(p), "closed policy");
}

Loaded Parse(std::string_view data) {
  Policy p = Default();
  SpelledModes modes{std::string(ToString(p.updates.allow)),
                     std::string(ToString(p.updates.reboot))};
  if (auto ok = DecodeToml(data, schema(p, modes)); !ok) return {Closed(), std::move(ok).error()};
  auto allow = ParseAllow(modes.allow);
  if (!allow) {
    return {Closed(),
            base::Errorf("updates.allow: %q is not one of none, security, all", modes.allow)};
  }
  auto reboot = ParseRebootMode(modes.reboot);
  if (!reboot) {
    return {Closed(), base::Errorf("updates.reboot: %q is not one of never, window", modes.reboot)};
  }
  p.updates.allow = *allow;
  p.updates.reboot = *reboot;
  if (auto ok = p.Validate(); !ok) return {Closed(), std::move(ok).error()};
  return {std::move(p), std::nullopt};
}

namespace {

// The target of `path` when it is a symbolic link; nullopt otherwise.
std::optional<std::string> linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return target;
}

}  // namespace

Loaded LoadFrom(const std::string& path) {
  auto data = base::ReadFile(path, kMaxPolicyBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) {
      // A symbolic link whose target is missing is a file the owner put in
      // place, not the absence of one: falling back to the default (which
      // allows security updates) would make a broken link a way to widen
      // what the control plane may do.
      if (const std::optional<std::string> target = linkTarget(path)) {
        return {Closed(), base::Errorf("policy: reading %s: %w (a symbolic link to %s)", path,
                                       data.error(), *target)};
      }
      Policy p = Default();
      p.source_ = base::Sprintf("%s (absent)", path);
      return {std::move(p), base::Errorf("%w at %s", ErrNoPolicyFile, path)};
    }
    return {Closed(), base::Errorf("policy: reading %s: %w", path, data.error())};
  }
  Loaded parsed = Parse(*data);
  if (parsed.error) {
    return {Closed(), base::Errorf("policy: parsing %s: %w", path, *parsed.error)};
  }
  parsed.policy.source_ = path;
  return parsed;
}

}  // namespace morlend::policy
