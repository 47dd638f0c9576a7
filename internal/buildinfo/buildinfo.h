// The program's build identity.
//
// Version and Commit are fixed when the executable is built: Version from
// the project version, Commit from the MORLEND_COMMIT build setting (the
// short source revision, or "unknown"). The build also embeds a metadata
// record of key/value settings; in a git checkout it holds "vcs.revision",
// the full revision of the sources the executable was built from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morlend::buildinfo {

// The release version, such as "1.4.2".
extern const std::string_view Version;
// The short source revision, or "unknown" when the build did not set it.
extern const std::string_view Commit;

// "VERSION (COMMIT)": "1.4.2 (0a1b2c3)". Uses Commit as it is, never the
// build metadata.
[[nodiscard]] std::string String();

// "morlend-agent/VERSION", the HTTP User-Agent value.
[[nodiscard]] std::string UserAgent();

// The commit to report in logs: Commit when it was set, else the first seven
// characters of the metadata's "vcs.revision", else "unknown".
[[nodiscard]] std::string Revision();

// One key/value setting of the build metadata.
struct Setting {
  std::string_view key;
  std::string_view value;
};

// The settings embedded in this executable, in order; nullopt when the build
// embedded no metadata record.
[[nodiscard]] std::optional<std::span<const Setting>> BuildSettings();

// Revision() over a given Commit and metadata record (nullopt: none).
[[nodiscard]] std::string RevisionFrom(std::string_view commit,
                                       std::optional<std::span<const Setting>> settings);

}  // namespace morlend::buildinfo
