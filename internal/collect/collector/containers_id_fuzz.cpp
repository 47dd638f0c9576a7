// dockerContainerID on arbitrary cgroup paths: an id is always 64 lower-case
// hex digits found in the path, and never comes from a Kubernetes path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/collect/collector/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string id = morlend::collect::collector::detail::dockerContainerID(path);
  if (id.empty()) return 0;
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
  if (path.find(id) == std::string_view::npos || path.find("kubepods") != std::string_view::npos) {
    abort();
  }
  (void)morlend::collect::collector::detail::cleanAbsolute(path);
  return 0;
}
