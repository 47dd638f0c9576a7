// The enrolment record the agent keeps in its state directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/json/record.h"

namespace morlend::agent::identity {

inline constexpr char kStateFile[] = "agent.json";

// `name` inside the state directory `dir`: `name` itself when `dir` is
// empty, and no doubled "/" when `dir` ends in one.
[[nodiscard]] std::string StatePath(std::string_view dir, std::string_view name);

// What the host learned at enrolment, read from "agent.json" in the state
// directory. The agent never changes it.
struct State {
  std::string server_url;       // base URL of the control plane
  std::string host_id;          // enters every job's signed payload
  base::Timestamp enrolled_at;  // informational; zero when absent

  // The directory the record was loaded from, exactly as given.
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // `name` inside Dir().
  [[nodiscard]] std::string Path(std::string_view name) const;

  // Writes the record to `path` as indented JSON (mode 0640). Only an
  // enrolment tool needs this; the agent never calls it.
  [[nodiscard]] base::Result<void> Save(const std::string& path) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("serverUrl", &State::server_url),
                           json::Field("hostId", &State::host_id),
                           json::Field("enrolledAt", &State::enrolled_at, json::kOmitEmpty));
  }

 private:
  friend base::Result<State> LoadState(const std::string& dir);
  std::string dir_;
};

// Loads "agent.json" from `dir`. Errors:
//   "agent: this host is not enrolled; run `morlend enroll`: <open error>"
//   "agent: reading enrolment state: <error>"
//   "agent: enrolment state is unreadable: <JSON or field error>"
//   "agent: enrolment state is incomplete" (serverUrl or hostId empty)
[[nodiscard]] base::Result<State> LoadState(const std::string& dir);

}  // namespace morlend::agent::identity
