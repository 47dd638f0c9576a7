// A held job result, as the spool, delivery and resolution tests build it.
#pragma once

#include <string>

#include "gtest/gtest.h"
#include "internal/base/timestamp.h"
#include "internal/protocol/protocol.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::testsupport {

// A job result as the spool and delivery tests hold it: started at noon on
// 2026-12-15, finished 1.5 s later.
inline protocol::ResultRequest HeldResult(const std::string& job_id,
                                          const std::string& status = "succeeded") {
  protocol::ResultRequest r;
  r.job_id = job_id;
  r.status = status;
  r.started_at = *base::ParseRFC3339("2026-12-15T12:00:00Z");
  r.finished_at = *base::ParseRFC3339("2026-12-15T12:00:01.5Z");
  return r;
}

}  // namespace morlend::testsupport
