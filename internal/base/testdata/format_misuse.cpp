// Calls of the formatting functions, one chosen by MISUSE_CASE. Case 0 is
// correct and must compile; every other case is a fault the compiler must
// refuse (see the base package's CMakeLists for the diagnostic expected).
#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace morlend::base {

struct Window {
  [[nodiscard]] std::string String() const { return "Mon 02:00-04:00"; }
};

Result<void> Misuse(const std::string& path, const Error& err, int64_t n, bool b) {
  const std::vector<std::string> units = {"a.service"};
#if MISUSE_CASE == 0
  std::string text = Sprintf("%s %q %d %x %t %v %v %-8s %05d %%", path, path, n, n, b, units, err,
                             Window{}, uint8_t{3});
  text += Sprintf("%s %s %s", absl::Seconds(1), absl::UnixEpoch(), Timestamp{absl::UnixEpoch(), 0});
  text += Sprintf(RuntimeFormat(path), n, b);  // checked as it runs
  text += Sprintf("no verbs");
  if (text.empty()) return Failf("reading %s: %w", path, err);
  return Fail(Errorf("%w and %w", err, Errorf("%q", units)));
#elif MISUSE_CASE == 1
  return Fail(Sprintf("%d", path));
#elif MISUSE_CASE == 2
  return Fail(Errorf("reading %s: %s", path));
#elif MISUSE_CASE == 3
  return Failf("reading %s", path, n);
#elif MISUSE_CASE == 4
  return Failf("reading %s: %w", path, path);
#elif MISUSE_CASE == 5
  return Fail(Sprintf("%t", n));
#elif MISUSE_CASE == 6
  return Fail(Sprintf("%s", n));
#elif MISUSE_CASE == 7
  return Fail(Sprintf("%q", b));
#elif MISUSE_CASE == 8
  return Fail(Sprintf("%x", absl::Seconds(1)));
#elif MISUSE_CASE == 9
  return Fail(Sprintf("at 50%"));
#elif MISUSE_CASE == 10
  return Fail(Sprintf("%z", n));
#elif MISUSE_CASE == 11
  return Fail(Sprintf("%v", 1.5));
#elif MISUSE_CASE == 12
  return Fail(Sprintf(path, n));
#endif
  (void)path;
  (void)err;
  (void)n;
  (void)b;
  (void)units;
  return {};
}

}  // namespace morlend::base
