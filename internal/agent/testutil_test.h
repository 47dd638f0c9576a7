// Helpers shared by this package's tests.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::agent::testutil {

using testsupport::ReadBytes;
using testsupport::Sh;
using testsupport::TempDir;
using testsupport::WriteBytes;

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace morlend::agent::testutil
