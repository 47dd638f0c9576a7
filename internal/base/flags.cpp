/*
 * Implements a command-line flag set: define registers each flag in flags_ under its name, with a
 * type tag, the default text shown in the usage and a set closure that parses text into the value
 * field whose address the caller gets back. Parse walks the arguments in order, taking -name,
 * --name, -name=value and, for non-bool flags, -name value, and stops at the first argument that
 * is not a flag or just after "--", keeping the rest in rest_. Each failure writes a message and
 * the usage to out_ and returns Parsed::Exit(2). Flags are heap-allocated, so the returned
 * pointers keep their address as more flags are defined.
 */
#include "internal/base/flags.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/timestamp.h"

namespace morlend::base::flags {

struct FlagSet::Flag {
  std::string name;
  std::string help;
  std::string type;          // "bool", "string", "int", "duration"
  std::string default_text;  // as the help shows it; empty: the help names none
  // Lets Parse read a bare -name as "true" and never take the next argument as the value.
  bool is_bool = false;
  // Parses and stores a value; the error's text explains what was wrong.
  std::function<Result<void>(std::string_view)> set;

  // Only the field matching type is used; the pointer handed back by Bool, String, Int or Duration
  // points at it.
  bool bool_value = false;
  std::string string_value;
  int64_t int_value = 0;
  absl::Duration duration_value;
};

namespace {

// One shared error for text that is no value at all; Parse's report ends with its ": parse error".
const Error kParseError("parse error");

}  // namespace

// Exactly six spellings each way: "yes", "" or "tRUE" fail with kParseError.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(kParseError);
}

FlagSet::FlagSet(std::string name, int out) : name_(std::move(name)), out_(out) {}
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view help) {
  // A name that is empty, starts with '-', contains '=' or is already taken could never be reached
  // by Parse, so the program aborts at definition.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string_view::npos ||
      flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined or malformed: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::string(name);
  flag->help = std::string(help);
  Flag& ref = *flag;
  flags_.emplace(std::string(name), std::move(flag));
  return ref;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view help) {
  Flag& f = define(name, help);
  f.type = "bool";
  f.is_bool = true;
  f.bool_value = def;
  f.default_text = def ? "true" : "false";
  // The closure holds a reference to the flag, valid for the FlagSet's lifetime; a failed parse
  // returns early and leaves bool_value as it was.
  f.set = [&f](std::string_view text) -> Result<void> {
    f.bool_value = TRY(ParseBool(text));
    return {};
  };
  return &f.bool_value;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view help) {
  Flag& f = define(name, help);
  f.type = "string";
  f.string_value = std::string(def);
  // An empty string says nothing a reader could use: (default "") is left out.
  if (!def.empty()) f.default_text = Quote(def);
  f.set = [&f](std::string_view text) -> Result<void> {
    f.string_value = std::string(text);
    return {};
  };
  return &f.string_value;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view help,
                      Check<int64_t> check) {
  Flag& f = define(name, help);
  f.type = "int";
  f.int_value = def;
  f.default_text = std::to_string(def);
  f.set = [&f, check = std::move(check)](std::string_view text) -> Result<void> {
    int64_t v = 0;
    std::string_view digits = text;
    // from_chars takes a '-' but not a '+', so one leading '+' is stripped first: "+7" gives 7.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // "9223372036854775808" is one past int64's maximum and gets this message instead of a parse
    // error.
    if (ec == std::errc::result_out_of_range) return Fail("value out of range");
    // Trailing text ("12x"), an empty value or a lone "+" all fail as parse errors.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return Fail(kParseError);
    }
    // The check runs before storing, so a rejected value leaves the default in place.
    if (check) TRY(check(v));
    f.int_value = v;
    return {};
  };
  return &f.int_value;
}

absl::Duration* FlagSet::Duration(std::string_view name, absl::Duration def, std::string_view help,
                                  Check<absl::Duration> check) {
  Flag& f = define(name, help);
  f.type = "duration";
  f.duration_value = def;
  f.default_text = base::FormatDuration(def);
  f.set = [&f, check = std::move(check)](std::string_view text) -> Result<void> {
    Result<absl::Duration> d = ParseDuration(text);
    // ParseDuration's own message is dropped and replaced by kParseError; a failed check keeps its
    // message.
    if (!d) return Fail(kParseError);
    if (check) TRY(check(*d));
    f.duration_value = *d;
    return {};
  };
  return &f.duration_value;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    // Each flag produces "  -name type", then its help after a newline, four spaces and a tab: Int
    // "n" with default 3 and help "count" gives "  -n int\n    \tcount (default 3)\n".
    out += "  -" + name + " " + f->type + "\n    \t";
    // Help text that runs over several lines stays indented under the option.
    for (char c : f->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->default_text.empty()) {
      // Without help the default follows the tab directly, with no leading space.
      if (!f->help.empty()) out += ' ';
      out += "(default " + f->default_text + ")";
    }
    out += '\n';
  }
  return out;
}

void FlagSet::PrintUsage() const {
  // A usage callback, when set, replaces the generated text.
  if (usage_) {
    usage_();
  } else {
    // Usage text is best effort: the parse result already says what failed.
    (void)base::WriteAll(out_, Usage(), "usage output");
  }
}

void FlagSet::report(const std::string& message) const {
  (void)base::WriteAll(out_, message + "\n", "usage output");  // as in PrintUsage
  PrintUsage();
}

Parsed FlagSet::Parse(std::span<const std::string> args) {
  // Cleared first, so after a failed Parse no leftovers from an earlier call remain.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading '-' ends the flags and stays among the
    // leftovers.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body(arg);
    // One or two dashes are the same; "---x" leaves "-x", refused here like "-=x" and "--=".
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      report("bad flag syntax: " + arg);
      return Parsed::Exit(2);
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // The split is at the first '=': "-a=b=c" gives the value "b=c", and "-s=" an empty value that
    // still counts as given.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for the usage only when no flag of that name is defined.
      if (name == "h" || name == "help") {
        PrintUsage();
        return Parsed::Exit(0);
      }
      report(Sprintf("flag provided but not defined: -%s", name));
      return Parsed::Exit(2);
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      // A bool never takes the next argument: in "-v false", the "false" ends the flags and lands
      // in rest_.
      if (!has_value) value = "true";
      if (auto r = f.set(value); !r) {
        report(Sprintf("invalid boolean value %q for -%s: %s", value, name, r.error().Message()));
        return Parsed::Exit(2);
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        report(Sprintf("flag needs an argument: -%s", name));
        return Parsed::Exit(2);
      }
      // The next argument is taken even when it starts with '-', so "-n -5" sets n to -5.
      value = args[++i];
    }
    if (auto r = f.set(value); !r) {
      report(Sprintf("invalid value %q for flag -%s: %s", value, name, r.error().Message()));
      return Parsed::Exit(2);
    }
  }
  // Values stored before an error stay set, but rest_ is filled only when the whole parse
  // succeeds.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed::Ok();
}

}  // namespace morlend::base::flags
