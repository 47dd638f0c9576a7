// std::unique_ptr owners for the OpenSSL objects the agent uses.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace morlend::signing::ossl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509Req = std::unique_ptr<X509_REQ, X509ReqFree>;
using X509Store = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509Name = std::unique_ptr<X509_NAME, X509NameFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A key shared by every copy of the record that holds it.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
inline SharedPkey Share(Pkey key) { return SharedPkey(key.release(), PkeyFree{}); }

// A certificate shared by every copy of the record that holds it.
using SharedX509 = std::shared_ptr<X509>;
inline SharedX509 Share(X509Ptr cert) { return SharedX509(cert.release(), X509Free{}); }

// The reason of the oldest error in this thread's OpenSSL error queue, or
// `fallback` when the queue is empty; the queue is cleared either way.
inline std::string TakeErrorText(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

}  // namespace morlend::signing::ossl
