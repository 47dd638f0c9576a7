/*
 * Writes a string as a quoted JSON literal in one pass, copying runs of bytes that need no escape
 * with one append each. start marks where the pending run begins; each escape or replacement first
 * flushes that run.
 */
#include "internal/base/jsonstring.h"

#include "internal/base/strings.h"

namespace morlend::base {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // start of the pending run copied verbatim
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote, the backslash and <, > and & stays in the pending run.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    // A length of 0 means the byte at i starts no valid sequence; only that byte is replaced, so a
    // rejected three-byte sequence gives three U+FFFD.
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out.append("\xEF\xBF\xBD");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + len;
    }
    // Other valid multibyte characters stay in the pending run.
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

}  // namespace morlend::base
