// keygen: a new signing key in a file; signer-line: the trusted-signers line
// of a key, on a token or in a file.
#include <openssl/crypto.h>
#include <unistd.h>

#include "cmd/morlend-sign/commands.h"
#include "cmd/morlend-sign/terminal.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

// A key id is the third field of a signer line: no white space, and it is
// what audit lines name, so printable ASCII only.
bool validKeyID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The passphrase for a new key: --passphrase-file, else asked twice on the
// terminal. A key file left unencrypted takes --no-passphrase: neither a
// missing terminal nor an empty answer makes one.
base::Result<std::optional<std::string>> newPassphrase(const std::string& file,
                                                       bool no_passphrase) {
  if (no_passphrase) return std::optional<std::string>();
  if (!file.empty()) return std::optional<std::string>(TRY(ReadSecretFile(file)));
  if (!HaveTerminal()) {
    return base::Fail(
        "the new key needs a passphrase: give --passphrase-file, run on a terminal, or give "
        "--no-passphrase for a key file that is not encrypted");
  }
  auto first = AskTerminal("Passphrase for the new key: ", /*secret=*/true);
  if (!first) return base::Fail("no passphrase was read from the terminal");
  if (first->empty()) {
    return base::Fail(
        "an empty passphrase protects nothing; no key was made (--no-passphrase makes a key file "
        "that is not encrypted)");
  }
  auto again = AskTerminal("The same passphrase again: ", /*secret=*/true);
  const bool same = again && *again == *first;
  if (again) OPENSSL_cleanse(again->data(), again->size());
  if (!same) {
    OPENSSL_cleanse(first->data(), first->size());
    return base::Fail("the two passphrases differ; no key was made");
  }
  return std::optional<std::string>(*std::move(first));
}

}  // namespace

int KeygenCommand(Args args) {
  base::flags::FlagSet fs("keygen");
  const std::string* key_id = fs.String("key-id", "", "the key's id in the trusted signers");
  const std::string* algorithm = fs.String("algorithm", "ed25519", "ed25519 or ecdsa-p256");
  const std::string* out = fs.String("out", "", "the new key file (it must not exist)");
  const std::string* passphrase_file =
      fs.String("passphrase-file", "", "encrypt the key with the first line of this file");
  const bool* no_passphrase =
      fs.Bool("no-passphrase", false, "write the key unencrypted (keep the file safe otherwise)");
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();
  if (!fs.Args().empty()) return ReportUsage("keygen", "unexpected argument " + fs.Args()[0]);
  if (key_id->empty() || out->empty())
    return ReportUsage("keygen", "--key-id and --out are required");
  if (*no_passphrase && !passphrase_file->empty()) {
    return ReportUsage("keygen", "--no-passphrase and --passphrase-file exclude each other");
  }
  if (!validKeyID(*key_id)) {
    return ReportFailure(base::Sprintf(
        "the key id %q must be 1 to 128 printable ASCII characters without spaces", *key_id));
  }

  auto key = GenerateKey(*algorithm);
  if (!key) return ReportFailure(key.error());
  auto line = SignerLine(key->get(), *key_id);
  if (!line) return ReportFailure(line.error());
  auto passphrase = newPassphrase(*passphrase_file, *no_passphrase);
  if (!passphrase) return ReportFailure(passphrase.error());
  std::optional<std::string>& pass = *passphrase;
  auto pem = PrivateKeyPEM(key->get(), *key_id, pass);
  if (pass.has_value()) OPENSSL_cleanse(pass->data(), pass->size());
  if (!pem) return ReportFailure(pem.error());
  auto written = WriteNewFile(*out, *pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!written) return ReportFailure(written.error());
  // The line a host owner adds to /etc/morlend/trusted-signers.
  WriteOut(STDOUT_FILENO, *line + "\n");
  return 0;
}

int SignerLineCommand(Args args) {
  base::flags::FlagSet fs("signer-line");
  const KeyFlags key_flags(fs);
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();
  if (!fs.Args().empty()) return ReportUsage("signer-line", "unexpected argument " + fs.Args()[0]);
  const KeyOptions opt = key_flags.Options();
  if (opt.key.empty()) return ReportUsage("signer-line", "--key is required");
  auto key = LoadKey(opt);
  if (!key) return ReportFailure(key.error());
  if (key->key_id.empty()) return ReportFailure("the key carries no id; give --key-id");
  auto line = SignerLine(key->key.get(), key->key_id);
  if (!line) return ReportFailure(line.error());
  WriteOut(STDOUT_FILENO, *line + "\n");
  return 0;
}

}  // namespace morlend::sign
