// OpenSSL 3 deprecates engines, and Debian 12 has no PKCS#11 provider yet:
// the pkcs11 engine is the one way to a token's key there. The deprecation
// is silenced in this file alone.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "cmd/morlend-sign/token.h"

#include <fcntl.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cmd/morlend-sign/tokencheck.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

// Holds what is written to standard error (the engine and the module print
// their own unprefixed lines there) until Release, which passes it on or
// drops it.
class StderrHold {
 public:
  StderrHold() : held_(::memfd_create("morlend-sign-engine", MFD_CLOEXEC)) {
    if (!held_.valid()) return;
    saved_ = base::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved_.valid() || ::dup2(held_.get(), STDERR_FILENO) < 0) saved_ = base::UniqueFd();
  }
  StderrHold(const StderrHold&) = delete;
  StderrHold& operator=(const StderrHold&) = delete;
  ~StderrHold() { Release(false); }

  void Release(bool show) {
    if (!saved_.valid()) return;
    ::dup2(saved_.get(), STDERR_FILENO);
    saved_ = base::UniqueFd();
    if (!show || ::lseek(held_.get(), 0, SEEK_SET) != 0) return;
    if (auto text = base::ReadAll(held_.get(), "the engine's messages", 1 << 20)) {
      (void)base::WriteAll(STDERR_FILENO, *text, "standard error");
    }
  }

 private:
  base::UniqueFd held_;
  base::UniqueFd saved_;
};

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
    ERR_clear_error();
    return base::Fail(
        "the pkcs11 engine is not available (is libengine-pkcs11-openssl installed?)");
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

base::Result<SigningKey> LoadTokenKey(const TokenRequest& req) {
  TRY(CheckTokenURI(req.uri));
  TRY(CheckToken(req.uri, req.module, req.pin));
  StderrHold hold;
  auto fail = [&](base::Error err) -> base::Result<SigningKey> {
    hold.Release(req.verbose);
    return std::unexpected(std::move(err));
  };
  auto engine = pkcs11Engine(req.module);
  if (!engine) return fail(engine.error());
  ENGINE* e = *engine;
  if (!req.pin.empty() && ENGINE_ctrl_cmd_string(e, "PIN", req.pin.c_str(), 0) != 1) {
    return fail(base::Errorf("the pkcs11 engine refused the PIN: %s", OpenSSLError("failed")));
  }
  signing::ossl::Pkey key(ENGINE_load_private_key(e, req.uri.c_str(), nullptr, nullptr));
  if (!key) {
    const std::string why = OpenSSLError("not found");
    return fail(
        base::Errorf("%s: the pkcs11 engine found no usable private key on the token (%s)", req.uri,
                     req.verbose ? why : std::string("--verbose shows the engine's own messages")));
  }
  hold.Release(req.verbose);
  std::string algorithm = TRY(AlgorithmOf(key.get()));
  return SigningKey{std::move(key), std::move(algorithm),
                    URIAttribute(req.uri, "object").value_or("")};
}

}  // namespace morlend::sign
