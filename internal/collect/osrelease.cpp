/*
 * Reads an os-release file into a key-to-value map and derives a Distribution from it.
 * ParseOSRelease reads a bounded amount of the file, splits it into lines with a per-line limit,
 * and runs each value through DecodeOSReleaseValue. That function tries a strict double-quoted
 * decode first, then back quotes, then plain quote stripping. DistributionFromOSRelease
 * lower-cases the ID, codename and ID_LIKE words, picks the family, and marks support only for a
 * direct ubuntu or debian ID whose codename is in SupportedCodenames.
 */
#include "internal/collect/osrelease.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/collect/lines.h"

namespace morlend::collect {
namespace {

// The text of a double-quoted literal with C-style escapes, or nullopt when
// `v` is not exactly one such literal.
std::optional<std::string> unquoteDouble(std::string_view v) {
  // A lone quote character (size 1) is not a literal and falls through to quote stripping.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view in = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    // An unescaped quote inside means the value is not one literal; "a"b" gives nullopt.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A trailing backslash has nothing to escape.
    if (i + 1 >= in.size()) return std::nullopt;
    char e = in[i + 1];
    // From here i points past the escape letter, and the branches below read their digits starting
    // at i.
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    // e is the first octal digit and two more follow; \101 is 1*64+0*8+1 = 65, while \400 is 256
    // and fails.
    if (e >= '0' && e <= '7') {
      // Exactly three octal digits, at most \377.
      if (i + 2 > in.size()) return std::nullopt;
      int value = e - '0';
      for (size_t k = 0; k < 2; ++k) {
        char d = in[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        value = value * 8 + (d - '0');
      }
      if (value > 255) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
      continue;
    }
    // x takes two hex digits, u four and U eight. Any other letter fails the whole literal, which
    // then only loses its outer quotes.
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > in.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = base::HexValue(in[i + k]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    // x stores one raw byte. u and U are code points, so anything past U+10FFFF or in D800 to DFFF
    // fails, and the rest is written as UTF-8.
    if (e == 'x') {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      base::AppendUTF8(out, value);
    }
  }
  return out;
}

// A missing key reads as empty, so an absent field and an empty one look the same.
std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string DecodeOSReleaseValue(std::string_view value) {
  // The order matters: a valid double-quoted literal first, then a back-quoted value taken
  // verbatim, then stripping every leading and trailing " and '. For example, '"mixed"' loses all
  // four quotes.
  if (auto decoded = unquoteDouble(value)) return *decoded;
  if (value.size() >= 2 && value.front() == '`' && value.back() == '`') {
    return std::string(value.substr(1, value.size() - 2));
  }
  size_t first = value.find_first_not_of("\"'");
  // A value that is empty or made only of quotes gives the empty string.
  if (first == std::string_view::npos) return "";
  size_t last = value.find_last_not_of("\"'");
  return std::string(value.substr(first, last - first + 1));
}

base::Result<std::map<std::string, std::string>> ParseOSRelease(const std::string& path) {
  // os-release is a few hundred bytes; the bound only keeps a wrong path
  // (a device, a huge file) from filling memory.
  auto text = base::ReadFile(path, size_t{16} << 20);
  if (!text) return base::Failf("collect: reading %s: %w", path, text.error());
  std::map<std::string, std::string> out;
  // ForEachLine returns false when a line passes kMaxOSReleaseLine; the map is then discarded and
  // the whole parse fails.
  bool whole = ForEachLine(*text, kMaxOSReleaseLine, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    // Assignment lets a repeated key keep its last value, and "=x" stores the empty key.
    out[key] = DecodeOSReleaseValue(base::TrimSpace(line.substr(eq + 1)));
  });
  if (!whole) {
    return base::Failf("collect: reading %s: line longer than %d bytes", path, kMaxOSReleaseLine);
  }
  return out;
}

const std::vector<std::string>& SupportedCodenames(std::string_view family) {
  static const std::vector<std::string> ubuntu = {"jammy", "noble", "resolute"};
  static const std::vector<std::string> debian = {"bookworm", "trixie"};
  static const std::vector<std::string> none;
  if (family == kFamilyUbuntu) return ubuntu;
  if (family == kFamilyDebian) return debian;
  // Any other family gets an empty list, so none of its codenames is supported.
  return none;
}

std::string Distribution::String() const {
  // Without a pretty name, ubuntu, 24.04 and noble give "ubuntu 24.04 (noble)".
  if (!pretty_name.empty()) return pretty_name;
  return base::Sprintf("%s %s (%s)", id, version, codename);
}

DistributionOutcome DistributionFromOSRelease(const std::map<std::string, std::string>& release) {
  DistributionOutcome out;
  Distribution& d = out.dist;
  d.id = base::ToLowerASCII(get(release, "ID"));
  d.codename = base::ToLowerASCII(get(release, "VERSION_CODENAME"));
  // UBUNTU_CODENAME is used only when VERSION_CODENAME is missing or empty.
  if (d.codename.empty()) d.codename = base::ToLowerASCII(get(release, "UBUNTU_CODENAME"));
  d.version = get(release, "VERSION_ID");
  d.pretty_name = get(release, "PRETTY_NAME");
  const std::string like_text = get(release, "ID_LIKE");
  std::vector<std::string> like;
  {
    const std::string lowered = base::ToLowerASCII(like_text);
    std::string_view rest = lowered;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    // Splits the lowered ID_LIKE on ASCII white space into whole words, so "ubuntuish" never
    // matches ubuntu.
    while (true) {
      size_t b = rest.find_first_not_of(kSpace);
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(kSpace);
      like.emplace_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
  }
  auto supported = [&](std::string_view family) {
    const auto& names = SupportedCodenames(family);
    return std::find(names.begin(), names.end(), d.codename) != names.end();
  };
  auto likes = [&](std::string_view word) {
    return std::find(like.begin(), like.end(), word) != like.end();
  };
  // Only an exact ID sets supported. A derivative found through ID_LIKE gets the family with
  // supported left false, and ubuntu is tried before debian, so "Debian UBUNTU" yields ubuntu.
  if (d.id == kFamilyUbuntu || d.id == kFamilyDebian) {
    d.family = d.id;
    d.supported = supported(d.family);
  } else if (likes(kFamilyUbuntu)) {
    d.family = kFamilyUbuntu;
  } else if (likes(kFamilyDebian)) {
    d.family = kFamilyDebian;
  } else {
    // The message quotes ID_LIKE as written, not lowered, and the partly filled dist is still
    // returned.
    out.error = base::Errorf("collect: %q is not an Ubuntu or Debian system (ID=%q ID_LIKE=%q)",
                             d.pretty_name, d.id, like_text);
  }
  return out;
}

}  // namespace morlend::collect
