// DockerContainerID on arbitrary cgroup paths: an id is always 64 lower-case
// hex digits found in the path, and never comes from a Kubernetes path (one
// with a segment that is "kubepods" or "kubepods.slice", or begins with
// "kubepods-"; the word inside a longer segment does not make one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/collect/collector/containers.h"

namespace {

bool kubernetesPath(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "kubepods" || seg == "kubepods.slice" || seg.starts_with("kubepods-")) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string id = morlend::collect::collector::detail::DockerContainerID(path);
  if (id.empty()) return 0;
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
  if (path.find(id) == std::string_view::npos || kubernetesPath(path)) abort();
  (void)morlend::collect::collector::detail::CleanAbsolute(path);
  return 0;
}
