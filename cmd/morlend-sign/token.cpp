// OpenSSL 3 deprecates engines, and Debian 12 has no PKCS#11 provider yet:
// the pkcs11 engine is the one way to a token's key there. The deprecation
// is silenced in this file alone.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "cmd/morlend-sign/token.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include "internal/base/format.h"

namespace morlend::sign {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The engine stays loaded for the life of the process: a key it handed out
// signs through it, and the token session must outlive every such key. It
// is never released: OpenSSL's own exit handler may run first, after which
// releasing it would touch freed locks.
base::Result<ENGINE*> pkcs11Engine(const std::string& module) {
  static ENGINE* engine = nullptr;
  if (engine != nullptr) return engine;
  ENGINE_load_dynamic();
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    return base::Failf(
        "the pkcs11 engine is not available (is libengine-pkcs11-openssl installed?): %s",
        OpenSSLError("not found"));
  }
  if (!module.empty() && ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module.c_str(), 0) != 1) {
    ENGINE_free(e);
    return base::Failf("the pkcs11 engine refused the module %s: %s", module,
                       OpenSSLError("failed"));
  }
  if (ENGINE_init(e) != 1) {
    ENGINE_free(e);
    return base::Failf("the pkcs11 engine could not start%s: %s",
                       module.empty() ? std::string() : " with " + module, OpenSSLError("failed"));
  }
  engine = e;
  return e;
}

}  // namespace

bool IsTokenURI(std::string_view key) { return key.starts_with("pkcs11:"); }

std::optional<std::string> URIAttribute(std::string_view uri, std::string_view name) {
  if (!IsTokenURI(uri)) return std::nullopt;
  std::string_view path = uri.substr(7);
  path = path.substr(0, path.find('?'));
  while (!path.empty()) {
    const size_t semi = path.find(';');
    const std::string_view attr = path.substr(0, semi);
    path = semi == std::string_view::npos ? std::string_view() : path.substr(semi + 1);
    const size_t eq = attr.find('=');
    if (eq == std::string_view::npos || attr.substr(0, eq) != name) continue;
    std::string out;
    const std::string_view v = attr.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 && hexDigit(v[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2])));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  return std::nullopt;
}

base::Result<SigningKey> LoadTokenKey(const TokenRequest& req) {
  ENGINE* e = TRY(pkcs11Engine(req.module));
  if (!req.pin.empty() && ENGINE_ctrl_cmd_string(e, "PIN", req.pin.c_str(), 0) != 1) {
    return base::Failf("the pkcs11 engine refused the PIN: %s", OpenSSLError("failed"));
  }
  signing::ossl::Pkey key(ENGINE_load_private_key(e, req.uri.c_str(), nullptr, nullptr));
  if (!key) {
    return base::Failf("%s: no usable private key on the token (%s)", req.uri,
                       OpenSSLError("not found, or the PIN is wrong"));
  }
  std::string algorithm = TRY(AlgorithmOf(key.get()));
  return SigningKey{std::move(key), std::move(algorithm),
                    URIAttribute(req.uri, "object").value_or("")};
}

}  // namespace morlend::sign
