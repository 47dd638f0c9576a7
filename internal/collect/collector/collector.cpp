#include "internal/collect/collector/collector.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/collect/collector/containers.h"
#include "internal/collect/collector/network.h"

namespace morlend::collect::collector {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Collector>> by_name;
};

void add(Registry& r, std::shared_ptr<const Collector> c) {
  std::unique_lock lock(r.mu);
  const std::string name = c->Name();
  if (r.by_name.contains(name)) {
    const std::string msg = "collector: two collectors are registered as " + name + "\n";
    (void)!write(STDERR_FILENO, msg.data(), msg.size());
    abort();
  }
  r.by_name.emplace(name, std::move(c));
}

// Created with the built-in collectors on first use, which is start-up for
// every command that reports facts. (A registration from a static
// initialiser in this library would be dropped by the linker when nothing
// else refers to its object file.)
Registry& instance() {
  static Registry* const registry = [] {
    auto* r = new Registry;  // never destroyed: collectors outlive static destruction
    add(*r, std::make_shared<ContainersCollector>());
    add(*r, std::make_shared<CollectorFunc>("network", CollectNetwork));
    return r;
  }();
  return *registry;
}

}  // namespace

void Register(std::shared_ptr<const Collector> c) { add(instance(), std::move(c)); }

CollectorList All() {
  Registry& r = instance();
  std::shared_lock lock(r.mu);
  CollectorList out;
  out.reserve(r.by_name.size());
  for (const auto& [name, c] : r.by_name) out.push_back(c);
  // The map is keyed by name already; sort by Name() in case a collector's
  // answer differs from the name it was registered under.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

}  // namespace morlend::collect::collector
