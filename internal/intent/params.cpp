/*
 * Turns raw JSON parameter text into one of the four Params records. Every decoder goes through
 * strictUnmarshal. That function bounds the size, treats blank input as {}, parses with repeated
 * keys refused, and decodes strictly into a small private record described by its JsonFields
 * table. Only then does it refuse trailing text. Intent-specific checks run afterwards on the
 * record's values. ParamsAccess, a friend of each Params class, is the single place the intent
 * name is set.
 */
#include "internal/intent/params.h"

#include <re2/re2.h>

#include <tuple>

#include "internal/base/format.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"

namespace morlend::intent {

// The only code that writes the private intent_ field, which it can do as a friend of each Params
// class.
struct ParamsAccess {
  template <typename P>
  static P Make(std::string_view name) {
    P p;
    p.intent_ = std::string(name);
    return p;
  }
};

namespace {

// Has no fields, so strict decoding refuses any key at all.
struct EmptyRecord {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

struct ApplyAllRecord {
  bool reboot_if_required = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("rebootIfRequired", &ApplyAllRecord::reboot_if_required));
  }
};

struct UnitRecord {
  std::string unit;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("unit", &UnitRecord::unit));
  }
};

struct RebootRecord {
  int64_t delay_seconds = 0;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("delaySeconds", &RebootRecord::delay_seconds),
                           json::Field("message", &RebootRecord::message));
  }
};

// Compiled once, on first use. FullMatch requires the whole string to match, in addition to the
// patterns' own anchors.
const RE2& unitRe() {
  static const RE2 re(kUnitPattern);
  return re;
}

const RE2& messageRe() {
  static const RE2 re(kRebootMessagePattern);
  return re;
}

// Also counts vertical tab and form feed as space. An empty string is only space.
bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// One JSON value into `T`, refusing unknown keys, a key given twice,
// oversized input and anything after the value.
template <typename T>
base::Result<T> strictUnmarshal(std::string_view raw) {
  // The size is checked on the raw text before any parsing. Exactly kMaxParamsBytes still passes.
  if (raw.size() > kMaxParamsBytes) {
    return base::Failf("parameters too large: %d bytes, limit %d", raw.size(), kMaxParamsBytes);
  }
  // Empty or whitespace-only input means no parameters, and is decoded as an empty object.
  if (onlySpace(raw)) raw = "{}";
  // ParsePrefix reads one value and reports whether non-space text follows it. A repeated key
  // fails here, before any field is decoded.
  json::Prefix prefix = TRY(json::ParsePrefix(raw, {.refuse_repeated_keys = true}));
  auto decoded = json::Decode<T>(prefix.value, {.strict = true});
  if (!decoded) {
    // The ErrUnknownParameterField sentinel is wrapped in front of the reader's error. Callers can
    // then test for it with base::Is, and the reader's message still appears.
    if (base::Is(decoded.error(), json::ErrUnknownField)) {
      return base::Failf("%w: %w", ErrUnknownParameterField, decoded.error());
    }
    return std::unexpected(std::move(decoded).error());
  }
  // Trailing text is checked only after a successful decode, so a bad value inside the object is
  // reported first.
  if (prefix.trailing) return base::Fail("trailing data after parameter object");
  return decoded;
}

}  // namespace

// The checks run in a fixed order: length first, so a name of 256 bytes that also starts with a
// hyphen reports its length.
base::Result<void> ValidateUnit(std::string_view unit) {
  if (unit.empty()) return base::Fail("unit is required");
  if (unit.size() > 255) return base::Failf("unit name too long: %d bytes, limit 255", unit.size());
  if (unit.front() == '-') return base::Fail("unit name may not begin with a hyphen");
  if (unit.front() == '.') return base::Fail("unit name may not begin with a dot");
  if (unit.find("..") != std::string_view::npos) {
    return base::Fail("unit name may not contain '..'");
  }
  // The pattern alone would accept "-x.service" and "a..b.service". The checks above refuse those
  // with their own messages.
  if (!RE2::FullMatch(unit, unitRe())) {
    return base::Failf("unit name %q does not match %s", unit, kUnitPattern);
  }
  return {};
}

namespace detail {

base::Result<Params> DecodeEmpty(std::string_view name, std::string_view raw) {
  TRY(strictUnmarshal<EmptyRecord>(raw));
  return ParamsAccess::Make<NoParams>(name);
}

// Refuses the same input as DecodeEmpty. Only an unknown-key failure, such as rebootIfRequired,
// gets the explanation appended, and other errors pass through unchanged. The result always has
// reboot_if_required false.
base::Result<Params> DecodeApplySecurity(std::string_view name, std::string_view raw) {
  auto decoded = strictUnmarshal<EmptyRecord>(raw);
  if (!decoded) {
    if (base::Is(decoded.error(), ErrUnknownParameterField)) {
      return base::Failf(
          "%w. %s takes no parameters: a reboot is destructive work and needs an offline "
          "signature from a key in the host's own %s, which is what %s is for. See "
          "docs/SECURITY.md §3",
          decoded.error(), "packages.applySecurity", "trusted-signers", "host.reboot");
    }
    return std::unexpected(std::move(decoded).error());
  }
  return ParamsAccess::Make<ApplyParams>(name);
}

base::Result<Params> DecodeApplyAll(std::string_view name, std::string_view raw) {
  ApplyAllRecord rec = TRY(strictUnmarshal<ApplyAllRecord>(raw));
  ApplyParams p = ParamsAccess::Make<ApplyParams>(name);
  // An absent rebootIfRequired leaves the record's default of false.
  p.reboot_if_required = rec.reboot_if_required;
  return p;
}

base::Result<Params> DecodeUnit(std::string_view name, std::string_view raw) {
  UnitRecord rec = TRY(strictUnmarshal<UnitRecord>(raw));
  // Unit validation comes after strict decoding, so an unknown field is reported before a bad unit
  // name.
  TRY(ValidateUnit(rec.unit));
  UnitParams p = ParamsAccess::Make<UnitParams>(name);
  p.unit = std::move(rec.unit);
  return p;
}

base::Result<Params> DecodeReboot(std::string_view name, std::string_view raw) {
  RebootRecord rec = TRY(strictUnmarshal<RebootRecord>(raw));
  // The range 0..3600 is inclusive, and an absent field gives 0.
  if (rec.delay_seconds < 0 || rec.delay_seconds > 3600) {
    return base::Failf("delaySeconds %d out of range 0..3600", rec.delay_seconds);
  }
  // Checked before the pattern because the pattern allows '-' in any position, the first included.
  // An empty message skips this test and matches the pattern's {0,200}.
  if (!rec.message.empty() && rec.message.front() == '-') {
    return base::Failf(
        "message must not begin with a hyphen: it reaches shutdown(8) as a positional argument, "
        "where a leading hyphen is read as an option — %q would power the host off instead of "
        "rebooting it",
        rec.message);
  }
  if (!RE2::FullMatch(rec.message, messageRe())) {
    return base::Failf("message does not match %s", kRebootMessagePattern);
  }
  RebootParams p = ParamsAccess::Make<RebootParams>(name);
  p.delay_seconds = rec.delay_seconds;
  p.message = std::move(rec.message);
  return p;
}

}  // namespace detail
}  // namespace morlend::intent
