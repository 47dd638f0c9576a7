/*
 * Wraps OpenSSL for the control plane's key work: generating P-256 and Ed25519 keys, PEM encoding
 * and parsing of keys and certificates, issuing CA, server and client certificates, checking
 * certificate requests, signing payloads and drawing random bytes. Keys, certificates, BIOs and
 * contexts are held in owning wrappers, so every early return releases them. Failures are reported
 * as base errors carrying the text of OpenSSL's error queue, which OpenSSLError empties each time
 * it is read. Where an accessor returns no error, it reports failure as an empty string or as
 * absl::InfinitePast().
 */
#include "cmd/morlend-devcp/pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <climits>

#include "absl/strings/escaping.h"
#include "internal/base/format.h"

namespace morlend::devcp {
namespace {

using signing::ossl::Pkey;
using signing::ossl::PkeyCtx;

using signing::ossl::Bio;
using Req = signing::ossl::X509Req;
// Deleter for Ext, so an extension built in addExtension is freed on every path out of it.
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;

// BIO_new_mem_buf reads text in place without copying, so text must outlive the returned Bio.
Bio memReader(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Copies the memory BIO's contents out; a length of zero or less gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A null curve calls the keygen without a curve argument, as Ed25519 needs; "EC" takes the curve
// name.
base::Result<Pkey> generate(const char* type, const char* curve) {
  EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) return base::Failf("generating a %s key: %s", type, OpenSSLError());
  return Pkey(key);
}

// The context names both issuer and subject so that values like "hash" and "keyid:always" can be
// computed from their keys. No config database is attached, so the value string must be complete
// in itself.
base::Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return base::Failf("adding the extension %s: %s", value, OpenSSLError());
  }
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

}  // namespace

// Takes the earliest queued error and clears the rest, so a later failure is not reported with a
// stale code; an empty queue gives a fixed text.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<Pkey> GenerateP256() { return generate("EC", "P-256"); }
base::Result<Pkey> GenerateEd25519() { return generate("ED25519", nullptr); }

// Written without a cipher, so the PEM holds the key unencrypted.
base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Failf("encoding a private key: %s", OpenSSLError());
  return bioText(out.get());
}

base::Result<Pkey> ParsePrivateKeyPEM(std::string_view pem) {
  Bio in = memReader(pem);
  Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Failf("no usable private key: %s", OpenSSLError());
  return key;
}

base::Result<std::string> CertPEM(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1)
    return base::Failf("encoding a certificate: %s", OpenSSLError());
  return bioText(out.get());
}

base::Result<Cert> ParseCertPEM(std::string_view pem) {
  Bio in = memReader(pem);
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Failf("no usable certificate: %s", OpenSSLError());
  return cert;
}

// With no issuer the certificate is self-signed with its own subject key. Otherwise both issuer
// and issuer_key are needed, and a missing one fails before anything is built.
base::Result<Cert> Issue(const IssueRequest& req) {
  const bool self_signed = req.issuer == nullptr;
  EVP_PKEY* signer = self_signed ? req.subject_key : req.issuer_key;
  if (req.subject_key == nullptr || signer == nullptr) {
    return base::Fail("issuing a certificate: a key is missing");
  }
  Cert cert(X509_new());
  if (!cert) return base::Failf("issuing a certificate: %s", OpenSSLError());
  // The version field counts from zero, so 2 marks an X.509 v3 certificate, which the extensions
  // below require.
  X509_set_version(cert.get(), 2);

  // A positive serial of 127 random bits: unique without a counter.
  std::string serial = TRY(RandomBytes(16));
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  signing::ossl::Bignum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                                     static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return base::Failf("issuing a certificate: %s", OpenSSLError());

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(req.common_name.c_str()),
                                 -1, -1, 0) != 1)
    return base::Failf("issuing a certificate: the common name: %s", OpenSSLError());
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), self_signed ? name : X509_get_subject_name(req.issuer));

  // The lifetime must fit in a long for X509_gmtime_adj, e.g. 90 days gives 7,776,000 seconds;
  // zero or negative is refused.
  const int64_t seconds = absl::ToInt64Seconds(req.lifetime);
  if (seconds <= 0 || seconds > int64_t{LONG_MAX}) {
    return base::Fail("issuing a certificate: the lifetime must be positive");
  }
  // notBefore is set one minute in the past, so a peer whose clock runs slightly behind still
  // accepts the new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(seconds));
  // The public key has to be in place before the extensions, because "hash" for the subject key
  // identifier is taken from it.
  if (X509_set_pubkey(cert.get(), req.subject_key) != 1)
    return base::Failf("issuing a certificate: %s", OpenSSLError());

  // For a self-signed certificate the extension context's issuer is the certificate itself.
  X509* issuer = self_signed ? cert.get() : req.issuer;
  switch (req.use) {
    case CertUse::kCA:
      // pathlen:0 lets this CA sign end-entity certificates but no further CAs.
      TRY(addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
      TRY(addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign"));
      break;
    case CertUse::kServer:
      TRY(addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE"));
      TRY(addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature"));
      TRY(addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth"));
      break;
    case CertUse::kClient:
      TRY(addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE"));
      TRY(addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature"));
      TRY(addExtension(cert.get(), issuer, NID_ext_key_usage, "clientAuth"));
      break;
  }
  if (!req.alt_names.empty()) {
    TRY(addExtension(cert.get(), issuer, NID_subject_alt_name, joined(req.alt_names)));
  }
  TRY(addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash"));
  if (!self_signed) {
    // An authority key identifier is added only when a separate issuer signs, taken from that
    // issuer's key identifier.
    TRY(addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always"));
  }
  // The certificate is signed with SHA-256 by the issuer key, or by the subject key when
  // self-signed.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0)
    return base::Failf("signing a certificate: %s", OpenSSLError());
  return cert;
}

// Returns only the request's public key, and only after the request's signature verifies with that
// key. For the fixed-text failures the error queue is cleared instead of being quoted.
base::Result<Pkey> ParseCSR(std::string_view pem) {
  Bio in = memReader(pem);
  Req req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return base::Fail("the certificate request is malformed: no PEM CERTIFICATE REQUEST block");
  }
  Pkey key(X509_REQ_get_pubkey(req.get()));
  if (!key) {
    return base::Failf("the certificate request is malformed: its public key: %s", OpenSSLError());
  }
  if (X509_REQ_verify(req.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(
        "the certificate request is malformed: its signature does not verify with its key");
  }
  return key;
}

// Reads the first CN entry as UTF-8; returns an empty string both when there is none and when
// conversion fails.
std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// An unreadable date gives absl::InfinitePast(), earlier than any real expiry.
absl::Time NotAfter(const X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return absl::InfinitePast();
  return absl::FromTM(tm, absl::UTCTimeZone());
}

// The serial as hexadecimal digits from BN_bn2hex; an empty string if it cannot be converted.
std::string SerialHex(const X509* cert) {
  signing::ossl::Bignum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

// The DER SubjectPublicKeyInfo in standard base64, as written into signer lines.
base::Result<std::string> PublicKeyBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return base::Failf("encoding a public key: %s", OpenSSLError());
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return absl::Base64Escape(bytes);
}

// Uses two calls: the first, with no buffer, yields the maximum length, and the second writes the
// signature. The string is then cut to the actual length, because an ECDSA signature's DER length
// varies.
base::Result<std::string> Sign(EVP_PKEY* key, std::string_view payload) {
  signing::ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message itself and takes no digest.
  const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, payload.size()) != 1) {
    return base::Failf("signing: %s", OpenSSLError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     payload.size()) != 1) {
    return base::Failf("signing: %s", OpenSSLError());
  }
  sig.resize(len);
  return sig;
}

// Fills n bytes from OpenSSL's generator; n is passed as an int.
base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Failf("reading random bytes: %s", OpenSSLError());
  }
  return out;
}

}  // namespace morlend::devcp
