/*
 * Pins the catalogue's contents, the three class predicates, the error text Decode builds around
 * unknown names and decoder failures, and the cases in which MayNotReturn is true. The expected
 * lists must be updated together with the catalogue in intent.cpp.
 */
#include "internal/intent/intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlend::intent {
namespace {

TEST(Catalogue, Entries) {
  // Byte order differs from catalogue order: host.reboot comes before the packages entries, and
  // service.stop sorts before services.list because '.' (0x2E) is below 's' (0x73).
  EXPECT_EQ(Names(), (std::vector<std::string>{"facts.collect", "host.reboot", "packages.applyAll",
                                               "packages.applySecurity", "packages.listUpgradable",
                                               "reboot.checkRequired", "service.restart",
                                               "service.start", "service.stop", "services.list"}));
  struct Row {
    std::string name, cls;
    bool may_not_return;
  };
  // One row per catalogue entry, with its wire class name. host.reboot is the only entry expected
  // to be may_not_return on its own.
  const std::vector<Row> rows = {
      {"facts.collect", "read", false},
      {"packages.listUpgradable", "read", false},
      {"services.list", "read", false},
      {"reboot.checkRequired", "read", false},
      {"packages.applySecurity", "routine", false},
      {"packages.applyAll", "destructive", false},
      {"service.start", "destructive", false},
      {"service.stop", "destructive", false},
      {"service.restart", "destructive", false},
      {"host.reboot", "destructive", true},
  };
  for (const Row& r : rows) {
    auto spec = Lookup(r.name);
    ASSERT_TRUE(spec.has_value()) << r.name;
    EXPECT_EQ(spec->name, r.name);
    EXPECT_EQ(ToString(spec->cls), r.cls) << r.name;
    EXPECT_TRUE(spec->implemented);
    EXPECT_EQ(spec->may_not_return, r.may_not_return) << r.name;
    EXPECT_FALSE(spec->summary.empty());
  }
  EXPECT_EQ(Lookup("host.reboot")->summary, "Reboot the host, subject to the policy's reboot rule");
  // Lookup is case-sensitive, and the empty name matches nothing.
  EXPECT_FALSE(Lookup("Host.Reboot").has_value());
  EXPECT_FALSE(Lookup("").has_value());
}

TEST(Class, Operations) {
  EXPECT_FALSE(Privileged(Class::kRead));
  EXPECT_FALSE(RequiresOnlineSignature(Class::kRead));
  EXPECT_FALSE(RequiresOfflineSignature(Class::kRead));
  EXPECT_TRUE(Privileged(Class::kRoutine));
  EXPECT_TRUE(RequiresOnlineSignature(Class::kRoutine));
  EXPECT_FALSE(RequiresOfflineSignature(Class::kRoutine));
  EXPECT_TRUE(Privileged(Class::kDestructive));
  EXPECT_FALSE(RequiresOnlineSignature(Class::kDestructive));
  EXPECT_TRUE(RequiresOfflineSignature(Class::kDestructive));
}

TEST(Decode, NamesAndWrapping) {
  auto unknown = Decode("Host.Reboot", "null");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(intent: unknown intent "Host.Reboot")");

  // facts.collect accepts no fields, so any key is unknown. The message nests the sentinel's text
  // and the reader's text, and base::Is still sees the sentinel through Decode's "intent:" prefix.
  auto extra = Decode("facts.collect", R"({"x":1})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Message(),
            R"(intent: facts.collect: unknown parameter field: unknown field "x")");
  EXPECT_TRUE(base::Is(extra.error(), ErrUnknownParameterField));

  // Every other intent decodes the literal null. The service intents are skipped because null
  // leaves the unit empty, which ValidateUnit refuses. The visit checks that each decoder stamped
  // the intent name it was called for.
  for (const std::string& name : Names()) {
    if (name == "service.start" || name == "service.stop" || name == "service.restart") continue;
    auto d = Decode(name, "null");
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().Message();
    EXPECT_EQ(d->spec.name, name);
    std::visit([&](const auto& p) { EXPECT_EQ(p.intent(), name); }, d->params);
  }
  auto unit = Decode("service.stop", R"({"unit":"nginx.service"})");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(std::get<UnitParams>(unit->params).intent(), "service.stop");
}

TEST(MayNotReturn, FollowUpReboot) {
  auto reboot = Decode("host.reboot", "{}");
  ASSERT_TRUE(reboot.has_value());
  EXPECT_TRUE(MayNotReturn(reboot->spec, reboot->params));

  // packages.applyAll is not may_not_return by itself. The answer comes from the decoded
  // rebootIfRequired flag, as the next case with false confirms.
  auto apply = Decode("packages.applyAll", R"({"rebootIfRequired":true})");
  ASSERT_TRUE(apply.has_value());
  EXPECT_FALSE(apply->spec.may_not_return);
  EXPECT_TRUE(MayNotReturn(apply->spec, apply->params));

  auto plain = Decode("packages.applyAll", R"({"rebootIfRequired":false})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(MayNotReturn(plain->spec, plain->params));
  // An empty parameter string decodes as an empty object.
  auto security = Decode("packages.applySecurity", "");
  ASSERT_TRUE(security.has_value());
  EXPECT_FALSE(MayNotReturn(security->spec, security->params));
}

}  // namespace
}  // namespace morlend::intent
