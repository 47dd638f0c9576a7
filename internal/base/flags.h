// Command-line options with typed values and generated help.
//
// Each command owns a FlagSet named after it ("run", "policy check"), defines
// its options, and parses the arguments after its command word:
//
//   flags::FlagSet fs("run");
//   std::string* policy = fs.String("policy", "/etc/morlend/policy.toml", "policy file to read");
//   absl::Duration* every = fs.Duration("report-interval", absl::Minutes(15), "how often ...");
//   if (auto parsed = fs.Parse(args); !parsed.ok()) return parsed.exit_status();
//
// Syntax: an option is "-name" or "--name"; its value follows after "=" or as
// the next argument ("-policy=/p", "--policy /p"). A bool option is set by
// its bare name or takes a value after "=" only ("-json", "-json=false").
// Parsing stops before the first argument that is not an option (a lone "-"
// is not one) or after "--"; Args() holds what is left.
//
// -h, -help, --h and --help (unless defined as options) write the help and
// end parsing with exit status 0. An undefined option, a missing or bad value
// writes one message line and then the help, and ends with exit status 2.
// The parser never exits the process itself; the caller returns the status.
//
// Help layout, options in name order; a string option whose default is
// empty names no default:
//
//   Usage of run:
//     -policy string
//       	policy file to read (default "/etc/morlend/policy.toml")
//     -report-interval duration
//       	how often ... (default 15m0s)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"

namespace morlend::base::flags {

// What Parse decided: go on with the command, or end it with a status.
class Parsed {
 public:
  [[nodiscard]] static Parsed Ok() { return Parsed(true, 0); }
  [[nodiscard]] static Parsed Exit(int status) { return Parsed(false, status); }

  // True when the command should go on.
  [[nodiscard]] bool ok() const { return ok_; }
  // The process exit status when !ok(): 0 after help, 2 after an error.
  [[nodiscard]] int exit_status() const { return status_; }

 private:
  Parsed(bool ok, int status) : ok_(ok), status_(status) {}
  bool ok_;
  int status_;
};

// Checks a parsed value; its error text follows "invalid value ... : ".
template <typename T>
using Check = std::function<Result<void>(const T&)>;

class FlagSet {
 public:
  // Messages and help go to `out` (standard error by default), which the
  // set does not own.
  explicit FlagSet(std::string name, int out = 2);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer returns where the value lives; the pointer stays valid for
  // the life of the set. Defining a name twice is a programming error and
  // aborts.
  bool* Bool(std::string_view name, bool def, std::string_view help);
  std::string* String(std::string_view name, std::string_view def, std::string_view help);
  int64_t* Int(std::string_view name, int64_t def, std::string_view help,
               Check<int64_t> check = nullptr);
  // Values as base::ParseDuration reads them: "90s", "15m", "1h30m".
  absl::Duration* Duration(std::string_view name, absl::Duration def, std::string_view help,
                           Check<absl::Duration> check = nullptr);

  [[nodiscard]] Parsed Parse(std::span<const std::string> args);

  // The arguments left after parsing stopped.
  [[nodiscard]] std::span<const std::string> Args() const { return rest_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // "Usage of NAME:" and one entry per option, as written by PrintUsage.
  [[nodiscard]] std::string Usage() const;
  // Writes the help: the usage function when one is set, else Usage().
  void PrintUsage() const;
  // Replaces the help text (the program's own parser prints the program's
  // usage instead of an option listing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  struct Flag;

 private:
  Flag& define(std::string_view name, std::string_view help);
  // Writes one message line, then the help.
  void report(const std::string& message) const;

  std::string name_;
  int out_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

// Parses a bool as option values are written: 1 t T TRUE true True and
// 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseBool(std::string_view text);

}  // namespace morlend::base::flags
