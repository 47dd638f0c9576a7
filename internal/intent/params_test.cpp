/*
 * Drives the parameter decoders through intent::Decode and compares exact error texts. Any change
 * to the wording in params.cpp or the JSON reader must be mirrored here. The cases cover blank and
 * trailing input, the size limit, key case and repetition, unknown fields, the unit name rules,
 * and the reboot delay and message checks.
 */
#include "internal/intent/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/intent/intent.h"

namespace morlend::intent {
namespace {

// Returns "<decoded>" on success, so an unexpected success shows up as a string mismatch in
// EXPECT_EQ instead of crashing on error().
std::string errorOf(std::string_view name, std::string_view raw) {
  auto d = Decode(name, raw);
  if (d) return "<decoded>";
  return d.error().Message();
}

TEST(StrictDecoding, SizeEmptyAndTrailing) {
  // Blank input, null and empty objects all give default RebootParams. Whitespace after the value,
  // \r\n included, is not trailing data.
  for (std::string_view raw : {"", "   \n\t", "null", "{}", " {} \n", "{}\r\n"}) {
    auto d = Decode("host.reboot", raw);
    ASSERT_TRUE(d.has_value()) << raw << ": " << d.error().Message();
    const auto& p = std::get<RebootParams>(d->params);
    EXPECT_EQ(p.delay_seconds, 0);
    EXPECT_EQ(p.message, "");
  }
  // Exactly the limit decodes; one byte more does not.
  std::string fits = R"({"delaySeconds":1})" + std::string(kMaxParamsBytes - 18, ' ');
  // The prefix {"delaySeconds":1} is 18 bytes, so 8174 spaces make exactly 8192. One more space
  // gives 8193 and the size error, even though the extra byte is whitespace.
  ASSERT_EQ(fits.size(), kMaxParamsBytes);
  EXPECT_TRUE(Decode("host.reboot", fits).has_value());
  EXPECT_EQ(errorOf("host.reboot", fits + " "),
            "intent: host.reboot: parameters too large: 8193 bytes, limit 8192");

  // Each case has a complete first value followed by non-space text. "{}}" counts as trailing
  // because reading stops after the first complete value.
  for (std::string_view raw : {"{} {}", "{}x", "{}}", "null null", "{} 1"}) {
    EXPECT_EQ(errorOf("facts.collect", raw),
              "intent: facts.collect: trailing data after parameter object")
        << raw;
  }
  // Malformed JSON and wrong types keep the reader's own message.
  for (std::string_view raw : {"{", "{\"unit\":}", "[1,", "nul"}) {
    // Checks only the prefix, and that neither the unit rule nor the trailing check replaced the
    // reader's error.
    std::string m = errorOf("service.start", raw);
    EXPECT_EQ(m.rfind("intent: service.start: ", 0), 0u) << raw;
    EXPECT_EQ(m.find("unit is required"), std::string::npos) << raw;
    EXPECT_EQ(m.find("trailing data"), std::string::npos) << raw;
  }
  EXPECT_NE(errorOf("service.start", R"({"unit":5})").find("expected string"), std::string::npos);
  EXPECT_NE(errorOf("host.reboot", "[]").find("expected object"), std::string::npos);
}

TEST(StrictDecoding, KeysAndUnknownFields) {
  // Keys match without regard to case.
  auto d = Decode("host.reboot", R"({"DELAYSECONDS": 5, "message": "a"})");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(std::get<RebootParams>(d->params).delay_seconds, 5);
  EXPECT_EQ(std::get<RebootParams>(d->params).message, "a");
  // A key given twice is refused, exactly or in another case: whoever read
  // the first value (a person approving the job, a log) must not be shown
  // something other than what runs.
  EXPECT_EQ(errorOf("service.restart", R"({"unit":"nginx.service","unit":"dbus.service"})"),
            R"(intent: service.restart: member "unit" is given twice)");
  EXPECT_EQ(errorOf("host.reboot", R"({"message":"a","delaySeconds":1,"message":"a"})"),
            R"(intent: host.reboot: member "message" is given twice)");
  EXPECT_EQ(errorOf("packages.applyAll", R"({"rebootIfRequired":false,"rebootIfRequired":true})"),
            R"(intent: packages.applyAll: member "rebootIfRequired" is given twice)");
  // The same field under two spellings is caught by the field decoder, which names both spellings.
  // An exact repeat is caught earlier, by the reader's repeated-key check, with the "member ... is
  // given twice" wording.
  EXPECT_EQ(errorOf("service.restart", R"({"UNIT":"a.service","unit":"b.service"})"),
            R"(intent: service.restart: field "unit": given twice, as "UNIT" and "unit")");
  EXPECT_EQ(errorOf("host.reboot", R"({"message":"a","delaySeconds":1,"Message":"b"})"),
            R"(intent: host.reboot: field "message": given twice, as "message" and "Message")");

  // A number that arrived as a double and was re-encoded reads as an integer.
  EXPECT_TRUE(Decode("host.reboot", R"({"delaySeconds": 60})").has_value());
  // The integer 60 passes. 1.5 fails with a message that names the field.
  auto fraction = Decode("host.reboot", R"({"delaySeconds": 1.5})");
  ASSERT_FALSE(fraction.has_value());
  EXPECT_NE(fraction.error().Message().find("delaySeconds"), std::string::npos);

  auto unknown = Decode("service.restart", R"({"unit":"a.service","force":true})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownParameterField));
  EXPECT_EQ(unknown.error().Message(),
            R"(intent: service.restart: unknown parameter field: unknown field "force")");

  // Unknown fields are refused before the value's own checks run.
  auto both = Decode("host.reboot", R"({"delaySeconds":-1,"x":1})");
  // A delaySeconds of -1 would fail the range check. The unknown x is reported instead, because
  // the range check runs only after strict decoding succeeds.
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(base::Is(both.error(), ErrUnknownParameterField));

  auto security = Decode("packages.applySecurity", R"({"rebootIfRequired":true})");
  ASSERT_FALSE(security.has_value());
  EXPECT_TRUE(base::Is(security.error(), ErrUnknownParameterField));
  EXPECT_EQ(security.error().Message(),
            "intent: packages.applySecurity: unknown parameter field: unknown field "
            "\"rebootIfRequired\". packages.applySecurity takes no parameters: a reboot is "
            "destructive work and needs an offline signature from a key in the host's own "
            "trusted-signers, which is what host.reboot is for. See docs/SECURITY.md §3");
  // Other failures are not reworded.
  EXPECT_EQ(errorOf("packages.applySecurity", "{}x"),
            "intent: packages.applySecurity: trailing data after parameter object");

  // Only packages.applyAll accepts rebootIfRequired, and it is false when absent.
  auto all = Decode("packages.applyAll", R"({"rebootIfRequired":true})");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(std::get<ApplyParams>(all->params).reboot_if_required);
  EXPECT_FALSE(std::get<ApplyParams>(Decode("packages.applyAll", "{}")->params).reboot_if_required);
}

TEST(Units, Validation) {
  // The pattern text appears verbatim in every mismatch message.
  const std::string pattern = kUnitPattern;
  // In the last case, "-" plus 247 letters plus ".service" is 256 bytes. That is one over the
  // limit, so the length message wins over the hyphen rule. A null unit reads as empty and gets
  // "unit is required".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "unit is required"},
      {R"({"unit":null})", "unit is required"},
      {R"({"unit":""})", "unit is required"},
      {R"({"unit":"-x.service"})", "unit name may not begin with a hyphen"},
      {R"({"unit":".x.service"})", "unit name may not begin with a dot"},
      {R"({"unit":"a..b.service"})", "unit name may not contain '..'"},
      {R"({"unit":"nginx"})", "unit name \"nginx\" does not match " + pattern},
      {R"({"unit":"nginx.service\n"})", "unit name \"nginx.service\\n\" does not match " + pattern},
      {R"({"unit":"a/b.service"})", "unit name \"a/b.service\" does not match " + pattern},
      {R"({"unit":"a b.service"})", "unit name \"a b.service\" does not match " + pattern},
      {R"({"unit":"x.mount"})", "unit name \"x.mount\" does not match " + pattern},
      {R"({"unit":"ünit.service"})", "unit name \"ünit.service\" does not match " + pattern},
      // Length is checked before every other rule.
      {R"({"unit":"-)" + std::string(247, 'a') + R"(.service"})",
       "unit name too long: 256 bytes, limit 255"},
  };
  for (const auto& [raw, message] : cases) {
    EXPECT_EQ(errorOf("service.restart", raw), "intent: service.restart: " + message) << raw;
  }
  // The last name, 247 letters plus ".service", is exactly 255 bytes, the largest allowed.
  for (std::string unit : std::vector<std::string>{
           "nginx.service", "getty@tty1.service", "systemd-tmpfiles-clean.timer", "docker.socket",
           "A_b-c.d.service", std::string(247, 'a') + ".service"}) {
    auto d = Decode("service.start", R"({"unit":")" + unit + R"("})");
    ASSERT_TRUE(d.has_value()) << unit << ": " << d.error().Message();
    EXPECT_EQ(std::get<UnitParams>(d->params).unit, unit);
  }
}

TEST(Reboot, DelayAndMessage) {
  // Both ends of 0..3600 are accepted.
  for (int delay : {0, 1, 3600}) {
    auto d = Decode("host.reboot", R"({"delaySeconds":)" + std::to_string(delay) + "}");
    ASSERT_TRUE(d.has_value()) << delay;
    EXPECT_EQ(std::get<RebootParams>(d->params).delay_seconds, delay);
  }
  EXPECT_EQ(errorOf("host.reboot", R"({"delaySeconds":-1})"),
            "intent: host.reboot: delaySeconds -1 out of range 0..3600");
  EXPECT_EQ(errorOf("host.reboot", R"({"delaySeconds":3601})"),
            "intent: host.reboot: delaySeconds 3601 out of range 0..3600");
  // A number beyond int64 must fail, whatever the message says.
  EXPECT_NE(errorOf("host.reboot", R"({"delaySeconds":99999999999999999999})"), "<decoded>");

  // The hyphen check runs before the pattern check, so this message is given instead of the
  // generic mismatch.
  EXPECT_EQ(errorOf("host.reboot", R"({"message":"-P now"})"),
            "intent: host.reboot: message must not begin with a hyphen: it reaches shutdown(8) as "
            "a positional argument, where a leading hyphen is read as an option — \"-P now\" "
            "would power the host off instead of rebooting it");
  const std::string no_match =
      std::string("intent: host.reboot: message does not match ") + kRebootMessagePattern;
  for (std::string bad :
       std::vector<std::string>{"reboot!", "a\\nb", "tab\\there", "x;rm", std::string(201, 'a'),
                                std::string("nul\\u0000")}) {
    EXPECT_EQ(errorOf("host.reboot", R"({"message":")" + bad + R"("})"), no_match) << bad;
  }
  // The empty message and one of exactly 200 characters are accepted.
  for (std::string good :
       std::vector<std::string>{"kernel update: 5.15", "", std::string(200, 'a'), "a-b_c,d.e"}) {
    auto d = Decode("host.reboot", R"({"message":")" + good + R"("})");
    ASSERT_TRUE(d.has_value()) << good;
    EXPECT_EQ(std::get<RebootParams>(d->params).message, good);
  }
}

}  // namespace
}  // namespace morlend::intent
