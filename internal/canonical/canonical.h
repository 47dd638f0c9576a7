// The canonical JSON text two parties digest and sign.
//
// Canonical text has no white space outside strings, object members sorted
// by key (byte order of the UTF-8 key, so "B" < "a" < "b"), the last of
// repeated keys kept, integers only (each written exactly as it was read),
// and one escaping rule for strings: \b \t \n \f \r \" \\ for those
// characters, \u00xx (lower-case hex) for the other controls below U+0020,
// and every other character, "/", U+007F, U+2028, "<" and non-ASCII
// included, as raw UTF-8. A value that has no canonical form is refused,
// never approximated.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/json/record.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"

namespace morlend::canonical {

// A number with a fraction or an exponent; the error reads
// "canonical: floating-point values are not permitted: 1.0".
inline const base::Error ErrFloatingPoint =
    base::NewSentinel("canonical: floating-point values are not permitted");

// The canonical form of JSON text holding one value (white space may
// surround it). Errors:
//   "canonical: <reader error>" when the text does not parse (empty too);
//   "canonical: trailing data after the JSON value";
//   ErrFloatingPoint followed by ": <number>";
//   "canonical: <number> is not representable as an integer: parsing
//   "<number>": value out of range" for integers beyond 64 signed bits.
// Of several bad numbers, the first in canonical order is the one reported.
[[nodiscard]] base::Result<std::string> Normalize(std::string_view text);

// The canonical form of a value: encoded as JSON (json::Encode rules), then
// normalised. Encoder errors read "canonical: <encoder error>".
[[nodiscard]] base::Result<std::string> Marshal(const json::Value& v);
template <typename T>
[[nodiscard]] base::Result<std::string> Marshal(const T& v) {
  auto text = json::EncodeCompact(v);
  if (!text) return base::Failf("canonical: %w", text.error());
  return Normalize(*text);
}

namespace detail {
// Normalize through a general json::Value tree: the reference the fast
// path is tested (and fuzzed) against. Same results, bytes and errors.
[[nodiscard]] base::Result<std::string> NormalizeTree(std::string_view text);
}  // namespace detail

}  // namespace morlend::canonical
