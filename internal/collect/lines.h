// Splitting tool output and small files into lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace morlend::collect {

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
