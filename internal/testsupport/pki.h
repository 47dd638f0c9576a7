// The certificate factory of the tests and benchmarks: CAs, server and
// client certificates with chosen names, keys and validity, made in memory
// with OpenSSL, and the files a test control plane serves with. Failures
// abort: a test cannot go on without its certificates. Free of GoogleTest.
#pragma once

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/signing/ossl.h"
#include "internal/testsupport/files.h"

namespace morlend::testsupport::testpki {

namespace ossl = signing::ossl;

enum class KeyType { kEC, kRSA };

struct Issued {
  ossl::SharedX509 cert;
  ossl::SharedPkey key;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
};

struct CertSpec {
  std::string common_name = {};
  std::string alt_names = {};  // subjectAltName value, e.g. "IP:127.0.0.1,DNS:localhost"
  absl::Time not_before = absl::Now() - absl::Hours(1);
  absl::Time not_after = absl::Now() + absl::Hours(24);
  bool is_ca = false;
  const Issued* issuer = nullptr;  // self-signed when null
  KeyType key_type = KeyType::kEC;
  // The extended key usage of an end certificate; empty: none at all.
  std::string ext_key_usage = "serverAuth,clientAuth";
};

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "testpki: %s failed: %s\n", what,
                 ossl::TakeErrorText("no reason").c_str());
    std::abort();
  }
}

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

inline ossl::Pkey NewKey(KeyType type) {
  ossl::Pkey key(type == KeyType::kEC ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  Check(key != nullptr, "key generation");
  return key;
}

inline std::string PKCS8(EVP_PKEY* key) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PKCS#8 encoding");
  return BioText(out.get());
}

// The key in its algorithm's own form: "RSA PRIVATE KEY" (PKCS#1) or
// "EC PRIVATE KEY" (SEC 1).
inline std::string TraditionalKeyPEM(EVP_PKEY* key) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "traditional key encoding");
  return BioText(out.get());
}

inline void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `spec` with a new key, or for `public_key` when given.
inline Issued MakeCert(const CertSpec& spec, EVP_PKEY* public_key = nullptr) {
  Issued out;
  ossl::Pkey fresh;
  if (public_key == nullptr) {
    fresh = NewKey(spec.key_type);
    public_key = fresh.get();
  }
  ossl::X509Ptr cert(X509_new());
  Check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "certificate");
  unsigned char serial[8];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  ossl::Bignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
  Check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), absl::ToTimeT(spec.not_before)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), absl::ToTimeT(spec.not_after)) != nullptr,
        "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  X509* issuer_cert = spec.issuer != nullptr ? spec.issuer->cert.get() : cert.get();
  EVP_PKEY* signing_key = spec.issuer != nullptr ? spec.issuer->key.get() : public_key;
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) == 1, "issuer");
  Check(X509_set_pubkey(cert.get(), public_key) == 1, "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints,
               spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(
      cert.get(), &ctx, NID_key_usage,
      spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (spec.issuer != nullptr) AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  if (!spec.is_ca && !spec.ext_key_usage.empty()) {
    AddExtension(cert.get(), &ctx, NID_ext_key_usage, spec.ext_key_usage);
  }
  if (!spec.alt_names.empty()) {
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, spec.alt_names);
  }
  Check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "signing");

  ossl::Bio pem(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(pem.get(), cert.get()) == 1, "certificate PEM");
  out.cert_pem = BioText(pem.get());
  if (fresh) {
    out.key_pem = PKCS8(fresh.get());
    out.key = ossl::Share(std::move(fresh));
  }
  out.cert = ossl::Share(std::move(cert));
  return out;
}

inline Issued MakeCA(const std::string& common_name) {
  return MakeCert({.common_name = common_name, .is_ca = true});
}

// The test PKI: a CA that signs the server and the agents, and the files
// a control plane serves with.
struct TestPKI {
  Issued ca = MakeCA("morlend test CA");
  Issued server = MakeCert(
      {.common_name = "control plane", .alt_names = "IP:127.0.0.1,DNS:localhost", .issuer = &ca});

  // A client certificate for `common_name`, issued by the test CA.
  [[nodiscard]] Issued Agent(const std::string& common_name) const {
    return MakeCert({.common_name = common_name, .issuer = &ca});
  }
  // Writes "ca.crt", "ca.key" (with which the control plane signs
  // renewals), "server.crt" and "server.key" into `dir`, with
  // `server_cert` in place of the default server certificate when given.
  void WriteServerFiles(const std::string& dir, const Issued* server_cert = nullptr) const {
    const Issued& s = server_cert != nullptr ? *server_cert : server;
    WriteBytes(dir + "/ca.crt", ca.cert_pem);
    WriteBytes(dir + "/ca.key", ca.key_pem);
    WriteBytes(dir + "/server.crt", s.cert_pem);
    WriteBytes(dir + "/server.key", s.key_pem);
  }
};

}  // namespace morlend::testsupport::testpki
