// The key holder's signing keys: making one, writing and reading it as
// PKCS#8 PEM (encrypted or not), its signer line, and signing a job with it.
// Private keys are read only through OpenSSL's own loaders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/ossl.h"

namespace morlend::sign {

// A private key ready to sign, with what the job records about it.
struct SigningKey {
  signing::ossl::Pkey key;
  std::string algorithm;  // "ed25519" or "ecdsa-p256"
  std::string key_id;     // empty when the key does not say
};

// The newest error in this thread's OpenSSL queue (the most specific one),
// or `fallback`; the queue is emptied.
[[nodiscard]] std::string OpenSSLError(const char* fallback);

// A new key of `algorithm` ("ed25519" or "ecdsa-p256"). Error: "unknown
// algorithm %q: use ed25519 or ecdsa-p256".
[[nodiscard]] base::Result<signing::ossl::Pkey> GenerateKey(std::string_view algorithm);

// The cost of the key derivation that guards an encrypted key file: scrypt
// with N = 2^14 and r = 8 (16 MiB, within OpenSSL's default limit of 32
// MiB, so any OpenSSL reads the file) and 24 lanes run one after another,
// about 0.9 s of one core on the machine it was measured on. A file written
// with other parameters (an older one, with PBKDF2) still loads: its
// parameters are read from the file.
inline constexpr uint64_t kScryptN = uint64_t{1} << 14;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 24;

// The PKCS#8 PEM of `key`, preceded by a "Key-ID: ID" line (which PEM
// readers skip) so that signing can fill in the job's signer id. With a
// passphrase the key is encrypted (PBES2: scrypt as above, AES-256-CBC);
// an empty passphrase is refused: "an empty passphrase protects nothing".
[[nodiscard]] base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key, std::string_view key_id,
                                                      const std::optional<std::string>& passphrase);

// Writes `content` to `path` with mode 0600, never replacing a file that
// exists: it is written and synced under a temporary name, then linked into
// place, so a reader never sees half a key. Error: "PATH already exists;
// refusing to overwrite it".
[[nodiscard]] base::Result<void> WriteNewFile(const std::string& path, std::string_view content);

// The signer algorithm a key is for: "ed25519", or "ecdsa-p256" for an EC
// key on P-256. Errors: "the key is not Ed25519 or ECDSA P-256: RSA public
// key", "the key is an ECDSA key on another curve than P-256".
[[nodiscard]] base::Result<std::string> AlgorithmOf(EVP_PKEY* key);

// "<algorithm> <base64 DER SubjectPublicKeyInfo> <key-id>", the line a host
// owner adds to the trusted signers.
[[nodiscard]] base::Result<std::string> SignerLine(EVP_PKEY* key, std::string_view key_id);

// Asks for a passphrase when the key turns out to be encrypted; nullopt when
// none can be had.
using PassphraseSource = std::optional<std::string> (*)(void* context);

// The private key in the PEM text (`source` names it in messages), and the
// id its Key-ID line gives. An encrypted key asks `passphrase` once.
// Errors: "SOURCE: no private key (...)", "SOURCE: the key is encrypted and
// no passphrase was given", "SOURCE: wrong passphrase or damaged key".
[[nodiscard]] base::Result<SigningKey> LoadPEMKey(std::string_view pem, std::string_view source,
                                                  PassphraseSource passphrase, void* context);

// Signs `job` for `host_id`: fills in signature, signerKeyId and
// signerAlgorithm over the canonical signed payload, then checks the result
// with the host's own verifier against the key's public half, so that a key
// (or a token) that signs wrongly is caught here. Errors: "the job cannot be
// signed: ...", "signing: ...".
[[nodiscard]] base::Result<void> SignJob(const SigningKey& key, std::string_view host_id,
                                         protocol::Job& job);

}  // namespace morlend::sign
