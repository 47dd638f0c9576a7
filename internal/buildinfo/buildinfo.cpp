#include "internal/buildinfo/buildinfo.h"

#include "internal/buildinfo/buildmeta.h"

namespace morlend::buildinfo {

// Both come from the build as string literals, so they are constant
// initialised and usable from any static initialiser.
constinit const std::string_view Version = MORLEND_BUILD_VERSION;
constinit const std::string_view Commit = MORLEND_BUILD_COMMIT;

std::string String() {
  std::string out(Version);
  out += " (";
  out += Commit;
  out += ")";
  return out;
}

std::string UserAgent() { return "morlend-agent/" + std::string(Version); }

std::string RevisionFrom(std::string_view commit,
                         std::optional<std::span<const Setting>> settings) {
  if (commit != "unknown") return std::string(commit);
  if (!settings) return std::string(commit);
  for (const Setting& s : *settings) {
    if (s.key == "vcs.revision" && s.value.size() >= 7) return std::string(s.value.substr(0, 7));
  }
  return std::string(commit);
}

std::optional<std::span<const Setting>> BuildSettings() {
  if (!detail::kHaveBuildMetadata) return std::nullopt;
  return std::span<const Setting>(detail::kBuildSettings, detail::kBuildSettingCount);
}

std::string Revision() { return RevisionFrom(Commit, BuildSettings()); }

}  // namespace morlend::buildinfo
