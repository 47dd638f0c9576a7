// The credential file's PEM text from arbitrary bytes. The first byte
// picks how the rest is laid out around a real key and certificate made
// at start: alone, after the key, before the certificate, or written over
// part of a whole credential, so that the fuzzer reaches the certificate
// and key parsers and the match between them. A parsed credential always
// has a leaf whose public key is the private key's.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/identity/credential.h"

namespace {

using namespace morlend;

std::string pemOf(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// A P-256 key and a self-signed certificate for it, as PEM.
struct Credential {
  Credential() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (pkey == nullptr || cert == nullptr) abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, pkey, EVP_sha256()) == 0) abort();
    BIO* k = BIO_new(BIO_s_mem());
    BIO* c = BIO_new(BIO_s_mem());
    if (PEM_write_bio_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(c, cert) != 1) {
      abort();
    }
    key = pemOf(k);
    certificate = pemOf(c);
    BIO_free(k);
    BIO_free(c);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    if (!agent::identity::ParseCredential(key + certificate)) abort();
  }
  std::string key, certificate;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Credential real;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  switch (data[0] % 4) {
    case 0:
      text = rest;
      break;
    case 1:
      text = real.key + std::string(rest);
      break;
    case 2:
      text = std::string(rest) + real.certificate;
      break;
    default: {
      // The rest's first two bytes say where its remainder overwrites.
      text = real.certificate + real.key;
      if (rest.size() < 2) break;
      const size_t at =
          (static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1])) % text.size();
      const std::string_view patch = rest.substr(2);
      text.replace(at, std::min(patch.size(), text.size() - at), patch);
    }
  }
  auto cred = agent::identity::ParseCredential(text);
  if (!cred) return 0;
  if (cred->chain.empty() || cred->key == nullptr) abort();
  const EVP_PKEY* leaf_key = X509_get0_pubkey(cred->Leaf());
  if (leaf_key == nullptr || EVP_PKEY_eq(leaf_key, cred->key.get()) != 1) abort();
  return 0;
}
