// The agent's CPU cost of one heartbeat-sized exchange with a real HTTP/2
// server that demands a client certificate (nginx on 127.0.0.1): on a kept
// connection, and on a new connection with its full TLS handshake (the
// credential read from disk included). The CPU column is this process
// only; nginx's share is not counted.
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "internal/agent/identity/credential.h"
#include "internal/agent/transport/client.h"
#include "internal/testsupport/servers.h"

namespace morlend::agent::transport {
namespace {

struct Setup {
  testsupport::TempDir server_dir;
  testsupport::TempDir state_dir;
  testsupport::TestPKI pki;
  testsupport::Nginx nginx;
  std::string error;

  Setup() {
    const testsupport::testpki::Issued agent = pki.Agent("agent-bench");
    testsupport::WriteBytes(state_dir.File(identity::kCredentialFile),
                            agent.key_pem + agent.cert_pem);
    testsupport::WriteBytes(state_dir.File(identity::kCABundleFile), pki.ca.cert_pem);
    pki.WriteServerFiles(server_dir.path());
    error = nginx.Start(server_dir.path(),
                        "    keepalive_requests 1000000;\n"
                        "    location = /agent/v1/heartbeat {\n"
                        "      return 200 '{\"serverTime\":\"2026-12-15T10:00:00Z\","
                        "\"nextHeartbeatSeconds\":60,\"wantFullReport\":false}';\n"
                        "    }\n");
  }

  [[nodiscard]] base::Result<std::unique_ptr<Client>> NewTestClient() const {
    return NewClient({.server_url = nginx.URL(),
                      .state_dir = state_dir.path(),
                      .ca_bundle_path = state_dir.File(identity::kCABundleFile)});
  }
};

Setup& shared() {
  static Setup setup;
  return setup;
}

// What a routine heartbeat carries: digests and counters, no documents.
protocol::HeartbeatRequest heartbeatRequest() {
  protocol::HeartbeatRequest req;
  req.agent_version = "0.1.0";
  req.boot_id = "6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5b";
  req.uptime_seconds = 123456;
  req.facts_digest = "sha256:" + std::string(64, 'a');
  req.policy_digest = "sha256:" + std::string(64, 'b');
  req.signers_digest = "sha256:" + std::string(64, 'c');
  req.clock_offset_seconds = -1;
  return req;
}

void BM_HeartbeatKeptConnection(benchmark::State& state) {
  Setup& s = shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto client = s.NewTestClient();
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  const base::Context ctx;
  const protocol::HeartbeatRequest req = heartbeatRequest();
  // The first exchange makes the connection.
  if (!(*client)->Heartbeat(ctx, req)) return state.SkipWithError("first heartbeat failed");
  for (auto _ : state) {
    auto reply = (*client)->Heartbeat(ctx, req);
    if (!reply) return state.SkipWithError(reply.error().Message().c_str());
    benchmark::DoNotOptimize(reply->next_heartbeat_seconds);
  }
}
BENCHMARK(BM_HeartbeatKeptConnection)->Unit(benchmark::kMicrosecond);

void BM_HeartbeatNewConnection(benchmark::State& state) {
  Setup& s = shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const base::Context ctx;
  const protocol::HeartbeatRequest req = heartbeatRequest();
  for (auto _ : state) {
    // A new client has an empty pool: connect, handshake, exchange, close.
    auto client = s.NewTestClient();
    if (!client) return state.SkipWithError(client.error().Message().c_str());
    auto reply = (*client)->Heartbeat(ctx, req);
    if (!reply) return state.SkipWithError(reply.error().Message().c_str());
    benchmark::DoNotOptimize(reply->next_heartbeat_seconds);
  }
}
BENCHMARK(BM_HeartbeatNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlend::agent::transport

BENCHMARK_MAIN();
