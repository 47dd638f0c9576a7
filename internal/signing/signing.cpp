/*
 * Parses public keys for the two accepted algorithms and verifies signatures with OpenSSL.
 * ParsePublicKey checks the algorithm tag and decodes strict base64. It then tries the bytes as an
 * OpenSSH key, as a DER SubjectPublicKeyInfo, and, for ed25519 only, as 32 raw bytes. Any key
 * found passes through checkTag, which matches key type and curve to the tag, and checkPoint,
 * which refuses points that let signatures verify without the private key. OpenSSL's error queue
 * is cleared after calls that may fail, so one failed attempt leaves nothing behind for later
 * calls.
 */
#include "internal/signing/signing.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/signing/sshwire.h"

namespace morlend::signing {

// These two tags are the only ones accepted; ParsePublicKey turns any other into
// ErrUnknownAlgorithm.
bool ValidAlgorithm(std::string_view algorithm) {
  return algorithm == kEd25519 || algorithm == kECDSAP256;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  // Built at compile time: each character of the standard alphabet maps to its 6-bit value and
  // every other byte to -1.
  static constexpr auto kTable = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t n = text.size();
  // Input must be whole four-character groups. White space, URL-safe characters and missing
  // padding are refused.
  for (size_t i = 0; i < n; i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const size_t at = i + j;
      if (at >= n) {
        // The text stops inside a group of four.
        return base::Failf("illegal base64 data at input byte %d", n);
      }
      const char c = text[at];
      int v;
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (at + 4 - j != n || j < 2)
          return base::Failf("illegal base64 data at input byte %d", at);
        // A pad in the third place must be followed by a pad in the fourth.
        if (j == 2 && text[at + 1] != '=') {
          return base::Failf("illegal base64 data at input byte %d", at + 1);
        }
        ++pad;
        v = 0;
      } else {
        if (pad > 0) return base::Failf("illegal base64 data at input byte %d", at);
        v = kTable[static_cast<unsigned char>(c)];
        if (v < 0) return base::Failf("illegal base64 data at input byte %d", at);
      }
      // Four 6-bit values fill the low 24 bits; each pad contributes zero bits.
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // A group with one pad gives two bytes, and a group with two pads gives one.
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

// Used in messages such as "key is tagged ecdsa-p256 but is a RSA public key".
std::string KeyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "missing key";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return "Ed25519 public key";
    case EVP_PKEY_ED448:
      return "Ed448 public key";
    case EVP_PKEY_X25519:
      return "X25519 public key";
    case EVP_PKEY_X448:
      return "X448 public key";
    case EVP_PKEY_EC:
      return "ECDSA public key";
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "RSA public key";
    case EVP_PKEY_DSA:
      return "DSA public key";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return "DH public key";
    default:
      break;
  }
  // Types not listed fall back to OpenSSL's own type name.
  const char* name = EVP_PKEY_get0_type_name(key);
  return std::string(name != nullptr ? name : "unknown") + " public key";
}

namespace {

const unsigned char* unsignedData(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The standard name of an EC key's curve: "P-256", "P-384", or OpenSSL's
// short name for curves NIST did not name.
std::string curveName(const EVP_PKEY* key) {
  char group[80];
  size_t len = 0;
  // A key without a named group gives this phrase, which checkTag's message reads as "uses curve
  // with explicit parameters".
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return "with explicit parameters";
  }
  const int nid = OBJ_sn2nid(group);
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  // Returns the NIST name where OpenSSL has one and otherwise the group name as OpenSSL gave it.
  return nist != nullptr ? nist : std::string(group, len);
}

// The encodings of Ed25519's eight points of small order, with the sign
// bit (the top bit of the last byte) cleared, including the non-canonical
// encodings of y = 0 and y = 1. Under such a key one fixed signature
// verifies every message.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrderEd25519 = {{
    {0x00},  // y = 0, order 4
    {0x01},  // y = 1, the neutral element
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Refuses keys under which signatures verify without the private key: an EC
// point that fails OpenSSL's public-key check (the point at infinity, which
// the parsers let through), and an Ed25519 point of small order.
base::Result<ossl::SharedPkey> checkPoint(std::string_view algorithm, ossl::Pkey key) {
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    std::array<unsigned char, 32> raw{};
    size_t len = raw.size();
    const bool ok = EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) == 1 && len == 32;
    ERR_clear_error();
    // Clearing the sign bit lets one table entry match an encoding with either sign. If the raw
    // key cannot be read, ok is false and the key is refused.
    raw[31] &= 0x7f;
    if (!ok || std::ranges::find(kSmallOrderEd25519, raw) != kSmallOrderEd25519.end()) {
      return base::Failf("signing: %s key is a point of small order", algorithm);
    }
    return ossl::Share(std::move(key));
  }
  // Keys that are not Ed25519 reach this point only after checkTag has found an EC key on P-256.
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool ok = ctx && EVP_PKEY_public_check(ctx.get()) == 1;
  ERR_clear_error();
  if (!ok) return base::Failf("signing: %s key is not a valid point on its curve", algorithm);
  return ossl::Share(std::move(key));
}

base::Result<ossl::SharedPkey> checkTag(std::string_view algorithm, ossl::Pkey key) {
  const int id = EVP_PKEY_get_base_id(key.get());
  // The ed25519 tag needs an Ed25519 key. The only other tag ValidAlgorithm admits needs an EC key
  // on P-256, so a P-384 key gives "uses curve P-384".
  if (algorithm == kEd25519) {
    if (id == EVP_PKEY_ED25519) return checkPoint(algorithm, std::move(key));
  } else if (id == EVP_PKEY_EC) {
    const std::string curve = curveName(key.get());
    if (curve == "P-256") return checkPoint(algorithm, std::move(key));
    return base::Failf("signing: key is tagged %s but uses curve %s", algorithm, curve);
  }
  return base::Failf("signing: key is tagged %s but is a %s", algorithm, KeyTypeName(key.get()));
}

// A DER SubjectPublicKeyInfo that fills `der` exactly.
ossl::Pkey parseDer(std::string_view der) {
  const unsigned char* p = unsignedData(der);
  // d2i_PUBKEY advances p past what it consumed. A key followed by trailing bytes is dropped, so
  // those bytes can still be tried as a raw key.
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (key && p != unsignedData(der) + der.size()) key.reset();
  return key;
}

}  // namespace

base::Result<ossl::SharedPkey> ParsePublicKey(std::string_view algorithm,
                                              std::string_view key_text) {
  if (!ValidAlgorithm(algorithm)) return base::Failf("%w: %q", ErrUnknownAlgorithm, algorithm);
  auto bytes = DecodeBase64(key_text);
  if (!bytes) return base::Failf("signing: key is not valid base64: %w", bytes.error());
  // Forms are tried from most to least structured. The raw form is last and only for ed25519 with
  // exactly 32 bytes, so a 31-byte blob reaches the final error.
  if (auto ssh = ParseSSHPublicKey(*bytes)) return checkTag(algorithm, std::move(*ssh));
  ERR_clear_error();
  if (ossl::Pkey der = parseDer(*bytes)) return checkTag(algorithm, std::move(der));
  if (algorithm == kEd25519 && bytes->size() == 32) {
    ossl::Pkey raw(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, unsignedData(*bytes),
                                               bytes->size()));
    ERR_clear_error();
    if (raw) return checkPoint(algorithm, std::move(raw));
  }
  return base::Failf("signing: %s key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form",
                     algorithm);
}

bool PublicKey::Verify(std::string_view payload, std::string_view signature) const {
  // A PublicKey without a parsed key never verifies.
  if (!key) return false;
  const int id = EVP_PKEY_get_base_id(key.get());
  const EVP_MD* md = nullptr;
  // EC keys verify over SHA-256. Ed25519 must be given a null digest because it hashes the message
  // itself in one pass. Any other key type is refused.
  if (id == EVP_PKEY_EC) {
    md = EVP_sha256();
  } else if (id != EVP_PKEY_ED25519) {
    return false;
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), unsignedData(signature), signature.size(),
                                   unsignedData(payload), payload.size()) == 1;
  // Any failure, including a malformed signature, gives false; the queued OpenSSL errors are
  // discarded.
  ERR_clear_error();
  return ok;
}

}  // namespace morlend::signing
