// Helpers shared by this package's tests.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/timestamp.h"
#include "internal/protocol/protocol.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::agent::testutil {

using testsupport::ModeOf;
using testsupport::Names;
using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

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

}  // namespace morlend::agent::testutil
