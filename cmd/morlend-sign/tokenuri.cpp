/*
 * Reads the text of a "pkcs11:" URI: URIPathAttributes splits the path part before any "?" at each
 * ";", and URIAttribute finds one NAME=VALUE among those attributes and percent-decodes its value.
 */
#include "cmd/morlend-sign/tokenuri.h"

namespace morlend::sign {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsTokenURI(std::string_view key) { return key.starts_with("pkcs11:"); }

std::vector<std::string_view> URIPathAttributes(std::string_view uri) {
  std::vector<std::string_view> out;
  if (!IsTokenURI(uri)) return out;
  std::string_view path = uri.substr(7);
  path = path.substr(0, path.find('?'));
  // A trailing ";" adds no empty attribute, since the loop stops once path is empty, but ";;" in
  // the middle yields an empty one.
  while (!path.empty()) {
    const size_t semi = path.find(';');
    out.push_back(path.substr(0, semi));
    path = semi == std::string_view::npos ? std::string_view() : path.substr(semi + 1);
  }
  return out;
}

std::optional<std::string> URIAttribute(std::string_view uri, std::string_view name) {
  for (const std::string_view attr : URIPathAttributes(uri)) {
    const size_t eq = attr.find('=');
    if (eq == std::string_view::npos || attr.substr(0, eq) != name) continue;
    std::string out;
    const std::string_view v = attr.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // A "%" without two hex digits after it is copied as it stands: the value "x%4" stays "x%4",
      // since i + 2 is not below its size of 3.
      if (v[i] == '%' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 && hexDigit(v[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2])));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    // Only the first attribute with the name counts; a later duplicate is never read.
    return out;
  }
  return std::nullopt;
}

}  // namespace morlend::sign
