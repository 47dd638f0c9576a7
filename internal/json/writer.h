// Writing a Value as JSON text.
//
// Strings are escaped as Go's encoding/json does (see
// base::AppendJSONString); numbers are written as their text. Both writers
// walk the tree without recursion.
#pragma once

#include <string>

#include "internal/json/value.h"

namespace morlend::json {

// No white space at all: {"a":[1,2],"b":"x"}.
[[nodiscard]] std::string WriteCompact(const Value& v);
void AppendCompact(std::string& out, const Value& v);

// Two-space indentation, one member or element per line, "key": value, and
// empty arrays and objects as [] and {}; no final line feed.
[[nodiscard]] std::string WriteIndented(const Value& v);

}  // namespace morlend::json
