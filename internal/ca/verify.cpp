#include "internal/ca/verify.h"

#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "internal/base/format.h"

namespace morlend::ca {

namespace ossl = signing::ossl;

namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  // The stack only borrows its certificates.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

std::string subjectText(X509* cert) {
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<void> VerifyChain(const std::vector<ossl::SharedX509>& chain, const Roots& roots,
                               Usage usage, absl::Time now) {
  if (chain.empty()) return base::Fail("no certificate to check");
  ERR_clear_error();
  ossl::X509Store store(X509_STORE_new());
  if (!store) return base::Fail("out of memory");
  if (roots) {
    for (const auto& cert : *roots) {
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        ERR_clear_error();  // a duplicate; the first copy serves
      }
    }
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return base::Failf("loading the system's trust anchors: %s",
                       ossl::TakeErrorText("no default verify paths"));
  }
  X509Stack untrusted(sk_X509_new_null());
  if (!untrusted) return base::Fail("out of memory");
  for (size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(untrusted.get(), chain[i].get()) <= 0) return base::Fail("out of memory");
  }
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), untrusted.get()) != 1) {
    return base::Failf("preparing the check: %s", ossl::TakeErrorText("out of memory"));
  }
  const int purpose =
      usage == Usage::kClientAuth ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
  if (X509_STORE_CTX_set_purpose(ctx.get(), purpose) != 1) {
    return base::Failf("preparing the check: %s", ossl::TakeErrorText("unknown purpose"));
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), absl::ToTimeT(now));
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    return base::Failf("certificate verification failed at depth %d: %s",
                       X509_STORE_CTX_get_error_depth(ctx.get()),
                       X509_verify_cert_error_string(code));
  }
  return {};
}

base::Result<void> CheckCACertificates(const std::vector<ossl::SharedX509>& certs) {
  if (certs.empty()) return base::Fail("no certificate");
  for (size_t i = 0; i < certs.size(); ++i) {
    // Zero is what chain verification refuses as an issuer: basic
    // constraints CA:FALSE, a key usage without keyCertSign, or no sign of
    // a CA at all. The other values (CA:TRUE, a v1 self-signed root, ...)
    // are accepted there, so they are here.
    const int kind = X509_check_ca(certs[i].get());
    ERR_clear_error();
    if (kind == 0) {
      return base::Failf("certificate %d (%s) is not a CA certificate", static_cast<int>(i + 1),
                         subjectText(certs[i].get()));
    }
  }
  return {};
}

}  // namespace morlend::ca
