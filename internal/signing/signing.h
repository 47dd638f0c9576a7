// Trusted public keys and signature verification.
//
// Two algorithms are accepted:
//   "ed25519"     pure Ed25519 over the payload bytes, 64-byte signatures;
//   "ecdsa-p256"  ECDSA on P-256 over the SHA-256 of the payload, the
//                 signature an ASN.1 DER sequence of r and s.
// A key is written as base64 of one of three forms, tried in this order:
// the SSH public-key wire format, a DER SubjectPublicKeyInfo, and (for
// ed25519 only) the raw 32-byte key. A parsed key must match its tag.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::signing {

inline constexpr std::string_view kEd25519 = "ed25519";
inline constexpr std::string_view kECDSAP256 = "ecdsa-p256";

// Whether `algorithm` is one of the two accepted names.
[[nodiscard]] bool ValidAlgorithm(std::string_view algorithm);

inline const base::Error ErrUnknownAlgorithm = base::NewSentinel("signing: unknown algorithm");

// One trusted key.
struct PublicKey {
  std::string algorithm;  // as written on the line
  std::string key_id;     // unique within a set
  std::string backend;    // informational; empty when absent
  ossl::SharedPkey key;   // an Ed25519 key or an ECDSA key on P-256
  std::string encoded;    // the base64 text exactly as written

  // Whether `signature` is this key's signature over `payload`. A malformed
  // signature, or a key of any other kind (or none), does not verify.
  [[nodiscard]] bool Verify(std::string_view payload, std::string_view signature) const;
};

// Parses the base64 key text of a signer line under `algorithm`. Errors:
//   ErrUnknownAlgorithm + `: "rsa"`;
//   "signing: key is not valid base64: ...";
//   "signing: key is tagged ecdsa-p256 but uses curve P-384";
//   "signing: key is tagged ed25519 but is a RSA public key";
//   "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw
//   form";
//   "signing: ecdsa-p256 key is not a valid point on its curve" (the point
//   at infinity included) and "signing: ed25519 key is a point of small
//   order": keys under which signatures verify without a private key.
[[nodiscard]] base::Result<ossl::SharedPkey> ParsePublicKey(std::string_view algorithm,
                                                            std::string_view key_text);

// Standard base64 with "=" padding; the length must be a multiple of four.
// Errors read "illegal base64 data at input byte N".
[[nodiscard]] base::Result<std::string> DecodeBase64(std::string_view text);

// The name of a key's kind as messages print it: "Ed25519 public key",
// "ECDSA public key", "RSA public key", ...
[[nodiscard]] std::string KeyTypeName(const EVP_PKEY* key);

}  // namespace morlend::signing
