// The control plane's four endpoints, apart from HTTP and TLS: each takes
// the host the client certificate named and the request, and gives the
// reply's status and JSON body. Replies outside 2xx carry an ErrorBody.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "cmd/morlend-devcp/pki.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/log.h"
#include "internal/signing/ossl.h"

namespace morlend::devcp {

struct Reply {
  int status = 200;
  std::string body;
  // Extra attributes for the request's log line.
  std::vector<base::log::Attr> log;
};

struct PlaneOptions {
  absl::Duration cert_lifetime = absl::Hours(24 * 90);  // of renewed certificates
  int64_t heartbeat_seconds = 60;
  absl::Duration max_wait = absl::Seconds(60);  // the longest poll honoured
};

class ControlPlane {
 public:
  // Loads the CA and the online key line from the store.
  [[nodiscard]] static base::Result<std::unique_ptr<ControlPlane>> Load(Store store,
                                                                        PlaneOptions options);

  // 401 unless `host_id` (a client certificate's common name) is enrolled.
  [[nodiscard]] std::optional<Reply> Authorise(std::string_view host_id) const;

  [[nodiscard]] Reply Heartbeat(std::string_view host_id, std::string_view body);
  // `wait` is the query's text: whole seconds, empty for 0. The reply
  // holds, each once, the jobs delivered before that are still owed a
  // result (Store::Unanswered), then the queued jobs whose window has
  // opened on the host's clock as its last heartbeat measured it. Returns
  // at once when there are any, else as soon as a queued job is due, when
  // the wait is over, or at Stop().
  [[nodiscard]] Reply PollJobs(std::string_view host_id, std::string_view wait);
  // Takes a result for a job delivered to the host (404 for any other).
  // A result refused with 400 closes its job: the host discards it, so no
  // other will come.
  [[nodiscard]] Reply Result(std::string_view host_id, std::string_view job_id,
                             std::string_view body);
  [[nodiscard]] Reply Renew(std::string_view host_id, std::string_view body);

  // A job may have been queued: waiting polls look again.
  void Wake();
  // Waiting polls return now, and later ones at once.
  void Stop();

 private:
  ControlPlane(Store store, PlaneOptions options) : store_(std::move(store)), options_(options) {}

  // How much later than its notBefore, by this server's clock, a job's
  // window opens on the host's.
  [[nodiscard]] absl::Duration holdFor(std::string_view host_id) const;

  Store store_;
  PlaneOptions options_;
  std::string online_key_;
  std::string ca_pem_;
  Cert ca_;
  signing::ossl::Pkey ca_key_;

  // Serialises this process's writes of host records, heartbeats and
  // results (other processes only add queue files).
  std::mutex write_mu_;

  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

// A reply with an ErrorBody.
[[nodiscard]] Reply ErrorReply(int status, std::string_view code, std::string_view message);

}  // namespace morlend::devcp
