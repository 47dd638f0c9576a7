// The form of the record files the agent writes, such as held job results.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/json/writer.h"

namespace morlend::agent::jobs {

// `v` as JSON indented by two spaces, with a final line feed: the form of
// the record files an operator may read. Errors: "agent: encoding a
// record: ...".
template <typename T>
[[nodiscard]] base::Result<std::string> JsonRecord(const T& v) {
  auto encoded = json::Encode(v);
  if (!encoded) return base::Failf("agent: encoding a record: %w", encoded.error());
  return json::WriteIndented(*encoded) + "\n";
}

}  // namespace morlend::agent::jobs
