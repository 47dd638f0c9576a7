// What stands between a PKCS#11 URI and its key, asked of the token's own
// module before the engine is given the URI: a malformed URI, a module that
// cannot be loaded, no token with the label, a refused or locked PIN, or no
// private key with the label. The engine reports all of these alike; these
// checks name each one.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace morlend::sign {

// The module the engine uses when none is given: p11-kit's proxy, which
// reaches every module p11-kit has registered.
inline constexpr char kDefaultPKCS11Module[] = "p11-kit-proxy.so";

// Checks that `uri` is a well-formed PKCS#11 URI whose path attributes are
// known ones, with no "=" in a value (the mark of a "," typed for a ";").
// Errors: "URI is not a well-formed PKCS#11 URI: ...".
[[nodiscard]] base::Result<void> CheckTokenURI(std::string_view uri);

// Logs in to the token the URI's "token" attribute names, through `module`
// (empty: kDefaultPKCS11Module), with `pin`, and looks for the private key
// its "object" attribute names; logs out again. It tries the PIN once, so
// a wrong PIN costs the token's counter one try and the engine is never
// given it. Without a "token" attribute nothing is checked. Errors:
//   "the PKCS#11 module MODULE cannot be loaded: ...",
//   "no token labelled %q; the module MODULE finds [a b]" (or "finds none"),
//   "the token %q refused the PIN" (with ": one more wrong PIN locks it",
//   "; it counts the wrong PINs since the last right one and may lock after
//   a few" or "; it has now locked the PIN", as the token's flags say),
//   "the token %q has locked its PIN ...",
//   "the token %q holds no private key labelled %q; its private keys: [a b]".
[[nodiscard]] base::Result<void> CheckToken(std::string_view uri, const std::string& module,
                                            const std::string& pin);

}  // namespace morlend::sign
