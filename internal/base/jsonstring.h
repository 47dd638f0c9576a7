// JSON string escaping shared by the log writer and the JSON writers.
#pragma once

#include <string>
#include <string_view>

namespace morlend::base {

// Appends `s` as a JSON string literal, quotes included, escaped as Go's
// encoding/json does: \" \\ \b \f \n \r \t, other controls as \u00XX,
// "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
// \u2029. Each byte that is not part of valid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace morlend::base
