// Keeps a copy of every exchange the server answers, one JSON file per
// exchange, so that a checker can hold the traffic to the published
// contract of the agent API.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace morlend::devcp {

// One exchange as it crossed the wire.
struct Exchange {
  std::string method;
  std::string target;  // path and query as the client sent them
  int status = 0;
  // The headers a contract speaks of, by their canonical names; absent
  // ones are left out.
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::string request_body;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::string reply_body;
};

// Writes exchanges into a directory as "000001.json", "000002.json", ... in
// the order they are recorded, each an object with "method", "target",
// "status", "requestHeaders", "requestBody", "replyHeaders" and
// "replyBody" (the bodies as text). Each file is written whole
// (WriteFileAtomic), so a reader never sees half of one. Safe to call from
// the server's worker threads.
class Recorder {
 public:
  // Creates `dir` (mode 0750) when it is missing. Files already there are
  // kept; numbering starts after the highest.
  [[nodiscard]] static base::Result<std::unique_ptr<Recorder>> Open(const std::string& dir);

  [[nodiscard]] base::Result<void> Record(const Exchange& exchange);

 private:
  Recorder(std::string dir, uint64_t last) : dir_(std::move(dir)), next_(last + 1) {}

  std::string dir_;
  std::atomic<uint64_t> next_;
};

}  // namespace morlend::devcp
