// The runner fixture of the job engine's tests: a state directory with its
// replay store, the open policy, signed jobs and a runner with every route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/agent/jobs/execute.h"
#include "internal/agent/jobs/inflight.h"
#include "internal/agent/jobs/nonces.h"
#include "internal/agent/jobs/spool.h"
#include "internal/policy/policy.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent::jobs {

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = LoadNonceStore(state_.path());
    ASSERT_TRUE(store.has_value());
    nonces_.emplace(std::move(*store));
    policy::Loaded loaded = policy::Parse(testsupport::kOpenPolicy);
    ASSERT_FALSE(loaded.error.has_value()) << loaded.error->Message();
    policy_ = loaded.policy;
  }

  // A runner with every route, recording in flight in `in_flight` (none
  // when null). Its spool keeps what it was handed in spooled_, fails with
  // spool_error_ when that is set, and otherwise writes to the state
  // directory's spool.
  Runner MakeRunner(privsep::Invoker* invoker, const InFlightStore* in_flight = nullptr) {
    Runner r;
    r.host_id = testsupport::JobSigner::kHostID;
    r.policy = policy_;
    r.signers = signer_.Trusted();
    r.online_key = signer_.Online();
    r.nonces = &*nonces_;
    r.platform = &platform_;
    r.invoker = invoker;
    r.spool = [this](const protocol::ResultRequest& res) -> base::Result<void> {
      spooled_.push_back(res);
      if (spool_error_) return base::Fail(*spool_error_);
      return SpoolResult(state_.path(), res);
    };
    r.in_flight = in_flight;
    return r;
  }

  testsupport::TempDir state_;
  testsupport::TempDir sockets_;
  testsupport::JobSigner signer_;
  std::optional<NonceStore> nonces_;
  policy::Policy policy_;
  testsupport::ScriptedPlatform platform_;
  std::vector<protocol::ResultRequest> spooled_;
  std::optional<std::string> spool_error_;
};

}  // namespace morlend::agent::jobs
