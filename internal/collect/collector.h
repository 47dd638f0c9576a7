// Sources of extra sections in the facts document.
//
// A collector contributes one section under its name in the document's
// "extra" map. One that also implements PolicyGated has local policy decide
// whether its section may be reported at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/value.h"
#include "internal/policy/policy.h"

namespace morlend::collect {

class Collector {
 public:
  virtual ~Collector() = default;
  // The section, as JSON; an error leaves the section out of the document.
  [[nodiscard]] virtual base::Result<json::Value> Collect(const base::Context& ctx) const = 0;
  // The collector's name, which is also its key in the document.
  [[nodiscard]] virtual std::string Name() const = 0;
};

// Implemented by collectors whose section local policy may withhold.
class PolicyGated {
 public:
  virtual ~PolicyGated() = default;
  [[nodiscard]] virtual bool PermittedBy(policy::Policy p) const = 0;
};

// A plain function as a Collector.
class CollectorFunc final : public Collector {
 public:
  using Func = std::function<base::Result<json::Value>(const base::Context&)>;
  CollectorFunc(std::string name, Func collect)
      : name_(std::move(name)), collect_(std::move(collect)) {}

  [[nodiscard]] base::Result<json::Value> Collect(const base::Context& ctx) const override {
    return collect_(ctx);
  }
  [[nodiscard]] std::string Name() const override { return name_; }

 private:
  std::string name_;
  Func collect_;
};

using CollectorList = std::vector<std::shared_ptr<const Collector>>;

}  // namespace morlend::collect
