/*
 * Provides helpers shared by the morlend-sign commands: usage text, writing output, and reporting
 * failures with exit status 1 or usage errors with status 2. It parses a command's flags with at
 * most one job argument and reads that job from a file or from standard input. LoadKey builds a
 * SigningKey either from a PKCS#11 token, asking for its PIN, or from a PEM file, whose passphrase
 * comes through the passphraseFor callback and PassphraseContext.
 */
#include <openssl/crypto.h>
#include <unistd.h>

#include "cmd/morlend-sign/commands.h"
#include "cmd/morlend-sign/review.h"
#include "cmd/morlend-sign/terminal.h"
#include "cmd/morlend-sign/token.h"
#include "cmd/morlend-sign/tokencheck.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

// 1 << 20 is 1,048,576 bytes, the most of a PEM key file that is read.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

// Passed to LoadPEMKey as a void pointer. error holds a failure to read the passphrase file, so
// that LoadKey can report it in place of the loader's own error.
struct PassphraseContext {
  const KeyOptions* opt;
  std::string source;
  std::optional<base::Error> error;
};

// The passphrase of an encrypted key file: --passphrase-file, else a
// question on the terminal.
std::optional<std::string> passphraseFor(void* context) {
  auto* ctx = static_cast<PassphraseContext*>(context);
  if (!ctx->opt->passphrase_file.empty()) {
    auto pass = ReadSecretFile(ctx->opt->passphrase_file);
    if (!pass) {
      // Returning nullopt alone would not say why, so the cause is recorded for LoadKey to check.
      ctx->error = pass.error();
      return std::nullopt;
    }
    return *std::move(pass);
  }
  return AskTerminal(base::Sprintf("Passphrase for %s: ", ctx->source), /*secret=*/true);
}

}  // namespace

std::string UsageText() {
  return "usage:\n"
         "  morlend-sign keygen --key-id ID [--algorithm ed25519|ecdsa-p256] --out FILE\n"
         "                      [--passphrase-file FILE | --no-passphrase]\n"
         "  morlend-sign signer-line --key KEY [--key-id ID]\n"
         "  morlend-sign show [--host HOST_ID] [JOB]\n"
         "  morlend-sign sign --key KEY --host HOST_ID [--yes] [--max-validity DURATION]\n"
         "                    [--not-before now|TIME] [--out FILE] [JOB]\n"
         "  morlend-sign verify --signers FILE --host HOST_ID [JOB]\n"
         "\n"
         "KEY is a PKCS#8 PEM file or a PKCS#11 URI (pkcs11:token=...;object=...), with\n"
         "--passphrase-file, --pin-file and --pkcs11-module where they are needed. JOB is\n"
         "a file holding one job as the control plane sends it; without it, or as \"-\",\n"
         "the job is read from standard input. A signed job goes to standard output.\n";
}

void WriteOut(int fd, std::string_view text) {
  // The commands' own output; a failure to write it has nowhere to go.
  (void)base::WriteAll(fd, text, "output");
}

int ReportFailure(std::string_view message) {
  std::string line = "morlend-sign: " + std::string(message);
  // Line breaks become spaces so each failure stays on one line of stderr, for example "bad\nkey"
  // becomes "morlend-sign: bad key".
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  WriteOut(STDERR_FILENO, line + "\n");
  return 1;
}

int ReportFailure(const base::Error& err) { return ReportFailure(err.Message()); }

int ReportUsage(std::string_view command, std::string_view message) {
  WriteOut(STDERR_FILENO,
           base::Sprintf("morlend-sign %s: %s\n\n%s", command, message, UsageText()));
  return 2;
}

std::optional<int> ParseWithJob(base::flags::FlagSet& fs, Args args, std::string& job_path) {
  // A flag error returns the flag set's own exit status.
  if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();
  Args left = fs.Args();
  if (left.size() > 1) {
    // Only the first extra argument is named; anything after it is not reported.
    return ReportUsage(fs.name(), base::Sprintf("one job at a time; unexpected %q", left[1]));
  }
  // An empty path makes ReadJobText read standard input.
  job_path = left.empty() ? "" : left[0];
  return std::nullopt;
}

base::Result<std::string> ReadJobText(const std::string& path) {
  // Both sources are capped at kMaxJobBytes.
  if (path.empty() || path == "-") {
    return base::ReadAll(STDIN_FILENO, "standard input", kMaxJobBytes);
  }
  return base::ReadFile(path, kMaxJobBytes);
}

KeyFlags::KeyFlags(base::flags::FlagSet& fs)
    : key_(fs.String("key", "", "the private key: a PEM file or a pkcs11: URI")),
      key_id_(fs.String("key-id", "",
                        "the key's id in the trusted signers (default: the id keygen recorded, "
                        "or the URI's object)")),
      passphrase_file_(
          fs.String("passphrase-file", "", "a file whose first line is the key file's passphrase")),
      pin_file_(fs.String("pin-file", "", "a file whose first line is the token's PIN")),
      pkcs11_module_(fs.String("pkcs11-module", "",
                               "the PKCS#11 module (default: the engine's, p11-kit's proxy)")),
      verbose_(fs.Bool("verbose", false, "show the PKCS#11 engine's own messages")) {}

KeyOptions KeyFlags::Options() const {
  // The flag values are read when this is called, so call it after the flag set has parsed.
  return KeyOptions{.key = *key_,
                    .key_id = *key_id_,
                    .passphrase_file = *passphrase_file_,
                    .pin_file = *pin_file_,
                    .pkcs11_module = *pkcs11_module_,
                    .verbose = *verbose_};
}

base::Result<SigningKey> LoadKey(const KeyOptions& opt) {
  SigningKey key;
  if (IsTokenURI(opt.key)) {
    // A mistyped URI is named before a PIN is asked for.
    TRY(CheckTokenURI(opt.key));
    TokenRequest req{
        .uri = opt.key, .module = opt.pkcs11_module, .pin = "", .verbose = opt.verbose};
    if (!opt.pin_file.empty()) {
      // A PIN file takes precedence over asking on the terminal.
      req.pin = TRY(ReadSecretFile(opt.pin_file));
    } else if (auto pin = AskTerminal("PIN for the token: ", /*secret=*/true)) {
      req.pin = *std::move(pin);
    } else {
      // Reached when there is no PIN file and the terminal gives no answer.
      return base::Fail("the token needs its PIN: give --pin-file, or run on a terminal");
    }
    auto loaded = LoadTokenKey(req);
    // The PIN is wiped whether or not loading succeeded, before TRY can return.
    OPENSSL_cleanse(req.pin.data(), req.pin.size());
    key = TRY(std::move(loaded));
  } else {
    auto pem = base::ReadFile(opt.key, kMaxKeyFileBytes);
    if (!pem) return base::Failf("reading the key: %w", pem.error());
    // The warning comes only after the file has been read successfully.
    WarnIfOthersCanRead(opt.key);
    PassphraseContext ctx{&opt, opt.key, std::nullopt};
    auto loaded = LoadPEMKey(*pem, opt.key, passphraseFor, &ctx);
    // Checked before the loader's result, so a passphrase-file failure is reported instead of the
    // decryption error it caused.
    if (ctx.error) return std::unexpected(*ctx.error);
    key = TRY(std::move(loaded));
  }
  // A non-empty --key-id overrides the id taken from the key.
  if (!opt.key_id.empty()) key.key_id = opt.key_id;
  return key;
}

}  // namespace morlend::sign
