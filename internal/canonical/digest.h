// Digests of canonical text: "sha256:" and 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/canonical/canonical.h"

namespace morlend::canonical {

// The digest of `bytes` exactly as given (not normalised).
[[nodiscard]] std::string DigestBytes(std::string_view bytes);

// The digest of Marshal(v), or Marshal's error unchanged.
template <typename T>
[[nodiscard]] base::Result<std::string> Digest(const T& v) {
  const std::string bytes = TRY(Marshal(v));
  return DigestBytes(bytes);
}

}  // namespace morlend::canonical
