// Reading the host's os-release file and telling its distribution.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/collect/records.h"

namespace morlend::collect {

// The longest os-release line accepted.
inline constexpr size_t kMaxOSReleaseLine = size_t{64} * 1024;

// The key=value pairs of an os-release file. Blank lines, comments (also
// indented) and lines without "=" are skipped; keys and values are trimmed;
// a value that is a complete double-quoted literal with valid escapes is
// decoded, one in back quotes is taken as it is, and any other value loses
// its leading and trailing quote characters (" and '). A later key wins.
// Errors: "collect: reading PATH: CAUSE" for an unreadable file or a line
// over kMaxOSReleaseLine bytes.
[[nodiscard]] base::Result<std::map<std::string, std::string>> ParseOSRelease(
    const std::string& path);

// The value of one os-release line, decoded as above.
[[nodiscard]] std::string DecodeOSReleaseValue(std::string_view value);

// The supported codenames of each family, lower-cased.
[[nodiscard]] const std::vector<std::string>& SupportedCodenames(std::string_view family);

// The Distribution an os-release map describes, and the error for a system
// that is neither Ubuntu, Debian nor a derivative naming either in ID_LIKE:
// `collect: "PRETTY" is not an Ubuntu or Debian system (ID="id" ID_LIKE="like")`.
// The partly filled Distribution comes with the error (so this is not a
// Result: the facts report what the file said).
struct DistributionOutcome {
  Distribution dist;
  std::optional<base::Error> error;
};
[[nodiscard]] DistributionOutcome DistributionFromOSRelease(
    const std::map<std::string, std::string>& release);

}  // namespace morlend::collect
