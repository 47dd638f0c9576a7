// The build metadata record, generated at build time into buildmeta.cpp by
// buildmeta.cmake. Private to buildinfo.
#pragma once

#include <cstddef>

#include "internal/buildinfo/buildinfo.h"

namespace morlend::buildinfo::detail {

extern const bool kHaveBuildMetadata;
extern const Setting* const kBuildSettings;
extern const size_t kBuildSettingCount;

}  // namespace morlend::buildinfo::detail
