#include "internal/agent/jobs/accept.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/policy/decide.h"
#include "internal/testsupport/keys.h"
#include "internal/testsupport/results.h"

namespace morlend::agent::jobs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Base64;
using testsupport::OpensslKey;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

absl::Time t(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->instant; }

constexpr char kPolicy[] = R"(
[updates]
allow = "security"
reboot = "never"

[services]
restartable = ["nginx.service"]

[limits]
max_job_age_seconds = 3600
)";

const char kHost[] = "host-1";

// Everything accept sees besides the job.
struct Env {
  absl::Duration offset = absl::ZeroDuration();
  absl::Time now = t("2026-12-15T12:30:00Z");
  const OpensslKey* signer = nullptr;  // signs the job last; nullptr leaves it
  bool prerecord = false;              // the nonce is in the store already
  bool paused = false;
  std::string policy = kPolicy;
  bool no_online_key = false;
};

// What accept decided, in the form the cases compare.
struct Outcome {
  std::optional<AcceptedJob> job;  // accepted
  std::string status;              // refused: the result status
  std::string message;             // refused: the error text
  bool nonce_recorded = false;     // the store grew
  bool before_nonce = false;       // the runner's in-flight hook was called

  [[nodiscard]] bool accepted() const { return job.has_value(); }
};

Outcome outcomeOf(const Acceptance& a) {
  Outcome out;
  if (const AcceptedJob* job = a.accepted()) out.job = *job;
  if (const Refusal* refused = a.refusal()) {
    out.status = ToString(refused->status);
    out.message = refused->message;
  }
  return out;
}

class AcceptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir();
    trusted_key_ = new OpensslKey(*keys_, "ed25519", "-trusted");
    online_key_ = new OpensslKey(*keys_, "p256", "-online");
    stranger_ = new OpensslKey(*keys_, "ed25519", "-stranger");
  }
  static void TearDownTestSuite() {
    delete trusted_key_;
    delete online_key_;
    delete stranger_;
    delete keys_;
  }

  static protocol::Job BaseJob() {
    auto job = protocol::DecodeMessageText<protocol::Job>(R"({
      "id": "J1", "intent": "service.restart", "params": {"unit": "nginx.service"},
      "class": "destructive", "issuedAt": "2026-12-15T11:59:00Z",
      "notBefore": "2026-12-15T12:00:00Z", "notAfter": "2026-12-15T13:00:00Z",
      "nonce": "nonce-1"})");
    EXPECT_TRUE(job.has_value());
    return *job;
  }
  static Env BaseEnv() {
    Env env;
    env.signer = trusted_key_;
    return env;
  }

  static void Sign(protocol::Job& job, const OpensslKey& key) {
    job.signature = Base64(key.Sign(*canonical::Marshal(job.SignedPayload(kHost))));
  }

  std::string PolicyFile() const { return state_.File("policy.toml"); }
  // The end of a refusal by the policy file Run loads.
  std::string JudgedByFile() const { return "; judged by the policy file " + PolicyFile(); }

  Outcome Run(protocol::Job job, const Env& env) {
    auto trusted = signing::ParseSigners("ed25519 " + trusted_key_->SpkiBase64() + " ops-1\n",
                                         "/etc/morlend/trusted-signers");
    auto online = signing::ParseSigners("ecdsa-p256 " + online_key_->SpkiBase64() + " cp\n",
                                        state_.File("online-key"));
    EXPECT_TRUE(trusted.has_value() && online.has_value());
    const absl::Time now = env.now;
    auto store = LoadNonceStore(state_.path(), [now] { return now; });
    EXPECT_TRUE(store.has_value());
    if (env.prerecord) {
      EXPECT_FALSE(*store->Check(job.nonce, base::Timestamp::UTC(t("2026-12-16T00:00:00Z"))));
    }
    const std::string marker = state_.File("paused");
    std::filesystem::remove(marker);
    if (env.paused) WriteBytes(marker, "");
    // Loaded from a file, as the agent loads it, so that a refusal names it.
    WriteBytes(PolicyFile(), env.policy);
    policy::Loaded loaded = policy::LoadFrom(PolicyFile());
    EXPECT_FALSE(loaded.error.has_value()) << loaded.error->Message();
    if (env.signer != nullptr) Sign(job, *env.signer);
    const size_t before = store->size();
    const signing::SignerSet no_key;
    bool hooked = false;
    Outcome out = outcomeOf(AcceptJob({.host_id = kHost,
                                       .trusted = *trusted,
                                       .online = env.no_online_key ? no_key : *online,
                                       .nonces = *store,
                                       .clock_offset = env.offset,
                                       .now = now,
                                       .policy = loaded.policy,
                                       .paused_path = marker,
                                       .before_nonce =
                                           [&](const intent::Spec&, const std::string&) {
                                             hooked = true;
                                             return base::Result<void>{};
                                           }},
                                      job));
    out.nonce_recorded = store->size() > before;
    out.before_nonce = hooked;
    return out;
  }

  TempDir state_;
  static testsupport::TempDir* keys_;
  static OpensslKey* trusted_key_;
  static OpensslKey* online_key_;
  static OpensslKey* stranger_;
};
testsupport::TempDir* AcceptTest::keys_;
OpensslKey* AcceptTest::trusted_key_;
OpensslKey* AcceptTest::online_key_;
OpensslKey* AcceptTest::stranger_;

TEST_F(AcceptTest, AcceptsASignedDestructiveJobAndUsesUpItsNonce) {
  const Outcome first = Run(BaseJob(), BaseEnv());
  ASSERT_TRUE(first.accepted()) << first.status << ": " << first.message;
  EXPECT_EQ(first.job->spec.name, "service.restart");
  EXPECT_EQ(first.job->raw_params, R"({"unit":"nginx.service"})");
  ASSERT_TRUE(std::holds_alternative<intent::UnitParams>(first.job->params));
  EXPECT_EQ(std::get<intent::UnitParams>(first.job->params).unit, "nginx.service");
  EXPECT_TRUE(first.nonce_recorded);

  // The same signed job delivered again.
  const Outcome second = Run(BaseJob(), BaseEnv());
  EXPECT_EQ(second.status, "refused_unsigned");
  EXPECT_EQ(second.message, "this job's nonce has already been used");

  // The nonce is recorded as spent by J1: another job, signed over the
  // same nonce, is a replay all the same.
  auto store = LoadNonceStore(state_.path(), [] { return t("2026-12-15T12:30:00Z"); });
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->SpentBy("nonce-1", "J1"));
  protocol::Job other = BaseJob();
  other.id = "J2";
  const Outcome third = Run(other, BaseEnv());
  EXPECT_EQ(third.status, "refused_unsigned");
  EXPECT_EQ(third.message, "this job's nonce has already been used");
}

// Each check in order, broken together with every later one: the earliest
// broken check gives the refusal (so each refuses while later ones would
// pass, and none runs after an earlier one refused). Only refusals after
// the replay check use up the nonce.
TEST_F(AcceptTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  struct Check {
    std::string name;
    std::function<void(protocol::Job&, Env&)> brk;
    std::string status, message;
    bool consumes_nonce;
    // Later breakers that would undo this one (an unset start or expiry
    // opens the window), left out when combining.
    std::vector<std::string> undone_by = {};
  };
  const std::vector<Check> checks = {
      {"catalogue", [](protocol::Job& j, Env&) { j.intent = "nosuch.intent"; },
       "unsupported_intent", "nosuch.intent: intent: unknown intent \"nosuch.intent\"", false},
      {"clock", [](protocol::Job&, Env& e) { e.offset = absl::Seconds(301); }, "refused_clock_skew",
       "the local clock is 5m1s from the control plane's; privileged intents fail closed beyond "
       "300s",
       false},
      {"not yet open",
       [](protocol::Job&, Env& e) { e.now = t("2026-12-15T11:59:59Z"); },
       "expired",
       "the job's validity window has not opened",
       false,
       {"no start"}},
      {"closed",
       [](protocol::Job&, Env& e) { e.now = t("2026-12-15T13:00:01Z"); },
       "expired",
       "the job's validity window has closed",
       false,
       {"no expiry"}},
      {"signature", [](protocol::Job&, Env& e) { e.signer = stranger_; }, "refused_unsigned",
       "no key in /etc/morlend/trusted-signers produced this signature: signing: no trusted "
       "signer produced this signature (1 key(s) from /etc/morlend/trusted-signers); the job "
       "names no signer, so it was signed by a key that file does not list, changed after it "
       "was signed, or signed for another host than \"host-1\"",
       false},
      {"no start", [](protocol::Job& j, Env&) { j.not_before = base::Timestamp{}; },
       "refused_unsigned",
       "the signature covers no start time, so nothing bounds how old this job may be", false},
      {"no expiry", [](protocol::Job& j, Env&) { j.not_after = base::Timestamp{}; },
       "refused_unsigned", "the signature covers no expiry, so the authorisation would never lapse",
       false},
      {"replay", [](protocol::Job&, Env& e) { e.prerecord = true; }, "refused_unsigned",
       "this job's nonce has already been used", false},
      {"policy", [](protocol::Job& j, Env&) { (*j.params)["unit"] = json::Value("other.service"); },
       "refused_by_policy", "", true},
  };
  for (size_t i = 0; i < checks.size(); ++i) {
    for (const bool alone : {true, false}) {
      protocol::Job job = BaseJob();
      Env env = BaseEnv();
      // Later breakers first, so that where two touch the same field the
      // check under test has the last word.
      for (size_t j = checks.size(); j-- > i;) {
        const auto& undone = checks[i].undone_by;
        if (j != i && std::find(undone.begin(), undone.end(), checks[j].name) != undone.end()) {
          continue;
        }
        if (j == i || !alone) checks[j].brk(job, env);
      }
      std::filesystem::remove(state_.File("nonces.json"));
      const Outcome out = Run(job, env);
      const std::string what = checks[i].name + (alone ? " alone" : " with every later one");
      EXPECT_EQ(out.status, checks[i].status) << what << ": " << out.message;
      if (!checks[i].message.empty()) {
        EXPECT_EQ(out.message, checks[i].message) << what;
      } else {
        EXPECT_FALSE(out.message.empty()) << what;
      }
      EXPECT_EQ(out.nonce_recorded, checks[i].consumes_nonce) << what;
    }
  }
}

// The window is closed at both ends, and judged by the whole seconds the
// signature covers: a rewritten fraction neither extends it nor makes the
// job look younger to the policy.
TEST_F(AcceptTest, ValidityWindowIsInclusiveAndUsesTheSignedSeconds) {
  const std::string short_age =
      std::string(kPolicy).replace(std::string(kPolicy).find("3600"), 4, "60");
  struct Case {
    std::string what, not_before, not_after, now, status, message;
    std::string policy = kPolicy;
  };
  const std::vector<Case> cases = {
      {"at the start", "", "", "2026-12-15T12:00:00Z", "", ""},
      {"at the end", "", "", "2026-12-15T13:00:00Z", "", ""},
      {"just before", "", "", "2026-12-15T11:59:59.999999999Z", "expired",
       "the job's validity window has not opened"},
      {"just after", "", "", "2026-12-15T13:00:00.000000001Z", "expired",
       "the job's validity window has closed"},
      {"end with an unsigned fraction", "", "2026-12-15T13:00:00.999999999Z",
       "2026-12-15T13:00:00.5Z", "expired", "the job's validity window has closed"},
      {"start with an unsigned fraction", "2026-12-15T12:00:00.999999999Z", "",
       "2026-12-15T12:00:00.5Z", "", ""},
      {"age from the signed start", "2026-12-15T12:00:00.999999999Z", "", "2026-12-15T12:01:00.5Z",
       "expired", "job is 1m1s old, limits.max_job_age_seconds is 60", short_age},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state_.File("nonces.json"));
    protocol::Job job = BaseJob();
    if (!c.not_before.empty()) job.not_before = *base::ParseRFC3339(c.not_before);
    if (!c.not_after.empty()) job.not_after = *base::ParseRFC3339(c.not_after);
    Env env = BaseEnv();
    env.now = t(c.now);
    env.policy = c.policy;
    const Outcome out = Run(job, env);
    EXPECT_EQ(out.status, c.status) << c.what << ": " << out.message;
    const bool by_policy = c.message.starts_with("job is ");
    EXPECT_EQ(out.message, by_policy ? c.message + JudgedByFile() : c.message) << c.what;
  }
}

// A nonce outlives its job's signed expiry by the clock skew privileged
// intents tolerate, and the store records that signed expiry: once pruned,
// a replay would need a window the signature does not give it.
TEST_F(AcceptTest, ReplaysStayRefusedAfterPruningAndAClockStepBack) {
  ASSERT_TRUE(Run(BaseJob(), BaseEnv()).accepted());
  EXPECT_THAT(ReadBytes(state_.File("nonces.json")), HasSubstr(R"("2026-12-15T13:00:00Z")"));

  // A later job's recording, 4m59s after the first one's expiry, prunes
  // what has lapsed; then the clock is stepped back by as much.
  protocol::Job later = BaseJob();
  later.nonce = "nonce-2";
  later.not_before = *base::ParseRFC3339("2026-12-15T13:00:00Z");
  later.not_after = *base::ParseRFC3339("2026-12-15T14:00:00Z");
  Env env = BaseEnv();
  env.now = t("2026-12-15T13:04:59Z");
  ASSERT_TRUE(Run(later, env).accepted());
  env.now = t("2026-12-15T12:59:00Z");
  Outcome replay = Run(BaseJob(), env);
  EXPECT_EQ(replay.status, "refused_unsigned");
  EXPECT_EQ(replay.message, "this job's nonce has already been used");

  // Pruned for good a moment past that margin, the nonce is gone; the
  // replay with its expiry's fraction rewritten finds the window closed.
  later.nonce = "nonce-3";
  env.now = t("2026-12-15T13:05:00Z");
  ASSERT_TRUE(Run(later, env).accepted());
  EXPECT_THAT(ReadBytes(state_.File("nonces.json")), ::testing::Not(HasSubstr("nonce-1")));
  protocol::Job rewritten = BaseJob();
  rewritten.not_after = *base::ParseRFC3339("2026-12-15T13:00:00.999999999Z");
  env.now = t("2026-12-15T13:00:00.5Z");
  replay = Run(rewritten, env);
  EXPECT_EQ(replay.status, "expired");
  EXPECT_EQ(replay.message, "the job's validity window has closed");
  EXPECT_FALSE(replay.nonce_recorded);
}

TEST_F(AcceptTest, ClockOffsetLimitIsInclusiveAndOnlyForPrivilegedIntents) {
  struct Case {
    absl::Duration offset;
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {absl::Seconds(300), "", ""},
      {absl::Seconds(-300), "", ""},
      {absl::Milliseconds(300400), "refused_clock_skew",
       "the local clock is 5m0s from the control plane's; privileged intents fail closed beyond "
       "300s"},
      {absl::Minutes(-6), "refused_clock_skew",
       "the local clock is -6m0s from the control plane's; privileged intents fail closed beyond "
       "300s"},
      {absl::Milliseconds(-450500), "refused_clock_skew",
       "the local clock is -7m31s from the control plane's; privileged intents fail closed "
       "beyond 300s"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state_.File("nonces.json"));
    Env env = BaseEnv();
    env.offset = c.offset;
    const Outcome out = Run(BaseJob(), env);
    EXPECT_EQ(out.status, c.status) << absl::FormatDuration(c.offset);
    EXPECT_EQ(out.message, c.message);
  }
  // A read intent runs at any offset, unsigned.
  protocol::Job read = BaseJob();
  read.intent = "facts.collect";
  read.params.reset();
  Env env;
  env.offset = absl::Hours(5);
  const Outcome out = Run(read, env);
  ASSERT_TRUE(out.accepted()) << out.message;
  EXPECT_EQ(out.job->raw_params, "null");
  EXPECT_FALSE(out.nonce_recorded);
}

TEST_F(AcceptTest, TheCatalogueClassDecidesTheSignature) {
  // The job's own class says read; the catalogue says destructive.
  protocol::Job job = BaseJob();
  job.job_class = "read";
  Env env = BaseEnv();
  env.signer = nullptr;
  Outcome out = Run(job, env);
  EXPECT_EQ(out.status, "refused_unsigned");
  EXPECT_EQ(out.message, "agent: the signed payload carries no signature");

  // The online key does not sign destructive work.
  env.signer = online_key_;
  out = Run(job, env);
  EXPECT_EQ(out.status, "refused_unsigned");
  EXPECT_THAT(out.message, StartsWith("no key in /etc/morlend/trusted-signers produced"));

  // A routine job needs the online key, and an offline signature does not do.
  protocol::Job routine = BaseJob();
  routine.intent = "packages.applySecurity";
  routine.params = protocol::Params{};
  env.signer = online_key_;
  out = Run(routine, env);
  ASSERT_TRUE(out.accepted()) << out.status << ": " << out.message;
  EXPECT_TRUE(out.nonce_recorded);
  EXPECT_EQ(out.job->raw_params, "{}");
  routine.nonce = "nonce-2";
  env.signer = trusted_key_;
  out = Run(routine, env);
  EXPECT_EQ(out.status, "refused_unsigned");
  EXPECT_EQ(out.message,
            "the control plane's online key did not produce this signature: signing: no trusted "
            "signer produced this signature (1 key(s) from " +
                state_.File("online-key") + ")");
  env.no_online_key = true;
  out = Run(routine, env);
  EXPECT_EQ(out.message,
            "packages.applySecurity requires a signature by the control plane's online key, and "
            "this host has not been given one");

  // An unsigned routine job with a closed window is expired, not unsigned.
  routine.signature.clear();
  env.signer = nullptr;
  env.now = t("2026-12-15T14:00:00Z");
  out = Run(routine, env);
  EXPECT_EQ(out.status, "expired");
  EXPECT_EQ(out.message, "the job's validity window has closed");

  // A read job's signature, even a broken one, is not looked at.
  protocol::Job read = BaseJob();
  read.intent = "services.list";
  read.params.reset();
  read.signature = "not base64 at all";
  Env read_env;
  out = Run(read, read_env);
  EXPECT_TRUE(out.accepted()) << out.message;
  EXPECT_FALSE(out.nonce_recorded);
}

TEST_F(AcceptTest, PolicyRefusalsComeLastAndStillUseTheNonce) {
  Env env = BaseEnv();
  env.paused = true;
  Outcome out = Run(BaseJob(), env);
  EXPECT_EQ(out.status, "refused_by_policy");
  EXPECT_EQ(out.message, "the host is paused; /etc/morlend/paused exists");
  EXPECT_TRUE(out.nonce_recorded);

  // Older than the policy allows, measured from the signed start.
  std::filesystem::remove(state_.File("nonces.json"));
  env = BaseEnv();
  env.policy = std::string(kPolicy).replace(std::string(kPolicy).find("3600"), 4, "60");
  env.now = t("2026-12-15T12:02:00Z");
  out = Run(BaseJob(), env);
  EXPECT_EQ(out.status, "expired");
  EXPECT_EQ(out.message, "job is 2m0s old, limits.max_job_age_seconds is 60" + JudgedByFile());
  EXPECT_TRUE(out.nonce_recorded);
}

// What a job asks the replay store to keep is bounded before the store is
// asked: an over-long nonce or a validity reaching absurdly far ahead is
// refused and leaves no entry, whatever the policy would have said.
TEST_F(AcceptTest, NoncesAndValidityPastTheStoresBoundsAreRefusedAndNotStored) {
  const std::string deny_all =
      std::string(kPolicy).replace(std::string(kPolicy).find("\"security\""), 10, "\"none\"");
  protocol::Job routine = BaseJob();
  routine.intent = "packages.applySecurity";
  routine.params = protocol::Params{};
  struct Case {
    std::string what;
    std::function<void(protocol::Job&, Env&)> change;
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {"a 1 MiB nonce", [](protocol::Job& j, Env&) { j.nonce = std::string(1 << 20, 'n'); },
       "refused_unsigned",
       "the job's nonce is 1048576 bytes long; this host records nonces of at most 128 bytes"},
      {"a routine job valid until 9999 on a host that allows nothing",
       [&](protocol::Job& j, Env& e) {
         j = routine;
         j.not_after = *base::ParseRFC3339("9999-12-31T23:59:59Z");
         e.signer = online_key_;
         e.policy = deny_all;
       },
       "refused_unsigned",
       "the job stays valid until 9999-12-31T23:59:59Z, more than 14 days ahead; this host "
       "refuses authorisations that last that long"},
      {"a second past the longest validity",
       [](protocol::Job& j, Env&) {
         j.not_after = *base::ParseRFC3339("2026-12-29T13:30:01+01:00");
       },
       "refused_unsigned",
       "the job stays valid until 2026-12-29T13:30:01+01:00, more than 14 days ahead; this host "
       "refuses authorisations that last that long"},
      {"the longest nonce", [](protocol::Job& j, Env&) { j.nonce = std::string(128, 'n'); }, "",
       ""},
      {"exactly the longest validity",
       [](protocol::Job& j, Env&) {
         j.not_after = *base::ParseRFC3339("2026-12-29T13:30:00+01:00");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state_.File("nonces.json"));
    protocol::Job job = BaseJob();
    Env env = BaseEnv();
    c.change(job, env);
    const Outcome out = Run(job, env);
    EXPECT_EQ(out.status, c.status) << c.what << ": " << out.message;
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.nonce_recorded, c.status.empty()) << c.what;
    EXPECT_EQ(std::filesystem::exists(state_.File("nonces.json")), c.status.empty()) << c.what;
  }
}

// A store at its cap, or one whose file was too large to read, refuses
// every new privileged job as failed, and a replay of a held nonce is
// still refused as used. Read jobs do not touch the store and still run.
TEST_F(AcceptTest, AFullOrUnreadableReplayStoreRefusesPrivilegedJobs) {
  std::map<std::string, base::Timestamp> held;
  for (size_t i = 0; i < kMaxNonces; ++i) {
    held.emplace(
        "held-" + std::to_string(i),
        base::Timestamp::UTC(t("2026-12-15T13:00:00Z") + absl::Seconds(static_cast<int64_t>(i))));
  }
  const std::string text = *EncodeNonces(held);
  WriteBytes(state_.File("nonces.json"), text);
  Outcome out = Run(BaseJob(), BaseEnv());
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.message,
            "the replay store is unusable: agent: the replay store is full: it holds 10000 nonces "
            "of jobs still valid; privileged jobs are refused until the first of them lapses at "
            "2026-12-15T13:05:00Z");
  EXPECT_FALSE(out.nonce_recorded);
  protocol::Job replay = BaseJob();
  replay.nonce = "held-4711";
  out = Run(replay, BaseEnv());
  EXPECT_EQ(out.status, "refused_unsigned");
  EXPECT_EQ(out.message, "this job's nonce has already been used");
  EXPECT_EQ(ReadBytes(state_.File("nonces.json")), text);

  protocol::Job read = BaseJob();
  read.intent = "facts.collect";
  read.params.reset();
  EXPECT_TRUE(Run(read, Env{}).accepted());

  ASSERT_EQ(
      truncate(state_.File("nonces.json").c_str(), static_cast<off_t>(kMaxNonceFileBytes) + 1), 0);
  for (const char* nonce : {"nonce-1", "held-4711"}) {
    protocol::Job job = BaseJob();
    job.nonce = nonce;
    out = Run(job, BaseEnv());
    EXPECT_EQ(out.status, "failed") << nonce;
    EXPECT_THAT(out.message, StartsWith("the replay store is unusable: agent: " +
                                        state_.File("nonces.json") + " is larger than "))
        << nonce;
  }
  EXPECT_TRUE(Run(read, Env{}).accepted());
}

TEST_F(AcceptTest, ParameterAndReplayStoreFailures) {
  protocol::Job job = BaseJob();
  (*job.params)["unit"] = json::Value("../etc/passwd");
  Outcome out = Run(job, BaseEnv());
  EXPECT_EQ(out.status, "unsupported_intent");
  EXPECT_THAT(out.message, StartsWith("service.restart: intent: "));

  protocol::Job extra = BaseJob();
  (*extra.params)["force"] = json::Value(true);
  out = Run(extra, BaseEnv());
  EXPECT_EQ(out.status, "unsupported_intent");

  protocol::Job no_nonce = BaseJob();
  no_nonce.nonce.clear();
  out = Run(no_nonce, BaseEnv());
  EXPECT_EQ(out.status, "refused_unsigned");
  EXPECT_EQ(out.message,
            "the signature covers no nonce, so a replay of this job could not be told from the job "
            "itself");
  EXPECT_FALSE(out.nonce_recorded);
  EXPECT_FALSE(out.before_nonce) << "an empty nonce reached the in-flight record";

  // A replay store whose file is in the way of the write.
  std::filesystem::remove(state_.File("nonces.json"));
  std::filesystem::create_directory(state_.File("nonces.json"));
  const std::string path = state_.File("nonces.json");
  auto store = NonceStore(path, {}, [] { return t("2026-12-15T12:30:00Z"); });
  auto trusted = signing::ParseSigners("ed25519 " + trusted_key_->SpkiBase64() + " ops-1\n", "t");
  protocol::Job signed_job = BaseJob();
  Sign(signed_job, *trusted_key_);
  const signing::SignerSet no_key;
  const policy::Policy policy = policy::Parse(kPolicy).policy;
  const Outcome a = outcomeOf(AcceptJob({.host_id = kHost,
                                         .trusted = *trusted,
                                         .online = no_key,
                                         .nonces = store,
                                         .clock_offset = absl::ZeroDuration(),
                                         .now = t("2026-12-15T12:30:00Z"),
                                         .policy = policy,
                                         .paused_path = state_.File("paused")},
                                        signed_job));
  EXPECT_EQ(a.status, "failed");
  EXPECT_THAT(a.message, StartsWith("the replay store is unusable: agent: renaming into place at " +
                                    path + ": "));
  EXPECT_EQ(store.size(), 0u);
}

TEST(EffectiveIssueTime, SignedStartElseIssueTime) {
  protocol::Job job;
  job.issued_at = *base::ParseRFC3339("2026-12-15T11:00:00Z");
  job.not_before = *base::ParseRFC3339("2026-12-15T12:00:00+01:00");
  EXPECT_EQ(EffectiveIssueTime(job), job.issued_at);  // unsigned
  job.signature = "c2ln";
  EXPECT_EQ(EffectiveIssueTime(job), job.not_before);
  job.not_before = *base::ParseRFC3339("2026-12-15T12:00:00.75+01:00");
  EXPECT_EQ(EffectiveIssueTime(job), *base::ParseRFC3339("2026-12-15T12:00:00+01:00"));
  job.not_before = base::Timestamp{};
  EXPECT_EQ(EffectiveIssueTime(job), job.issued_at);  // no start
}

}  // namespace
}  // namespace morlend::agent::jobs
