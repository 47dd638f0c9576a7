// Arbitrary bytes as an os-release file, read through the file system as
// the agent reads it, then turned into a Distribution.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/collect/osrelease.h"
#include "internal/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlend;
  // One scratch file for the whole run, removed when the fuzzer exits.
  struct Scratch {
    std::string path = "/tmp/osrelease_fuzz.XXXXXX";
    Scratch() {
      int fd = mkstemp(path.data());
      if (fd < 0) abort();
      close(fd);
    }
    ~Scratch() { unlink(path.c_str()); }
  };
  static const Scratch scratch;
  const std::string& path = scratch.path;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  auto release = collect::ParseOSRelease(path);
  if (!release) return 0;
  for (const auto& [key, value] : *release) {
    if (key.find('\n') != std::string::npos) abort();
  }
  auto got = collect::DistributionFromOSRelease(*release);
  (void)got.dist.String();
  if (!got.error && got.dist.family != "ubuntu" && got.dist.family != "debian") abort();
  if (!json::EncodeCompact(got.dist).has_value()) abort();
  return 0;
}
