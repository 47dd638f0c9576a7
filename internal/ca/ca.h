// Key pairs, certificate requests and the renewal-time rule for the
// client certificate.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::ca {

// The validity period of a certificate.
[[nodiscard]] absl::Time NotBefore(const X509& cert);
[[nodiscard]] absl::Time NotAfter(const X509& cert);

// The instant two thirds into the validity from `not_before` to
// `not_after`: the lifetime in nanoseconds times 0.6666666666666666 in
// double precision, truncated to whole nanoseconds.
[[nodiscard]] absl::Time RenewAt(absl::Time not_before, absl::Time not_after);
// The same for a certificate's own validity.
[[nodiscard]] absl::Time RenewAt(const X509& cert);

// A new key pair and the certificate request signed with it.
struct KeyAndCSR {
  signing::ossl::Pkey key;  // ECDSA on P-256
  std::string csr_pem;      // one "CERTIFICATE REQUEST" block
};

// Draws a P-256 key from the system's random source and makes a PKCS#10
// request for it: subject exactly CN=morlend-agent, no extensions, signed
// with ECDSA and SHA-256. Errors: "agent: generating a key: <reason>",
// "agent: creating a certificate request: <reason>".
[[nodiscard]] base::Result<KeyAndCSR> GenerateKeyAndCSR();

// The private key as one PKCS#8 "PRIVATE KEY" PEM block, ending in a line
// feed. Errors: "encoding the private key: <reason>".
[[nodiscard]] base::Result<std::string> PrivateKeyPEM(const EVP_PKEY& key);

}  // namespace morlend::ca
