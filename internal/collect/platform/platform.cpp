/*
 * Turns an os-release file into a Platform. DetectFrom parses the file, maps it to a Distribution,
 * then asks NewFor for the Debian or Ubuntu implementation of that family; each failing step stops
 * the chain but keeps whatever Distribution was already found. SplitRelease cuts an origin into
 * label and release for the security classifiers such as Ubuntu's.
 */
#include "internal/collect/platform/platform.h"

#include "internal/base/format.h"
#include "internal/collect/osrelease.h"
#include "internal/collect/platform/debian.h"
#include "internal/collect/platform/ubuntu.h"

namespace morlend::collect::platform {

Detection DetectFrom(const std::string& path) {
  Detection out;
  auto release = ParseOSRelease(path);
  if (!release) {
    out.error = release.error();
    return out;
  }
  // dist is stored before the error check, so a non-Debian system still reports its version.
  auto found = DistributionFromOSRelease(*release);
  out.dist = found.dist;
  if (found.error) {
    out.error = found.error;
    return out;
  }
  // Uses NewFor's default Host, so the detected platform has an empty Host.
  auto p = NewFor(out.dist);
  if (!p) {
    out.error = p.error();
    return out;
  }
  out.platform = std::move(*p);
  return out;
}

base::Result<std::unique_ptr<collect::Platform>> NewFor(const collect::Distribution& dist,
                                                        const collect::Host& host) {
  if (dist.family == kFamilyDebian) return std::make_unique<Debian>(dist, host);
  if (dist.family == kFamilyUbuntu) return std::make_unique<Ubuntu>(dist, host);
  return base::Failf("platform: no implementation for family %q", dist.family);
}

Origin SplitRelease(std::string_view origin) {
  // "a:b/c" gives label "a" (cut at the colon before the slash) and release "c"; "x:y" gives "x"
  // and "y"; with neither separator the whole text is the label and the release is empty.
  if (size_t slash = origin.find('/'); slash != std::string_view::npos) {
    std::string_view label = origin.substr(0, slash);
    return {label.substr(0, label.find(':')), origin.substr(slash + 1)};
  }
  if (size_t colon = origin.find(':'); colon != std::string_view::npos) {
    return {origin.substr(0, colon), origin.substr(colon + 1)};
  }
  return {origin, {}};
}

}  // namespace morlend::collect::platform
