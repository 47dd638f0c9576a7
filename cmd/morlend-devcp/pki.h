// The development control plane's keys and certificates: a private CA on
// P-256, the server and client certificates it issues, certificate requests
// from renewing agents, and the two job-signing keys.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::devcp {

using Cert = signing::ossl::X509Ptr;

[[nodiscard]] base::Result<signing::ossl::Pkey> GenerateP256();
[[nodiscard]] base::Result<signing::ossl::Pkey> GenerateEd25519();

// PKCS#8 "PRIVATE KEY" PEM, and back (any key type OpenSSL reads).
[[nodiscard]] base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);
[[nodiscard]] base::Result<signing::ossl::Pkey> ParsePrivateKeyPEM(std::string_view pem);

// One "CERTIFICATE" PEM block, and the first such block of a text.
[[nodiscard]] base::Result<std::string> CertPEM(X509* cert);
[[nodiscard]] base::Result<Cert> ParseCertPEM(std::string_view pem);

// What a certificate is for; it decides the extensions.
enum class CertUse { kCA, kServer, kClient };

struct IssueRequest {
  std::string common_name;
  EVP_PKEY* subject_key = nullptr;  // the public key to certify
  CertUse use = CertUse::kClient;
  absl::Duration lifetime;
  // Alternative names of a server certificate: "IP:127.0.0.1", "DNS:localhost".
  std::vector<std::string> alt_names;
  // The issuer; both null for the self-signed CA.
  X509* issuer = nullptr;
  EVP_PKEY* issuer_key = nullptr;
};

// A certificate valid from a minute ago (for clocks slightly behind) for
// `lifetime`, with a random 127-bit serial, signed with ECDSA-SHA256 by the
// issuer (or by the subject key for a CA).
[[nodiscard]] base::Result<Cert> Issue(const IssueRequest& req);

// The public key of a PEM "CERTIFICATE REQUEST" whose self-signature
// verifies. The subject is not looked at: the issuer names the subject.
// Errors read "the certificate request is malformed: ...".
[[nodiscard]] base::Result<signing::ossl::Pkey> ParseCSR(std::string_view pem);

// The certificate's subject common name; empty when it has none.
[[nodiscard]] std::string CommonName(const X509* cert);
[[nodiscard]] absl::Time NotAfter(const X509* cert);
// The serial number in upper-case hexadecimal.
[[nodiscard]] std::string SerialHex(const X509* cert);

// The DER SubjectPublicKeyInfo of `key`, base64: the key field of a signer
// line.
[[nodiscard]] base::Result<std::string> PublicKeyBase64(EVP_PKEY* key);

// A signature over `payload` as a trusted signer makes it: pure Ed25519, or
// ECDSA over SHA-256 in DER.
[[nodiscard]] base::Result<std::string> Sign(EVP_PKEY* key, std::string_view payload);

// `n` random bytes from the system's cryptographic source.
[[nodiscard]] base::Result<std::string> RandomBytes(size_t n);

// The oldest queued OpenSSL error as text, emptying the queue.
[[nodiscard]] std::string OpenSSLError();

}  // namespace morlend::devcp
