// The process-wide registry of collectors.
//
// The built-in collectors ("containers" and "network") are registered before
// the registry is first used, so every caller sees them; the registry is
// not meant to change after start-up.
#pragma once

#include <memory>

#include "internal/collect/collector.h"

namespace morlend::collect::collector {

// Adds `c` under its Name(). A second collector with a name already
// registered is a programming error: the process stops with the message
// "collector: two collectors are registered as NAME".
void Register(std::shared_ptr<const Collector> c);

// Every registered collector, sorted by Name() in byte order.
[[nodiscard]] CollectorList All();

}  // namespace morlend::collect::collector
