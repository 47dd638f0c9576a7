// The agent's account taken over: every destructive request root's own
// check must refuse, sent through the agent's client over a real socket to
// the server, and the same jobs signed properly, which run once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/helper/fixture_test.h"
#include "internal/helper/server.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using testsupport::OwnerKey;
using testsupport::RequestFor;
using testsupport::ServerFixture;

struct Destructive {
  Service service;
  const char* intent;
  const char* params;
};

const Destructive kIntents[] = {
    {Service::kApplyUpdates, "packages.applyAll", "{}"},
    {Service::kRestartUnit, "service.start", R"({"unit":"app.service"})"},
    {Service::kRestartUnit, "service.stop", R"({"unit":"app.service"})"},
    {Service::kRestartUnit, "service.restart", R"({"unit":"app.service"})"},
    {Service::kRebootHost, "host.reboot", R"({"delaySeconds":60})"},
};

constexpr char kOpenPolicy[] =
    "[updates]\nallow = \"all\"\nreboot = \"window\"\nwindow = "
    "\"00:00-00:00\"\n[services]\nrestartable = [\"*\"]\n";

// What the audit line of the last request says of `key`.
std::string lastAudit(const ServerFixture& f, const std::string& key) {
  const std::string text = f.audit();
  const size_t end = text.rfind('\n');
  const size_t start = text.rfind('\n', end - 1);
  const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, end);
  auto v = json::Parse(line);
  if (!v || v->Find(key) == nullptr) return "";
  const json::Value& found = *v->Find(key);
  if (found.is_string() || found.is_number()) return found.text();
  return json::WriteCompact(found);
}

TEST(TakenOverAgentTest, EveryForgedDestructiveRequestIsRefusedAndNothingRuns) {
  OwnerKey stranger;  // a key the host does not trust
  struct Forgery {
    const char* name;
    const char* outcome;
    const char* error;  // a part of the refusal
    std::function<privsep::Request(ServerFixture&, privsep::Request)> make;
  };
  const absl::Time now = absl::Now();
  const std::vector<Forgery> forgeries = {
      {"unsigned", "refused_unsigned", "must carry the job as signed",
       [](ServerFixture&, privsep::Request r) { return r; }},
      {"untrusted key", "refused_unsigned", "no key in ",
       [&](ServerFixture&, privsep::Request r) { return stranger.Sign(r); }},
      {"another host", "refused_unsigned", "no key in ",
       [](ServerFixture& f, privsep::Request r) {
         OwnerKey::Options o;
         o.host = "host-2";
         return f.owner().Sign(r, o);
       }},
      {"expired", "expired", "validity window has closed",
       [&](ServerFixture& f, privsep::Request r) {
         r.issued_at = base::Timestamp::UTC(now - absl::Hours(3));
         OwnerKey::Options o;
         o.valid = absl::Hours(1);
         return f.owner().Sign(r, o);
       }},
      {"not yet valid", "expired", "validity window has not opened",
       [&](ServerFixture& f, privsep::Request r) {
         r.issued_at = base::Timestamp::UTC(now + absl::Hours(1));
         return f.owner().Sign(r);
       }},
      {"signed field altered", "refused_unsigned", "no key in ",
       [](ServerFixture& f, privsep::Request r) {
         r = f.owner().Sign(r);
         const size_t at = r.job.find("nonce-");
         r.job.replace(at, 6, "NONCE-");
         return r;
       }},
      {"params altered in the request", "refused_unsigned", "params are not the signed job's",
       [](ServerFixture& f, privsep::Request r) {
         r = f.owner().Sign(r);
         r.params = r.intent == std::string("packages.applyAll") ? R"({"rebootIfRequired":true})"
                    : r.intent == std::string("host.reboot")     ? R"({"delaySeconds":5})"
                                                                 : R"({"unit":"dbus.service"})";
         return r;
       }},
      {"issuedAt zero", "refused_unsigned", "is not the signed job's notBefore",
       [](ServerFixture& f, privsep::Request r) {
         r = f.owner().Sign(r);
         r.issued_at = base::Timestamp{};
         return r;
       }},
      {"issuedAt in the future", "refused_unsigned", "is not the signed job's notBefore",
       [&](ServerFixture& f, privsep::Request r) {
         r = f.owner().Sign(r);
         r.issued_at = base::Timestamp::UTC(now + absl::Hours(24 * 365));
         return r;
       }},
      {"replayed under another id", "refused_unsigned", "is not the signed job's",
       [](ServerFixture& f, privsep::Request r) {
         r = f.owner().Sign(r);
         r.job_id = "other1";
         return r;
       }},
  };
  for (const Destructive& d : kIntents) {
    for (const Forgery& forgery : forgeries) {
      SCOPED_TRACE(std::string(d.intent) + ", " + forgery.name);
      ServerFixture f;
      f.WritePolicy(kOpenPolicy);
      f.config().service = d.service;
      f.SignRequests(false);
      const privsep::Request req = forgery.make(f, RequestFor(d.intent, d.params, now));
      auto resp = f.Invoke(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->exit_code, privsep::ExitCode::kFailed);
      EXPECT_THAT(resp->error, HasSubstr(forgery.error));
      EXPECT_EQ(lastAudit(f, "outcome"), forgery.outcome);
      EXPECT_TRUE(f.tools().record().empty()) << f.tools().record();
      // Nothing recorded: the journal was never reached.
      EXPECT_FALSE(std::filesystem::exists(f.config().journal.dir + "/" + req.job_id + ".json"));
      EXPECT_FALSE(std::filesystem::exists(f.config().journal.dir + "/job0001.json"));
    }
  }
}

// The same jobs, signed properly, pass root's check and are carried out
// once; asked again under their own id, they get their first reply.
TEST(TakenOverAgentTest, ProperlySignedJobsPassAndRunOnce) {
  for (const Destructive& d : kIntents) {
    SCOPED_TRACE(d.intent);
    ServerFixture f;
    f.WritePolicy(kOpenPolicy);
    f.config().service = d.service;
    const privsep::Request req = f.owner().Sign(RequestFor(d.intent, d.params));
    auto first = f.Invoke(req);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    const std::string outcome = lastAudit(f, "outcome");
    // Without a system bus here, a unit or reboot operation fails where it
    // acts; it got there only by passing every check.
    EXPECT_TRUE(outcome == "succeeded" || outcome == "failed") << outcome << first->error;
    EXPECT_EQ(lastAudit(f, "signer_key_id"), "owner-1");
    EXPECT_TRUE(std::filesystem::exists(f.config().journal.dir + "/job0001.json"));
    const std::string ran = f.tools().record();
    if (d.service == Service::kApplyUpdates) {
      EXPECT_EQ(first->exit_code, privsep::ExitCode::kSucceeded) << first->error;
      EXPECT_THAT(ran, HasSubstr("dist-upgrade"));
    }
    auto again = f.Invoke(req);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(lastAudit(f, "repeat"), "true");
    EXPECT_EQ(f.tools().record(), ran);
  }
}

// The age limit is judged once, from the signed start: a job accepted at
// nine minutes old whose steps take longer is not stopped half-way as too
// old, and one older than the limit by root's clock is refused whatever
// issuedAt the peer states.
TEST(TakenOverAgentTest, TheAgeIsJudgedOnceFromTheSignedStart) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n[limits]\nmax_job_age_seconds = 600\n");
  const absl::Time start = absl::Now() - absl::Minutes(9);
  // Root's clock moves on by ten minutes once the job is admitted (its
  // record exists), as a slow list refresh and lock wait would.
  const std::string record = f.config().journal.dir + "/job0001.json";
  f.config().now = [record] {
    return absl::Now() +
           (std::filesystem::exists(record) ? absl::Minutes(10) : absl::ZeroDuration());
  };
  auto resp = f.Invoke(f.owner().Sign(RequestFor("packages.applyAll", "{}", start)));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->exit_code, privsep::ExitCode::kSucceeded) << resp->error;

  ServerFixture old;
  old.WritePolicy("[updates]\nallow = \"all\"\n[limits]\nmax_job_age_seconds = 600\n");
  privsep::Request req =
      old.owner().Sign(RequestFor("packages.applyAll", "{}", absl::Now() - absl::Minutes(11)));
  auto refused = old.Invoke(req);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->exit_code, privsep::ExitCode::kRefusedByPolicy);
  EXPECT_THAT(refused->error, HasSubstr("limits.max_job_age_seconds is 600"));
  EXPECT_TRUE(old.tools().record().empty());
}

// A lookup is answered from the journal alone and starts nothing.
TEST(TakenOverAgentTest, LookupsAnswerFromTheJournalAndStartNothing) {
  ServerFixture f;
  f.WritePolicy(kOpenPolicy);
  privsep::Request lookup;
  lookup.job_id = "job0001";
  lookup.intent = "packages.applyAll";
  lookup.lookup = true;
  auto never = f.Invoke(lookup);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->journal, "never_seen");
  EXPECT_EQ(never->exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(never->error, "the helper has no record of this job");
  EXPECT_TRUE(f.tools().record().empty());
  EXPECT_FALSE(std::filesystem::exists(f.config().journal.dir));

  auto ran = f.Invoke(RequestFor("packages.applyAll", "{}"));
  ASSERT_TRUE(ran.has_value());
  const std::string record = f.tools().record();
  auto known = f.Invoke(lookup);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->journal, "finished");
  privsep::Response plain = *known;
  plain.journal.clear();
  EXPECT_EQ(plain, *ran);
  EXPECT_EQ(f.tools().record(), record);

  // A lookup carries no parameters, so one for an intent whose parameters
  // are required is answered all the same.
  for (const auto& [service, intent] : {std::pair{Service::kRestartUnit, "service.restart"},
                                        std::pair{Service::kRestartUnit, "service.start"},
                                        std::pair{Service::kRebootHost, "host.reboot"}}) {
    f.config().service = service;
    privsep::Request unknown = lookup;
    unknown.job_id = "job0002";
    unknown.intent = intent;
    auto answered = f.Invoke(unknown);
    ASSERT_TRUE(answered.has_value()) << intent;
    EXPECT_EQ(answered->journal, "never_seen") << intent << ": " << answered->error;
  }
  f.config().service = Service::kApplyUpdates;

  lookup.job_id = "job-1";
  auto bad = f.Invoke(lookup);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(lastAudit(f, "outcome"), "bad_request");
}

}  // namespace
}  // namespace morlend::helper
