// Splitting tool output and small files into lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace morlend::collect {

// `s` without ASCII white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Calls `fn` with each piece of `s` between occurrences of `sep` (empty
// pieces included).
template <typename Fn>
void ForEachPiece(std::string_view s, char sep, Fn&& fn) {
  for (;;) {
    size_t at = s.find(sep);
    fn(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// Calls `fn` with each line of `data`: a line ends at a line feed, and a
// carriage return before it is dropped; a final line without a line feed
// counts. Stops and returns false at the first line longer than `max_line`
// bytes (without calling `fn` for it); true when every line was taken.
template <typename Fn>
bool ForEachLine(std::string_view data, size_t max_line, Fn&& fn) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line) return false;
    fn(line);
  }
  return true;
}

}  // namespace morlend::collect
