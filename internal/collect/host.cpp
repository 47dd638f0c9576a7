/*
 * Runs a host program through the restricted runner, checking it against that Host's own
 * allow-list.
 */
#include "internal/collect/host.h"

namespace morlend::collect {

run::Outcome RunOn(const Host& host, const base::Context& ctx, absl::Duration timeout,
                   const std::optional<std::vector<std::string>>& env, const run::Program& program,
                   const std::vector<std::string>& args) {
  return run::detail::CommandAllowing(host.allowlist, ctx, timeout, env, "", program, args);
}

}  // namespace morlend::collect
