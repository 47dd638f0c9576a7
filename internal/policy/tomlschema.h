// Reading a TOML document into the fields a schema names. This is the only
// code that sees the TOML library; the policy describes its keys here and
// gets back plain values and the reader's errors as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace morlend::policy {

// One key of a schema: a table with keys under it, or a value stored
// through its target, which also fixes the TOML type the key must have.
struct TomlKey {
  using Target = std::variant<std::monostate,              // a table: see `table`
                              std::string*,                // a string
                              bool*,                       // a boolean
                              int64_t*,                    // an integer
                              std::vector<std::string>*>;  // an array of strings
  std::string_view name;
  std::vector<TomlKey> table;  // the keys of a table
  Target target;
};

// The most levels a key path may have, counting table headers, dotted keys
// and inline tables together.
inline constexpr int kMaxTomlKeyDepth = 128;

// Parses `text` and stores each value the schema names through its target;
// a value the document leaves out keeps what its target held, and an array
// in the document replaces the whole list. A key matches a schema key of
// the same name or, failing that, the last one in document order that
// differs only in letter case. Errors, the first that applies:
//   "toml: line L: keys nested more than 128 levels deep" (refused before
//     the library sees the text, since it walks key paths recursively)
//   "toml: line L, column C: <the library's description>"
//   "toml: line L: a.b: expected T, found U", the first in document order
//   "unknown key(s): a.b, c", every key the schema does not name, in
//     document order
// Targets may have been written to when an error is returned.
[[nodiscard]] base::Result<void> DecodeToml(std::string_view text,
                                            const std::vector<TomlKey>& schema);

}  // namespace morlend::policy
