/*
 * Implements run-time formatting for the printf-style verbs declared in the header, along with
 * Go-style quoting. FormatInto walks the format one byte at a time. Each directive takes the next
 * argument, and the argument's kind decides whether the verb fits. A verb that does not fit, a
 * missing argument or an extra argument is written into the text as a marker instead of failing.
 * The result is padded to the directive's width, counted in code points. ErrorfImpl uses the
 * indices of the %w arguments that FormatInto records to build an error that wraps those errors.
 */
#include "internal/base/format.h"

#include <array>
#include <charconv>
#include <optional>

#include "internal/base/strings.h"

namespace morlend::base {

namespace {

// Code points Go's strconv treats as unprintable beyond the C0/C1 controls:
// spaces other than U+0020, line and paragraph separators, format
// characters, private use and non-characters.
bool isPrintable(char32_t cp) {
  // C0 controls, DEL and the C1 controls are ruled out before the table is searched.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr std::array<Range, 27> kUnprintable = {{
      {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}, {0x00A0, 0x00A0},   {0x1FFFE, 0x1FFFF},
  }};
  // Linear scan over every range, so the order of the entries does not affect the result.
  for (const auto& r : kUnprintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// Writes exactly `digits` hex digits, most significant first, with zeros in front: v=0x1f with 4
// digits gives "001f".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    // A length of zero means the bytes at `i` do not decode.
    const size_t len = DecodeUTF8(s, i, cp);
    // Each undecodable byte is escaped on its own and the scan moves on by one byte, so a bad byte
    // 0xff becomes \xff and decoding starts again at the next byte.
    if (len == 0) {
      out.append("\\x");
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    i += len;
    // Named escapes are checked before printability, so '\n' becomes \n rather than \x0a.
    switch (cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (isPrintable(cp)) {
      AppendUTF8(out, cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out.append("\\x");
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out.append("\\u");
      appendHex(out, cp, 4);
    } else {
      out.append("\\U");
      appendHex(out, cp, 8);
    }
  }
  out.push_back('"');
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts as
// one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Spec {
  bool minus = false;
  bool zero = false;
  size_t width = 0;
};

// `numeric` is true only for %d and for %x of an integer, so zero padding never applies to text. A
// "-" flag takes precedence over "0".
void pad(std::string& out, std::string_view text, const Spec& spec, bool numeric) {
  const size_t len = codePoints(text);
  if (len >= spec.width) {
    out.append(text);
    return;
  }
  const size_t fill = spec.width - len;
  if (spec.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // The sign stays in front of the zeros: "-7" at width 5 becomes "-0007".
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out.append(text.substr(0, sign));
    out.append(fill, '0');
    out.append(text.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(text);
  }
}

// Gives the kind names used inside the error markers written by badVerb and by the EXTRA list.
std::string_view kindName(FormatArg::Kind k) {
  switch (k) {
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kDuration:
      return "duration";
    case FormatArg::Kind::kTimestamp:
      return "timestamp";
    case FormatArg::Kind::kTime:
      return "time";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kStrings:
      return "[]string";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

// Used only for kInt and kUint. Thirty-two bytes are more than enough for the 20 digits and sign
// of any 64-bit value.
std::string intText(const FormatArg& a) {
  char buf[32];
  auto res = a.kind() == FormatArg::Kind::kInt
                 ? std::to_chars(buf, buf + sizeof buf, a.int_value())
                 : std::to_chars(buf, buf + sizeof buf, a.uint_value());
  return std::string(buf, res.ptr);
}

// The %v / %s text of an argument, or nullopt when %s does not apply.
std::optional<std::string> plainText(const FormatArg& a, bool default_form) {
  // With `default_form` false (%s), integers and bools have no text and the caller reports a bad
  // verb. With it true (%v), they print as with %d and %t.
  switch (a.kind()) {
    case FormatArg::Kind::kString:
      return std::string(a.str());
    case FormatArg::Kind::kDuration:
      return base::FormatDuration(a.duration());
    case FormatArg::Kind::kTimestamp:
      return a.timestamp().RFC3339Seconds();
    case FormatArg::Kind::kTime:
      // Both time kinds print through Timestamp, so a raw absl::Time prints as UTC in RFC 3339
      // with whole seconds.
      return Timestamp::UTC(a.time()).RFC3339Seconds();
    case FormatArg::Kind::kError:
      return a.error().Message();
    case FormatArg::Kind::kStrings: {
      std::string out = "[";
      for (size_t i = 0; i < a.strings().size(); ++i) {
        if (i) out.push_back(' ');
        out.append(a.strings()[i]);
      }
      out.push_back(']');
      return out;
    }
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
      if (default_form) return intText(a);
      return std::nullopt;
    case FormatArg::Kind::kBool:
      if (default_form) return std::string(a.int_value() ? "true" : "false");
      return std::nullopt;
  }
  return std::nullopt;
}

// Builds the marker for an argument the verb cannot format, naming the argument's kind and its %v
// text: %d given the string "x" writes "%!d(string=x)".
std::string badVerb(char verb, const FormatArg& a) {
  std::string out = "%!";
  out.push_back(verb);
  out.push_back('(');
  out.append(kindName(a.kind()));
  if (auto t = plainText(a, true)) {
    out.push_back('=');
    out.append(*t);
  }
  out.push_back(')');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// NOLINTBEGIN(readability-identifier-naming)
namespace format_error {
// Never called at run time; defined so that nothing depends on that.
void argument_type_cannot_be_formatted() {}
void more_verbs_than_arguments() {}
void more_arguments_than_verbs() {}
void format_ends_inside_a_verb() {}
void unknown_verb() {}
void verb_s_needs_text_not_a_number_or_bool() {}
void verb_q_needs_a_string_a_list_or_an_error() {}
void verb_d_needs_an_integer() {}
void verb_x_needs_an_integer_or_a_string() {}
void verb_t_needs_a_bool() {}
void verb_w_needs_an_error() {}
}  // namespace format_error
// NOLINTEND(readability-identifier-naming)

namespace detail {

// `next` counts the arguments consumed so far. Arguments are consumed strictly in order; no
// directive can pick one by index.
void FormatInto(std::string& out, std::string_view format, std::span<const FormatArg* const> args,
                std::vector<size_t>* wrapped) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const Directive d = ParseDirective(format, i);
    // The format ended after '%' or its flags and width. The marker is written and formatting ends
    // at once, so no EXTRA list follows.
    if (d.verb == 0) {
      out.append("%!(NOVERB)");
      return;
    }
    const Spec spec{d.minus, d.zero, d.width};
    const char verb = d.verb;
    // Minus one because the loop's ++i moves past the directive.
    i = d.end - 1;
    // "%%" consumes no argument and ignores any width.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A missing argument does not stop formatting, so each later verb is also reported as MISSING.
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const size_t index = next++;
    const FormatArg& a = *args[index];
    // VerbFits decides by kind alone. The switch below also rejects what only the value shows,
    // such as %x with a negative integer, which gives "%!x(int=-1)".
    if (!VerbFits(verb, a.kind())) {
      out.append(badVerb(verb, a));
      continue;
    }
    std::string text;
    bool numeric = false;
    bool ok = true;
    switch (verb) {
      case 's':
      case 'v':
        if (auto t = plainText(a, verb == 'v')) {
          text = std::move(*t);
        } else {
          ok = false;
        }
        break;
      case 'q':
        if (a.kind() == FormatArg::Kind::kString) {
          appendQuoted(text, a.str());
        } else if (a.kind() == FormatArg::Kind::kStrings) {
          text.push_back('[');
          for (size_t k = 0; k < a.strings().size(); ++k) {
            if (k) text.push_back(' ');
            appendQuoted(text, a.strings()[k]);
          }
          text.push_back(']');
        } else if (a.kind() == FormatArg::Kind::kError) {
          appendQuoted(text, a.error().Message());
        } else {
          ok = false;
        }
        break;
      case 'd':
        ok = a.kind() == FormatArg::Kind::kInt || a.kind() == FormatArg::Kind::kUint;
        if (ok) text = intText(a);
        numeric = true;
        break;
      case 'x':
        // Integers use lower-case base 16. A string gives two digits per byte ("ab" becomes
        // "6162") and is not numeric, so a "0" flag pads it with spaces.
        if (a.kind() == FormatArg::Kind::kUint ||
            (a.kind() == FormatArg::Kind::kInt && a.int_value() >= 0)) {
          const uint64_t v = a.kind() == FormatArg::Kind::kUint
                                 ? a.uint_value()
                                 : static_cast<uint64_t>(a.int_value());
          char buf[32];
          auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
          text.assign(buf, res.ptr);
          numeric = true;
        } else if (a.kind() == FormatArg::Kind::kString) {
          for (unsigned char b : a.str()) appendHex(text, b, 2);
        } else {
          ok = false;
        }
        break;
      case 't':
        ok = a.kind() == FormatArg::Kind::kBool;
        if (ok) text = a.int_value() ? "true" : "false";
        break;
      case 'w':
        ok = a.kind() == FormatArg::Kind::kError;
        if (ok) {
          text = a.error().Message();
          // The index lets ErrorfImpl find the wrapped error. The text is the same as for %s.
          if (wrapped) wrapped->push_back(index);
        }
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      out.append(badVerb(verb, a));
      continue;
    }
    pad(out, text, spec, numeric);
  }
  // Leftover arguments are listed by kind and value: format "a" with arguments "x" and 5 gives
  // "a%!(EXTRA string=x, int=5)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(kindName(args[k]->kind()));
      if (auto t = plainText(*args[k], true)) {
        out.push_back('=');
        out.append(*t);
      }
    }
    out.push_back(')');
  }
}

Error ErrorfImpl(std::string_view format, std::span<const FormatArg* const> args) {
  std::string text;
  std::vector<size_t> wrapped;
  FormatInto(text, format, args, &wrapped);
  // Without any %w, the result is a plain error that wraps nothing.
  if (wrapped.empty()) return Error(std::move(text));
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  // The causes follow the order of the %w verbs in the format.
  for (size_t index : wrapped) causes.push_back(args[index]->error());
  return Error::Wrapping(std::move(text), std::move(causes));
}

}  // namespace detail

}  // namespace morlend::base
