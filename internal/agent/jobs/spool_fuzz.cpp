// A spool file's content from arbitrary bytes, read back the way delivery
// reads it. A record that does not decode is removed; one that decodes is
// returned under its file's job id only; and a returned record, spooled
// again, reads back as the same record.
#include <fcntl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/agent/jobs/spool.h"
#include "internal/base/log.h"
#include "internal/json/record.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace morlend;

// The state directory for the whole run, removed when the fuzzer exits.
struct StateDir {
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "spool-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
    std::filesystem::create_directories(agent::jobs::SpoolDir(path));
    // Unreadable records are logged at warn; the fuzzer has no use for it.
    base::log::SetDefault(base::log::Logger(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const StateDir state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file = agent::jobs::SpoolDir(state.path) + "/J1.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), text.size());

  auto pending = agent::jobs::PendingResults(state.path);
  if (!pending) abort();
  const auto decoded = protocol::DecodeMessageText<protocol::ResultRequest>(text);
  if (!decoded) {
    if (!pending->empty() || std::filesystem::exists(file)) abort();
    return 0;
  }
  if (!std::filesystem::exists(file)) abort();
  if (decoded->job_id != "J1") {
    if (!pending->empty()) abort();
    return 0;
  }
  if (pending->size() != 1) abort();
  const auto first = json::EncodeCompact(pending->front());
  if (!first || *first != *json::EncodeCompact(*decoded)) abort();

  if (!agent::jobs::SpoolResult(state.path, pending->front())) abort();
  auto again = agent::jobs::PendingResults(state.path);
  if (!again || again->size() != 1) abort();
  const auto second = json::EncodeCompact(again->front());
  if (!second || *second != *first) abort();
  return 0;
}
