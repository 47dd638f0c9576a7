// Policy file content: parsing never crashes, and a failed parse always
// yields the closed policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  morlend::policy::Loaded l = morlend::policy::Parse(text);
  if (l.error) {
    if (l.policy.updates.allow != morlend::policy::Allow::kNone ||
        !l.policy.services.restartable.empty()) {
      std::abort();
    }
  } else {
    // A policy that parsed is valid and its window answers.
    if (l.policy.limits.max_job_age_seconds < 1) {
      std::abort();
    }
    auto now = absl::FromUnixSeconds(1717200000);
    (void)l.policy.window().Contains(now);
    (void)l.policy.window().NextOpen(morlend::base::Timestamp::UTC(now));
    (void)l.policy.RestartableAllows("nginx.service");
  }
  return 0;
}
