#include "internal/agent/identity/credential.h"

#include <openssl/pem.h>

#include <climits>

#include "internal/agent/identity/state.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::agent::identity {

namespace ossl = signing::ossl;

namespace {

// A credential file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxCredentialBytes = size_t{1} << 20;

struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
};

// Every PEM block of `text` in order. Text outside blocks is skipped; a
// block that is cut short or not valid base64 is an error.
base::Result<std::vector<PemBlock>> pemBlocks(std::string_view text) {
  if (text.size() > INT_MAX) return base::Fail("PEM data too large");
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return base::Fail("out of memory");
  std::vector<PemBlock> blocks;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return base::Failf("malformed PEM data: %s", ossl::TakeErrorText("unreadable block"));
    }
    PemBlock block{name, header,
                   std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

base::Result<ossl::X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ERR_clear_error();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Failf("parsing a certificate: %s", ossl::TakeErrorText("trailing data"));
  }
  return cert;
}

base::Result<ossl::Pkey> parsePrivateKey(const PemBlock& block) {
  if (!block.headers.empty() || block.type == "ENCRYPTED PRIVATE KEY") {
    return base::Fail("parsing the private key: encrypted keys are not supported");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  ERR_clear_error();
  // Recognises PKCS#8, PKCS#1 RSA and SEC 1 EC structures by their shape.
  ossl::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
  if (!key) {
    return base::Failf("parsing the private key: %s", ossl::TakeErrorText("unknown key format"));
  }
  return key;
}

base::Result<Credential> loadFile(const std::string& path) {
  const std::string text = TRY(base::ReadFile(path, kMaxCredentialBytes));
  return ParseCredential(text);
}

}  // namespace

base::Result<std::vector<ossl::SharedX509>> ParseCertificates(std::string_view pem) {
  std::vector<ossl::SharedX509> certs;
  for (const PemBlock& block : TRY(pemBlocks(pem))) {
    if (block.type == "CERTIFICATE") certs.push_back(ossl::Share(TRY(parseCertificate(block.der))));
  }
  return certs;
}

base::Result<Credential> ParseCredential(std::string_view pem) {
  const std::vector<PemBlock> blocks = TRY(pemBlocks(pem));
  Credential cred;
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : blocks) {
    if (block.type == "CERTIFICATE") {
      cred.chain.push_back(ossl::Share(TRY(parseCertificate(block.der))));
    } else if (key_block == nullptr && block.type.ends_with("PRIVATE KEY")) {
      key_block = &block;
    }
  }
  if (cred.chain.empty()) return base::Fail("no certificate in the PEM data");
  if (key_block == nullptr) return base::Fail("no private key in the PEM data");
  cred.key = ossl::Share(TRY(parsePrivateKey(*key_block)));
  const EVP_PKEY* public_key = X509_get0_pubkey(cred.Leaf());
  if (public_key == nullptr || EVP_PKEY_eq(public_key, cred.key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("the private key does not match the certificate");
  }
  return cred;
}

base::Result<Credential> LoadCredential(const std::string& state_dir) {
  const std::string path = StatePath(state_dir, kCredentialFile);
  auto current = loadFile(path);
  if (current) return current;
  if (auto previous = loadFile(StatePath(state_dir, kPreviousCredentialFile))) return previous;
  return base::Failf("agent: loading %s: %w", path, current.error());
}

base::Result<ossl::SharedX509> CredentialLeaf(const std::string& state_dir) {
  const Credential cred = TRY(LoadCredential(state_dir));
  return cred.chain.front();
}

std::string CombineCredential(const IssuedCredential& issued) {
  std::string body;
  body.reserve(issued.key_pem.size() + issued.certificate_pem.size() + 2);
  for (std::string_view part : {issued.key_pem, issued.certificate_pem}) {
    body += part;
    if (!part.empty() && part.back() != '\n') body += '\n';
  }
  return body;
}

base::Result<Credential> ParseIssuedCredential(const IssuedCredential& issued) {
  auto usable = ParseCredential(CombineCredential(issued));
  if (!usable) {
    return base::Failf(
        "agent: the issued certificate does not match the key it was requested for: %w",
        usable.error());
  }
  return usable;
}

base::Result<void> WriteCredential(const std::string& state_dir, const IssuedCredential& issued) {
  TRY(ParseIssuedCredential(issued));
  const std::string body = CombineCredential(issued);
  const std::string path = StatePath(state_dir, kCredentialFile);
  if (auto current = base::ReadFile(path); current && !current->empty()) {
    if (auto kept =
            base::WriteFileAtomic(StatePath(state_dir, kPreviousCredentialFile), *current, 0600);
        !kept) {
      return base::Failf("agent: keeping the superseded credential: %w", kept.error());
    }
  }
  return base::WriteFileAtomic(path, body, 0600);
}

}  // namespace morlend::agent::identity
