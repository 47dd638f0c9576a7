// The SSH wire reader on arbitrary bytes, alone and behind ParsePublicKey.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/signing/signing.h"
#include "internal/signing/sshwire.h"

// The raw bytes go to the SSH parser, and their base64 to ParsePublicKey under both accepted
// algorithms; results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  (void)morlend::signing::ParseSSHPublicKey(blob);
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, so 5 bytes need 4 * 2
  // + 1 = 9; the resize keeps only the returned length.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(size))));
  (void)morlend::signing::ParsePublicKey("ed25519", b64);
  (void)morlend::signing::ParsePublicKey("ecdsa-p256", b64);
  return 0;
}
