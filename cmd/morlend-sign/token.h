// Keys on a hardware token (a smart card, a PIV key, an HSM), reached by a
// PKCS#11 URI through OpenSSL's pkcs11 engine: the private key never leaves
// the token, which signs the payload itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/morlend-sign/keys.h"
#include "cmd/morlend-sign/tokenuri.h"
#include "internal/base/error.h"

namespace morlend::sign {

struct TokenRequest {
  std::string uri;       // "pkcs11:token=...;object=..."
  std::string module;    // the PKCS#11 module; empty: the engine's default (p11-kit's proxy)
  std::string pin;       // the user PIN
  bool verbose = false;  // pass the engine's own messages on to standard error
};

// The token's key, to sign with. Its key id is the URI's object label.
// The URI and the token are checked first (CheckTokenURI, CheckToken), so
// that each mistake has its own message; the engine's own lines on
// standard error are shown only with `verbose`. Errors: those of the
// checks, "the pkcs11 engine is not available (is libengine-pkcs11-openssl
// installed?)", "URI: the pkcs11 engine found no usable private key on the
// token (...)".
[[nodiscard]] base::Result<SigningKey> LoadTokenKey(const TokenRequest& req);

}  // namespace morlend::sign
