// The text of a PKCS#11 URI ("pkcs11:token=...;object=..."), as the token
// code and its checks read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlend::sign {

// Whether `key` names a token key ("pkcs11:..."), not a file.
[[nodiscard]] bool IsTokenURI(std::string_view key);

// The NAME=VALUE attributes of the URI's path part (before any "?"), in
// order and as written; none for a text that is not a token URI.
[[nodiscard]] std::vector<std::string_view> URIPathAttributes(std::string_view uri);

// The percent-decoded value of attribute `name` in the URI's path part
// ("object" of "pkcs11:token=t;object=ops%2D1" is "ops-1"); nullopt when
// absent.
[[nodiscard]] std::optional<std::string> URIAttribute(std::string_view uri, std::string_view name);

}  // namespace morlend::sign
