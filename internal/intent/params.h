// Decoded job parameters: a closed family of four records.
//
// Each record carries the name of the intent it was decoded for. Only this
// package's decoders make them, so a Params value always passed the strict
// checks of its intent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"

namespace morlend::intent {

// The identity of every unknown-key failure in parameter decoding.
inline const base::Error ErrUnknownParameterField = base::NewSentinel("unknown parameter field");

// The largest parameter object accepted, in bytes.
inline constexpr size_t kMaxParamsBytes = 8192;

struct ParamsAccess;

// The read intents take no parameters.
class NoParams {
 public:
  [[nodiscard]] const std::string& intent() const { return intent_; }

 private:
  friend struct ParamsAccess;
  std::string intent_;
};

// packages.applySecurity (never a reboot) and packages.applyAll.
class ApplyParams {
 public:
  bool reboot_if_required = false;
  [[nodiscard]] const std::string& intent() const { return intent_; }

 private:
  friend struct ParamsAccess;
  std::string intent_;
};

// service.start, service.stop, service.restart.
class UnitParams {
 public:
  std::string unit;
  [[nodiscard]] const std::string& intent() const { return intent_; }

 private:
  friend struct ParamsAccess;
  std::string intent_;
};

// host.reboot.
class RebootParams {
 public:
  int64_t delay_seconds = 0;
  std::string message;
  [[nodiscard]] const std::string& intent() const { return intent_; }

 private:
  friend struct ParamsAccess;
  std::string intent_;
};

using Params = std::variant<NoParams, ApplyParams, UnitParams, RebootParams>;

// The pattern a unit name must match in full, and the reboot message's.
inline constexpr char kUnitPattern[] = R"(^[a-zA-Z0-9@._-]+\.(service|socket|timer)$)";
inline constexpr char kRebootMessagePattern[] = "^[A-Za-z0-9 .,:_-]{0,200}$";

// Checks a unit name: non-empty, at most 255 bytes, no leading "-" or ".",
// no "..", and matching kUnitPattern.
[[nodiscard]] base::Result<void> ValidateUnit(std::string_view unit);

namespace detail {
// Parameter decoders; `name` is the intent they decode for.
[[nodiscard]] base::Result<Params> DecodeEmpty(std::string_view name, std::string_view raw);
[[nodiscard]] base::Result<Params> DecodeApplySecurity(std::string_view name, std::string_view raw);
[[nodiscard]] base::Result<Params> DecodeApplyAll(std::string_view name, std::string_view raw);
[[nodiscard]] base::Result<Params> DecodeUnit(std::string_view name, std::string_view raw);
[[nodiscard]] base::Result<Params> DecodeReboot(std::string_view name, std::string_view raw);
}  // namespace detail

}  // namespace morlend::intent
