// The SSH public-key wire format: the bytes an OpenSSH public key line
// carries in base64. A blob is a sequence of length-prefixed fields (a
// 32-bit big-endian length, then that many bytes), the first of which names
// the key type.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::signing {

// Reads fields from a blob. Every read checks the length it was given
// against what is left, so a blob whose lengths lie fails instead of
// reading past its end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  // A length-prefixed byte string.
  [[nodiscard]] base::Result<std::string_view> String();
  // A length-prefixed multiple-precision integer (two's complement, big
  // endian); refused when negative. Leading zero bytes are dropped.
  [[nodiscard]] base::Result<std::string_view> Mpint();

  [[nodiscard]] size_t remaining() const { return data_.size(); }

 private:
  [[nodiscard]] base::Result<uint32_t> uint32();

  std::string_view data_;
};

// The public key in an SSH wire blob of type ssh-ed25519,
// ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, ecdsa-sha2-nistp521 or ssh-rsa.
// Fails for other types, for fields that do not form a valid key, and for
// bytes left over after the key.
[[nodiscard]] base::Result<ossl::Pkey> ParseSSHPublicKey(std::string_view blob);

}  // namespace morlend::signing
