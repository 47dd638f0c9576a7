// ParseMountinfoLine on arbitrary lines: never crashes, and what it returns
// lies inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/collect/collector/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = morlend::collect::collector::detail::ParseMountinfoLine(line);
  if (m) {
    for (std::string_view part : {m->mount_point, m->fs_type, m->super_options}) {
      if (part.empty() || part.data() < line.data() ||
          part.data() + part.size() > line.data() + line.size()) {
        abort();
      }
    }
  }
  return 0;
}
