// The host's TLS client credential, kept in the state directory.
//
// "agent.pem" holds a private key and the certificate chain (leaf first
// among the certificates); "agent.pem.prev" holds the content it had before
// its last replacement. Renewal writes new credentials here; the TLS client
// reads them back at every handshake.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/signing/ossl.h"

namespace morlend::agent::identity {

inline constexpr char kCredentialFile[] = "agent.pem";
inline constexpr char kPreviousCredentialFile[] = "agent.pem.prev";
inline constexpr char kCABundleFile[] = "ca.crt";

// A usable credential: at least one certificate and the private key that
// matches the first of them. Copies share the OpenSSL objects, which are
// never changed once loaded.
struct Credential {
  std::vector<signing::ossl::SharedX509> chain;  // never empty; chain[0] is the leaf
  signing::ossl::SharedPkey key;

  [[nodiscard]] X509* Leaf() const { return chain.front().get(); }
};

// Parses the text of a credential file. The PEM blocks may come in any
// order and blocks of other types are ignored; every "CERTIFICATE" block
// joins the chain in file order, and the key is the first block whose type
// ends in "PRIVATE KEY" (PKCS#8, PKCS#1 RSA or SEC 1 EC; encrypted keys are
// refused). Errors (no package prefix; callers wrap them):
//   "no certificate in the PEM data"
//   "no private key in the PEM data"
//   "parsing a certificate: <reason>", "parsing the private key: <reason>"
//   "the private key does not match the certificate"
[[nodiscard]] base::Result<Credential> ParseCredential(std::string_view pem);

// Every "CERTIFICATE" block of `pem` in order; blocks of other types are
// skipped. Fails on a malformed PEM block or a certificate that does not
// parse.
[[nodiscard]] base::Result<std::vector<signing::ossl::SharedX509>> ParseCertificates(
    std::string_view pem);

// Loads "agent.pem" from `state_dir`, or "agent.pem.prev" when "agent.pem"
// cannot be read or is not usable. When neither works it fails with
// "agent: loading <state_dir>/agent.pem: <the error of agent.pem>", and
// base::Is(err, base::ErrNotExist) holds when agent.pem was missing. Reads
// the files afresh at every call.
[[nodiscard]] base::Result<Credential> LoadCredential(const std::string& state_dir);

// The leaf certificate of the credential LoadCredential finds; its error
// unchanged.
[[nodiscard]] base::Result<signing::ossl::SharedX509> CredentialLeaf(const std::string& state_dir);

// A certificate as issued and the private key it was requested for, both
// PEM text.
struct IssuedCredential {
  std::string_view certificate_pem;  // one or more CERTIFICATE blocks, leaf first
  std::string_view key_pem;          // one PRIVATE KEY block (PKCS#8)
};

// The body of a credential file: the key PEM, then the certificate PEM,
// each followed by a line feed unless it is empty or already ends in one.
[[nodiscard]] std::string CombineCredential(const IssuedCredential& issued);

// The credential `issued` makes when it is usable (see ParseCredential),
// else "agent: the issued certificate does not match the key it was
// requested for: <reason>".
[[nodiscard]] base::Result<Credential> ParseIssuedCredential(const IssuedCredential& issued);

// Installs a new credential in `state_dir`:
//  1. the combined body must be usable, else "agent: the issued certificate
//     does not match the key it was requested for: <reason>" and nothing
//     is written;
//  2. a readable, non-empty "agent.pem" is copied byte for byte to
//     "agent.pem.prev" (mode 0600), else "agent: keeping the superseded
//     credential: <error>" and "agent.pem" is left as it was;
//  3. the body replaces "agent.pem" (mode 0600) with WriteFileAtomic, whose
//     error is returned as it is (a failed directory sync after the rename
//     still reports an error though the new file is in place).
[[nodiscard]] base::Result<void> WriteCredential(const std::string& state_dir,
                                                 const IssuedCredential& issued);

}  // namespace morlend::agent::identity
