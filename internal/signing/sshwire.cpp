/*
 * Decodes an SSH public-key wire blob into an OpenSSL key. WireReader consumes length-prefixed
 * fields from the front of a view, each key-type helper reads the fields its type defines and
 * builds the key, and ParseSSHPublicKey picks the helper by the leading type string and then
 * refuses any bytes left over. The helpers clear OpenSSL's error queue after the calls that can
 * fail, so a refused blob leaves no queued errors behind.
 */
#include "internal/signing/sshwire.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <string>

#include "internal/base/format.h"

namespace morlend::signing {

// Big-endian: the bytes 00 00 01 00 give 256. Nothing is consumed when fewer than four bytes
// remain.
base::Result<uint32_t> WireReader::uint32() {
  if (data_.size() < 4) return base::Fail("ssh: blob ends inside a length field");
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data());
  const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  data_.remove_prefix(4);
  return v;
}

base::Result<std::string_view> WireReader::String() {
  const uint32_t n = TRY(uint32());
  // The length is checked before slicing, because substr would silently clip a length such as
  // 0xffffffff instead of failing.
  if (n > data_.size()) {
    return base::Failf("ssh: field of %d bytes but only %d remain", n, data_.size());
  }
  // The result views the blob given to the constructor, which must outlive it.
  std::string_view out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}

base::Result<std::string_view> WireReader::Mpint() {
  std::string_view v = TRY(String());
  // A set top bit in the first byte means a negative value; a positive value with that bit set
  // carries a leading zero, such as 00 80 for 128, which the loop below strips.
  if (!v.empty() && (static_cast<unsigned char>(v[0]) & 0x80) != 0) {
    return base::Fail("ssh: negative integer in a public key");
  }
  while (!v.empty() && v[0] == '\0') v.remove_prefix(1);
  return v;
}

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Result<ossl::Pkey> fromData(const char* type, OSSL_PARAM* params) {
  // A null context or any failed step leaves ok false, and the && chain skips the later steps.
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Cleared on success as well, so errors raised while trying to build the key do not stay on the
  // thread's error queue.
  ERR_clear_error();
  if (!ok) return base::Failf("ssh: the %s key's fields do not form a valid key", type);
  return ossl::Pkey(raw);
}

base::Result<ossl::Pkey> ed25519Key(WireReader& r) {
  const std::string_view pub = TRY(r.String());
  if (pub.size() != 32) {
    return base::Failf("ssh: ed25519 key of %d bytes, want 32", pub.size());
  }
  // The size check above guarantees the 32 bytes an Ed25519 raw public key needs.
  ossl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()));
  ERR_clear_error();
  if (!key) return base::Fail("ssh: invalid ed25519 key");
  return key;
}

base::Result<ossl::Pkey> ecdsaKey(WireReader& r, std::string_view curve, const char* group) {
  // The second field repeats the curve name; a blob whose type names one curve while this field
  // names another is refused.
  const std::string_view named = TRY(r.String());
  if (named != curve) {
    return base::Failf("ssh: key type names curve %s but the key names %q", curve, named);
  }
  const std::string_view point = TRY(r.String());
  // Copies are made because the OSSL_PARAM constructors take non-const pointers; they must live
  // until fromData returns. A size of zero makes OpenSSL take the group name's length from its
  // terminator.
  std::string group_name(group);
  std::string point_bytes(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point_bytes.data(),
                                        point_bytes.size()),
      OSSL_PARAM_construct_end()};
  return fromData("EC", params);
}

base::Result<ossl::Pkey> rsaKey(WireReader& r) {
  // ssh-rsa carries the exponent before the modulus; the parameters below are pushed by name, so
  // their order there does not matter.
  const std::string_view e = TRY(r.Mpint());
  const std::string_view n = TRY(r.Mpint());
  // An empty field after leading zeros are stripped is the value zero.
  if (e.empty() || n.empty()) return base::Fail("ssh: rsa key with a zero field");
  ossl::Bignum bn_e(BN_bin2bn(bytes(e), static_cast<int>(e.size()), nullptr));
  ossl::Bignum bn_n(BN_bin2bn(bytes(n), static_cast<int>(n.size()), nullptr));
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn_e || !bn_n || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    ERR_clear_error();
    return base::Fail("ssh: out of memory building an rsa key");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) {
    ERR_clear_error();
    return base::Fail("ssh: out of memory building an rsa key");
  }
  return fromData("RSA", params.get());
}

}  // namespace

// P-384 and P-521 blobs parse here too; only the type and field layout are checked, not which
// algorithm a caller asked for.
base::Result<ossl::Pkey> ParseSSHPublicKey(std::string_view blob) {
  WireReader r(blob);
  const std::string_view type = TRY(r.String());
  ossl::Pkey key;
  if (type == "ssh-ed25519") {
    key = TRY(ed25519Key(r));
  } else if (type == "ecdsa-sha2-nistp256") {
    key = TRY(ecdsaKey(r, "nistp256", SN_X9_62_prime256v1));
  } else if (type == "ecdsa-sha2-nistp384") {
    key = TRY(ecdsaKey(r, "nistp384", SN_secp384r1));
  } else if (type == "ecdsa-sha2-nistp521") {
    key = TRY(ecdsaKey(r, "nistp521", SN_secp521r1));
  } else if (type == "ssh-rsa") {
    key = TRY(rsaKey(r));
  } else {
    return base::Failf("ssh: unsupported key type %q", type);
  }
  // A blob that parses but carries extra bytes after its last field is refused.
  if (r.remaining() != 0) {
    return base::Failf("ssh: %d bytes left over after the key", r.remaining());
  }
  return key;
}

}  // namespace morlend::signing
