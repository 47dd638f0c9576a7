// Unit-name patterns, as services.restartable and services.watched list
// them.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace morlend::policy {

// Matches a unit-name pattern against the whole of `name`: "*" is any run
// of characters but "/", "?" one character but "/", "[a-z]" and "[^a-z]"
// classes, "\" quotes the next character. A malformed pattern (an unclosed
// or empty class, an incomplete range, a trailing lone "\") fails with
// ErrBadPattern, whatever the name.
inline const base::Error ErrBadPattern = base::NewSentinel("syntax error in pattern");
[[nodiscard]] base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace morlend::policy
