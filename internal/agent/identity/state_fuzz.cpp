// "agent.json" from arbitrary bytes, loaded as the agent loads it at
// start: it loads or fails, a loaded record names a server and a host, and
// saved and loaded again it is the same record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/agent/identity/state.h"
#include "internal/json/record.h"

namespace {

using namespace morlend;

struct Dirs {
  Dirs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "state-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/in");
    std::filesystem::create_directories(root + "/out");
  }
  ~Dirs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Dirs dirs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ofstream(dirs.root + "/in/agent.json", std::ios::binary | std::ios::trunc)
      .write(text.data(), text.size());
  auto state = agent::identity::LoadState(dirs.root + "/in");
  if (!state) return 0;
  if (state->server_url.empty() || state->host_id.empty()) abort();
  if (state->Dir() != dirs.root + "/in") abort();

  if (!state->Save(dirs.root + "/out/agent.json")) abort();
  auto again = agent::identity::LoadState(dirs.root + "/out");
  if (!again) abort();
  if (again->server_url != state->server_url || again->host_id != state->host_id ||
      !(again->enrolled_at == state->enrolled_at) ||
      again->enrolled_at.RFC3339() != state->enrolled_at.RFC3339()) {
    abort();
  }
  return 0;
}
