/*
 * Implements the Ubuntu platform on top of AptPlatform. A security origin is one whose release
 * ends in "-security". Reboot outcomes come from the shared reboot signals, with needrestart
 * failures re-wrapped. The subscription record comes from running the pro tool and decoding its
 * JSON through DecodeProStatus; a missing tool, a failed run or an unparseable output each become
 * a note on the record, not an error.
 */
#include "internal/collect/platform/ubuntu.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/collect/apt.h"
#include "internal/collect/needrestart.h"
#include "internal/collect/platform/platform.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"

namespace morlend::collect::platform {
namespace {

// The part of the pro tool's status that is read; every other key is
// ignored.
struct ProService {
  std::string name;
  std::string status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ProService::name),
                           json::Field("status", &ProService::status));
  }
};
struct ProStatus {
  bool attached = false;
  std::vector<ProService> services;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("attached", &ProStatus::attached),
                           json::Field("services", &ProStatus::services));
  }
};

}  // namespace

// Parses and decodes fully before touching sub, so on any failure sub keeps what it had.
bool DecodeProStatus(std::string_view output, collect::Subscription& sub) {
  auto value = json::Parse(output);
  if (!value) return false;
  auto status = json::Decode<ProStatus>(*value);
  if (!status) return false;
  sub.attached = status->attached;
  // Services merge into the existing map. A repeated name keeps its last status: entries a:1 then
  // a:2 leave a = 2.
  for (const auto& s : status->services) sub.services[s.name] = s.status;
  return true;
}

bool Ubuntu::IsSecurityRelease(std::string_view origin) const {
  std::string_view release = SplitRelease(origin).release;
  constexpr std::string_view kSuffix = "-security";
  // The size check keeps substr in range. A release that is exactly "-security" counts as a match.
  return release.size() >= kSuffix.size() &&
         release.substr(release.size() - kSuffix.size()) == kSuffix;
}

std::vector<std::string> Ubuntu::SecurityOrigins() const { return {"*-security"}; }

collect::RebootOutcome Ubuntu::RebootRequired(const base::Context& ctx) const {
  RebootSignals signals = ReadRebootSignals(ctx);
  const NeedrestartOutcome& nr = signals.needrestart;
  collect::RebootOutcome out = std::move(signals.outcome);
  if (nr.error) out.error = base::Errorf("platform: needrestart: %w", *nr.error);
  return out;
}

base::Result<std::optional<collect::Subscription>> Ubuntu::SubscriptionStatus(
    const base::Context& ctx) const {
  struct stat sb;
  // The tool counts as missing only when stat fails with ENOENT. Any other stat failure still
  // counts as installed, so the run reports what went wrong.
  bool installed = !(stat(host().pro.c_str(), &sb) != 0 && errno == ENOENT);
  // subscription as shown never returns an error, so the record is always present.
  return std::optional<collect::Subscription>(TRY(subscription(ctx, installed)));
}

base::Result<collect::Subscription> Ubuntu::subscription(const base::Context& ctx,
                                                         bool installed) const {
  collect::Subscription sub;
  sub.applicable = true;
  if (!installed) {
    sub.note = "ubuntu-advantage-tools is not installed";
    return sub;
  }
  run::Outcome got = RunOn(host(), ctx, absl::ZeroDuration(), std::nullopt, host().pro,
                           {"status", "--format", "json"});
  // Either a reported error or an empty result becomes a note; the record is still returned with
  // attached false.
  if (got.error || !got.result) {
    // The runner gives a result whenever it reports no error.
    sub.note = "pro status could not be read: " +
               got.error.value_or(base::Error("run: no result")).Message();
    return sub;
  }
  if (!DecodeProStatus(got.result->stdout_text, sub)) {
    sub.note = "pro status returned output this build could not parse";
  }
  return sub;
}

}  // namespace morlend::collect::platform
