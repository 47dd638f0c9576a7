/*
 * Creates, encodes, stores, loads and uses the signing keys through OpenSSL. GenerateKey's key
 * goes to PrivateKeyPEM, which puts a Key-ID line before the PKCS#8 PEM, encrypting with scrypt
 * when a passphrase is given, and WriteNewFile stores the result without replacing any file.
 * LoadPEMKey goes the other way: OpenSSL parses the PEM and asks the passphrase source at most
 * once through a PassphraseRequest, and keyIDLabel recovers the id. AlgorithmOf gives the signer
 * algorithm to both SignerLine and LoadPEMKey. SignJob signs the canonical payload and checks the
 * result with the host's verifier against a signer set built from the key's own SignerLine.
 */
#include "cmd/morlend-sign/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "absl/strings/escaping.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/canonical/canonical.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"

namespace morlend::sign {
namespace {

using signing::ossl::Bio;
using signing::ossl::Pkey;

// Used only as the scrypt salt length in PrivateKeyPEM.
constexpr int kSaltBytes = 16;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before the BIO is
  // freed. A result of zero or less gives "".
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The id after "Key-ID:" on a line before the PEM block; empty when there is
// none.
std::string keyIDLabel(std::string_view pem) {
  constexpr std::string_view kLabel = "Key-ID:";
  // Scans only the lines before the first one that starts with "-----", so a Key-ID inside or
  // after the PEM block is ignored, and the first Key-ID line wins. Example: "Key-ID:  ops-1 \r"
  // loses its leading blanks and its trailing space and \r, which leaves "ops-1".
  while (!pem.empty() && !pem.starts_with("-----")) {
    const size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    // A last line without a newline takes the rest of the text and ends the loop.
    pem = nl == std::string_view::npos ? std::string_view() : pem.substr(nl + 1);
    if (!line.starts_with(kLabel)) continue;
    line.remove_prefix(kLabel.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
  }
  return "";
}

// asked is set on the first callback and given once the source returned a value. LoadPEMKey reads
// both to choose its message.
struct PassphraseRequest {
  PassphraseSource source;
  void* context;
  bool asked = false;
  bool given = false;
};

// OpenSSL's password callback: asks the source once, and only when the key
// is encrypted.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  auto* req = static_cast<PassphraseRequest*>(u);
  // A second callback returns -1 without asking again, so a wrong passphrase fails instead of
  // prompting in a loop. A null source lets only keys that are not encrypted load.
  if (req->asked || req->source == nullptr) return -1;
  req->asked = true;
  std::optional<std::string> pass = req->source(req->context);
  if (!pass) return -1;
  req->given = true;
  // given is set before the size check, so a passphrase longer than OpenSSL's buffer is reported
  // as a wrong passphrase.
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  OPENSSL_cleanse(pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

std::string OpenSSLError(const char* fallback) {
  // Takes the newest entry, then clears the whole queue, so older errors cannot show up in a later
  // message.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  // ERR_error_string_n truncates to the 256-byte buffer and always terminates it.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<Pkey> GenerateKey(std::string_view algorithm) {
  EVP_PKEY* key = nullptr;
  if (algorithm == signing::kEd25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (algorithm == signing::kECDSAP256) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    return base::Failf("unknown algorithm %q: use ed25519 or ecdsa-p256", algorithm);
  }
  if (key == nullptr) return base::Failf("generating a key: %s", OpenSSLError("failed"));
  return Pkey(key);
}

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key, std::string_view key_id,
                                        const std::optional<std::string>& passphrase) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out) return base::Failf("encoding the key: %s", OpenSSLError("out of memory"));
  // With no passphrase the PEM is written with no cipher, still behind the Key-ID line.
  if (!passphrase) {
    if (PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return base::Failf("encoding the key: %s", OpenSSLError("failed"));
    }
    return base::Sprintf("Key-ID: %s\n", key_id) + bioText(out.get());
  }
  if (passphrase->empty()) return base::Fail("an empty passphrase protects nothing");
  // PKCS8_set0_pbe takes the passphrase length as an int.
  if (passphrase->size() > INT_MAX) return base::Fail("the passphrase is too long");
  // PBES2 with scrypt: a random salt of 16 bytes (OpenSSL 3.0 would pick
  // 8) and a random IV, AES-256-CBC.
  X509_ALGOR* pbe = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, kSaltBytes, nullptr, kScryptN,
                                          kScryptR, kScryptP);
  if (pbe == nullptr) return base::Failf("encoding the key: %s", OpenSSLError("scrypt failed"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) {
    // pbe has not yet passed to OpenSSL here, so it is freed by hand.
    X509_ALGOR_free(pbe);
    return base::Failf("encoding the key: %s", OpenSSLError("failed"));
  }
  // On success the encrypted key owns `pbe`.
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sealed(
      PKCS8_set0_pbe(passphrase->data(), static_cast<int>(passphrase->size()), info.get(), pbe),
      &X509_SIG_free);
  if (!sealed) {
    // When PKCS8_set0_pbe fails, pbe still belongs to this function.
    X509_ALGOR_free(pbe);
    return base::Failf("encrypting the key: %s", OpenSSLError("failed"));
  }
  if (PEM_write_bio_PKCS8(out.get(), sealed.get()) != 1) {
    return base::Failf("encoding the key: %s", OpenSSLError("failed"));
  }
  return base::Sprintf("Key-ID: %s\n", key_id) + bioText(out.get());
}

base::Result<void> WriteNewFile(const std::string& path, std::string_view content) {
  // Any answer other than ENOENT refuses, so a path whose existence cannot be checked is not
  // written either.
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
    return base::Failf("%s already exists; refusing to overwrite it", path);
  }
  const size_t slash = path.rfind('/');
  // The temporary file lives in the target's own directory, so link(2) stays on one filesystem.
  // "keys/ops.pem" gives dir "keys/" and temp "keys/.morlend-sign-XXXXXX". "ops.pem" gives dir "."
  // and a temp in the working directory.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temp = (slash == std::string::npos ? "" : dir) + ".morlend-sign-XXXXXX";
  const int raw = ::mkstemp(temp.data());
  if (raw < 0) return std::unexpected(base::PathError("create", temp, errno));
  base::UniqueFd fd(raw);
  // Every failure after mkstemp removes the temporary file, so only a complete key ever appears
  // under any name.
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  // The mode is narrowed before any key bytes are written.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::PathError("chmod", temp, errno));
  if (auto w = base::WriteAll(fd.get(), content, temp); !w) return fail(w.error());
  // Syncs before the link, so the name never points at content that is not yet on disk.
  if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", temp, errno));
  // link(2) fails when the name exists, so a file that appeared meanwhile
  // is not replaced either.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST)
      return fail(base::Errorf("%s already exists; refusing to overwrite it", path));
    return fail(base::PathError("link", path, err));
  }
  ::unlink(temp.c_str());
  // The directory is synced after the link so that the new entry lasts. If that fails, the key
  // file stays in place but an error is returned.
  if (auto synced = base::SyncDir(dir); !synced) return std::unexpected(synced.error());
  return {};
}

base::Result<std::string> AlgorithmOf(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return std::string(signing::kEd25519);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[80];
    size_t len = 0;
    // OpenSSL names P-256 "prime256v1", so any other EC group is refused.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
        std::string_view(group, len) == "prime256v1") {
      return std::string(signing::kECDSAP256);
    }
    // Clears whatever the failed group lookup left, so a later OpenSSLError does not report it.
    ERR_clear_error();
    return base::Fail("the key is an ECDSA key on another curve than P-256");
  }
  return base::Failf("the key is not Ed25519 or ECDSA P-256: %s", signing::KeyTypeName(key));
}

base::Result<std::string> SignerLine(EVP_PKEY* key, std::string_view key_id) {
  const std::string algorithm = TRY(AlgorithmOf(key));
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo, which OPENSSL_free releases
  // once it is copied.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return base::Failf("encoding the public key: %s", OpenSSLError("failed"));
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return base::Sprintf("%s %s %s", algorithm, absl::Base64Escape(bytes), key_id);
}

base::Result<SigningKey> LoadPEMKey(std::string_view pem, std::string_view source,
                                    PassphraseSource passphrase, void* context) {
  // BIO_new_mem_buf takes an int length, hence the INT_MAX bound.
  if (pem.size() > INT_MAX) return base::Failf("%s: too large for a key", source);
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PassphraseRequest req{passphrase, context};
  Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, passphraseCallback, &req));
  if (!key) {
    // The reason is read first, so every branch below leaves the error queue empty.
    const std::string why = OpenSSLError("no PEM private key block");
    // The order decides the message: asked without an answer means no passphrase; a passphrase
    // that was given means wrong or damaged; neither means the text holds no usable key.
    if (req.asked && !req.given) {
      return base::Failf("%s: the key is encrypted and no passphrase was given", source);
    }
    if (req.given) return base::Failf("%s: wrong passphrase or damaged key", source);
    return base::Failf("%s: no private key (%s)", source, why);
  }
  std::string algorithm = TRY(AlgorithmOf(key.get()));
  // keyIDLabel reads the whole PEM text, so the Key-ID line written by PrivateKeyPEM supplies the
  // id.
  return SigningKey{std::move(key), std::move(algorithm), keyIDLabel(pem)};
}

base::Result<void> SignJob(const SigningKey& key, std::string_view host_id, protocol::Job& job) {
  auto payload = canonical::Marshal(job.SignedPayload(host_id));
  if (!payload) return base::Failf("the job cannot be signed: %w", payload.error());
  signing::ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 signs the payload itself; ECDSA its SHA-256, the signature in DER.
  const EVP_MD* md = key.algorithm == signing::kEd25519 ? nullptr : EVP_sha256();
  const auto* data = reinterpret_cast<const unsigned char*>(payload->data());
  size_t len = 0;
  // The first EVP_DigestSign, with a null buffer, only sizes the signature. The second writes it,
  // and resize trims it because an ECDSA DER signature can be shorter than that size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, payload->size()) != 1) {
    return base::Failf("signing: %s", OpenSSLError("the key refused to sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     payload->size()) != 1) {
    return base::Failf("signing: %s", OpenSSLError("the key refused to sign"));
  }
  sig.resize(len);

  // The work is done on a copy, so the caller's job changes only once the signature has verified.
  protocol::Job signed_job = job;
  signed_job.signature = absl::Base64Escape(sig);
  signed_job.signer_algorithm = key.algorithm;
  signed_job.signer_key_id = key.key_id;
  // The host's own check, against this key alone.
  const std::string line = TRY(SignerLine(key.key.get(), key.key_id.empty() ? "-" : key.key_id));
  const signing::SignerSet self = TRY(signing::ParseSigners(line, "the signing key"));
  if (key.key_id.empty()) signed_job.signer_key_id.clear();
  if (auto ok = signing::VerifyOfflineSignature(host_id, self, signed_job); !ok) {
    return base::Failf("signing: the signature made does not verify: %w", ok.error());
  }
  // Reached only after verification, so a signature that does not verify never replaces the job.
  job = std::move(signed_job);
  return {};
}

}  // namespace morlend::sign
