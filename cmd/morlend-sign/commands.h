// The commands of morlend-sign and what they share.
//
// Each command takes the arguments after its command word and returns the
// exit status: 0 for success (or help), 1 for a failed or refused command,
// 2 for a usage error. A failure is one line on standard error:
// "morlend-sign: " and the reason.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/morlend-sign/keys.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace morlend::sign {

using Args = std::span<const std::string>;

int KeygenCommand(Args args);
int SignerLineCommand(Args args);
int ShowCommand(Args args);
int SignCommand(Args args);
int VerifyCommand(Args args);

[[nodiscard]] std::string UsageText();

// "morlend-sign: MESSAGE" on standard error, on one line; returns 1.
int ReportFailure(std::string_view message);
int ReportFailure(const base::Error& err);
// A usage error of `command`: the message, then the usage; returns 2.
int ReportUsage(std::string_view command, std::string_view message);

void WriteOut(int fd, std::string_view text);

// Parses the options; the one argument left, if any, is the job's file
// ("-" or none: standard input). Returns nullopt to go on, or the exit
// status.
[[nodiscard]] std::optional<int> ParseWithJob(base::flags::FlagSet& fs, Args args,
                                              std::string& job_path);

// The job's text from `path`, or from standard input for "" and "-".
[[nodiscard]] base::Result<std::string> ReadJobText(const std::string& path);

// Where a key's secrets come from: files, else the terminal.
struct KeyOptions {
  std::string key;  // a PEM file or a "pkcs11:" URI
  std::string key_id;
  std::string passphrase_file;
  std::string pin_file;
  std::string pkcs11_module;
  bool verbose = false;  // the token engine's own messages
};

// The options --key, --key-id, --passphrase-file, --pin-file,
// --pkcs11-module and --verbose on a flag set; Options() reads them once it has parsed.
class KeyFlags {
 public:
  explicit KeyFlags(base::flags::FlagSet& fs);
  [[nodiscard]] KeyOptions Options() const;

 private:
  const std::string* key_;
  const std::string* key_id_;
  const std::string* passphrase_file_;
  const std::string* pin_file_;
  const std::string* pkcs11_module_;
  const bool* verbose_;
};

// The key `opt` names, with --key-id (when given) as its id.
[[nodiscard]] base::Result<SigningKey> LoadKey(const KeyOptions& opt);

}  // namespace morlend::sign
