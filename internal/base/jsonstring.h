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

// Decodes one UTF-8 sequence at s[i]. Returns its length (1 to 4) and sets
// `cp`, or returns 0 when the byte at s[i] does not start a valid, shortest
// form, non-surrogate sequence.
[[nodiscard]] size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

// Appends `cp` encoded as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string ToValidUTF8(std::string_view s);

}  // namespace morlend::base
