// The agent API document (docs/agent-api.yaml) held to real traffic: the
// real agent, as nobody in a private mount namespace, against
// `morlend-devcp serve --record`, through every endpoint (renewal included,
// with a certificate past two thirds of its life), then scripts/check-api
// over every recorded exchange. Changed copies of the same traffic show
// that the check refuses what the document does not allow.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/strip.h"
#include "cmd/morlend-agent/agent_fixture_test.h"
#include "cmd/morlend-agent/e2e_test.h"
#include "cmd/morlend-devcp/pki.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/canonical/canonical.h"
#include "internal/intent/intent.h"
#include "internal/json/reader.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/jobsignature.h"
#include "internal/signing/signers.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/pki.h"
#include "internal/testsupport/wait.h"
#include "nlohmann/json.hpp"

namespace morlend::devcp {
namespace {

namespace fs = std::filesystem;
namespace testpki = testsupport::testpki;
using testsupport::Outcome;
using testsupport::RunProcess;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

constexpr char kDevcp[] = MORLEND_DEVCP_BIN;

bool contains(std::string_view text, std::string_view part) { return text.contains(part); }

std::string checkAPI() { return testsupport::SourcePath("scripts/check-api"); }

// The recorded exchanges of `dir`, each with its parsed bodies.
struct Recorded {
  std::string file;
  nlohmann::json exchange;
};
std::vector<Recorded> recorded(const std::string& dir) {
  std::vector<Recorded> out;
  std::vector<fs::path> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    // A file being written has a temporary name starting with ".": while
    // the server runs, it may still be empty.
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".") && name.ends_with(".json")) names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (const fs::path& p : names) {
    out.push_back({p.string(), nlohmann::json::parse(ReadBytes(p.string()))});
  }
  return out;
}

size_t countTo(const std::vector<Recorded>& all, std::string_view path_part) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Recorded& r) {
    return contains(r.exchange["target"].get<std::string>(), path_part);
  }));
}

class ContractTest : public testsupport::AgentProcessTest {
 protected:
  void TearDown() override {
    AgentProcessTest::TearDown();
    StopDevcp();
  }

  Outcome devcp(std::vector<std::string> args) {
    args.insert(args.begin(), kDevcp);
    return RunProcess(args);
  }

  // init, serve with recording, enroll host-1 with a credential two
  // thirds through its life (so the first cycle renews it), and the policy
  // and trusted signers of the agent's namespace.
  void SetUpPlane() {
    const std::string cp = dir_.File("devcp");
    const Outcome init = devcp({"init", cp});
    ASSERT_EQ(init.status, 0) << init.err;
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"), init.out);
    // The facts then carry the containers section too.
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"),
               "[updates]\nallow = \"security\"\n\n[containers]\nreport = true\n");
    const testsupport::Launched l = testsupport::Launch(
        {.argv = {kDevcp, "serve", cp, "--listen", "127.0.0.1:0", "--heartbeat-seconds", "15",
                  "--record", dir_.File("exchanges")},
         .stderr_path = dir_.File("devcp.log")});
    ASSERT_TRUE(l.error.empty()) << l.error;
    devcp_ = l.pid;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          url_ = std::string(absl::StripTrailingAsciiWhitespace(ReadBytes(cp + "/server-url")));
          return !url_.empty();
        },
        std::chrono::seconds(15), "morlend-devcp to write server-url",
        [this] { return ReadBytes(dir_.File("devcp.log")); }));
    const Outcome enrolled = devcp(
        {"enroll", cp, "--host-id", "host-1", "--out", dir_.File("state"), "--server-url", url_});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;

    auto ca_cert = ParseCertPEM(ReadBytes(cp + "/ca.crt"));
    auto ca_key = ParsePrivateKeyPEM(ReadBytes(cp + "/ca.key"));
    ASSERT_TRUE(ca_cert && ca_key);
    testpki::Issued ca;
    ca.cert = signing::ossl::Share(std::move(*ca_cert));
    ca.key = signing::ossl::Share(std::move(*ca_key));
    const absl::Time from = absl::Now() - absl::Hours(24 * 70);
    const testpki::Issued aged = testpki::MakeCert({.common_name = "host-1",
                                                    .not_before = from,
                                                    .not_after = from + absl::Hours(24 * 90),
                                                    .issuer = &ca,
                                                    .ext_key_usage = "clientAuth"});
    WriteBytes(dir_.File("state/agent.pem"), aged.key_pem + aged.cert_pem);
    fs::permissions(dir_.File("state/agent.pem"), fs::perms(0600));
  }

  std::string queue(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"job", dir_.File("devcp"), "--host", "host-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = devcp(argv);
    EXPECT_EQ(o.status, 0) << o.err;
    return std::string(absl::StripTrailingAsciiWhitespace(o.out));
  }

  // Stops the server, which writes every exchange before it exits.
  void StopDevcp() {
    if (devcp_ <= 0) return;
    ::kill(devcp_, SIGTERM);
    int status = 0;
    if (!testsupport::WaitFor([&] { return ::waitpid(devcp_, &status, WNOHANG) != 0; },
                              std::chrono::seconds(20), "morlend-devcp to exit on SIGTERM")) {
      ::kill(devcp_, SIGKILL);
      ::waitpid(devcp_, &status, 0);
    }
    devcp_ = -1;
  }

  bool WaitForExchanges(const std::function<bool(const std::vector<Recorded>&)>& done, int seconds,
                        std::string_view what) {
    return testsupport::WaitFor(
        [&] {
          return fs::exists(dir_.File("exchanges")) && done(recorded(dir_.File("exchanges")));
        },
        std::chrono::seconds(seconds), what, [this] { return "the agent's log:\n" + AgentLog(); });
  }

  // The checker over `dir`.
  Outcome check(const std::string& dir) { return RunProcess({checkAPI(), "exchanges", dir}); }

  pid_t devcp_ = -1;
  std::string url_;
};

TEST_F(ContractTest, EveryExchangeOfTheRealAgentAndTheDevelopmentPlaneFollowsTheDocument) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlane());
  // Read, routine and destructive intents, a refusal and a replay: results
  // of several statuses, with and without a structured result.
  queue({"--intent", "facts.collect"});
  queue({"--intent", "packages.listUpgradable"});
  queue({"--intent", "reboot.checkRequired"});
  const std::string routine = queue({"--intent", "packages.applySecurity"});
  queue({"--intent", "host.reboot", "--sign", "none"});
  const Outcome replay = devcp({"job", dir_.File("devcp"), "--replay", routine});
  ASSERT_EQ(replay.status, 0) << replay.err;
  constexpr size_t kJobs = 6;

  start("--no-startup-jitter");
  // Two heartbeats (the first with the documents, the next with digests
  // only), a renewal and every result.
  const bool all = WaitForExchanges(
      [&](const std::vector<Recorded>& r) {
        return countTo(r, "/heartbeat") >= 2 && countTo(r, "/renew") >= 1 &&
               countTo(r, "/result") >= kJobs;
      },
      90, "two heartbeats, a renewal and every result among the recorded exchanges");
  ASSERT_TRUE(all);
  // A refusal with an error body: a result for a job this host never got.
  const std::string unknown_result =
      R"({"jobId":"nosuchjob","status":"failed","startedAt":"2026-01-01T00:00:00Z",)"
      R"("finishedAt":"2026-01-01T00:00:01Z","exitCode":0})";
  const Outcome refused =
      RunProcess({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                  dir_.File("state/ca.crt"), "--cert", dir_.File("state/agent.pem"), "-A",
                  "morlend-agent/0.0.0", "-H", "Accept: application/json", "-H",
                  "Content-Type: application/json", "--data-binary", unknown_result,
                  url_ + "/agent/v1/jobs/nosuchjob/result"});
  EXPECT_EQ(refused.out, "404") << refused.err;
  stop();
  StopDevcp();

  const std::vector<Recorded> all_exchanges = recorded(dir_.File("exchanges"));
  ASSERT_FALSE(all_exchanges.empty());
  bool with_documents = false, digests_only = false;
  for (const Recorded& r : all_exchanges) {
    if (!contains(r.exchange["target"].get<std::string>(), "/heartbeat")) continue;
    const auto body = nlohmann::json::parse(r.exchange["requestBody"].get<std::string>());
    if (body["signers"].is_null()) {
      digests_only = true;
    } else {
      with_documents = true;
      EXPECT_TRUE(body["facts"]["extra"].contains("containers")) << body["facts"].dump();
    }
  }
  EXPECT_TRUE(with_documents && digests_only) << "both kinds of heartbeat must have been checked";

  const Outcome checked = check(dir_.File("exchanges"));
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("exchanges in"));

  // The same traffic, changed in one place each: the check must refuse.
  // Each change edits the first exchange it fits (it returns false for one
  // it does not fit, such as a heartbeat without documents).
  using Edit = std::function<bool(nlohmann::json & request, nlohmann::json & reply)>;
  struct Change {
    const char* name;
    const char* target;  // an exchange whose target holds this
    Edit edit;
    const char* finding;
  };
  const auto documents = [](const nlohmann::json& req) { return req.contains("facts"); };
  const std::vector<Change> changes = {
      {"a number sent as text", "/heartbeat",
       [](auto& req, auto&) {
         req["uptimeSeconds"] = std::to_string(req["uptimeSeconds"].template get<int64_t>());
         return true;
       },
       "is not of type 'integer'"},
      {"a member the agent no longer sends", "/heartbeat",
       [](auto& req, auto&) { return req.erase("signersDigest") == 1; },
       "'signersDigest' is a required property"},
      {"a member the document does not know", "/heartbeat",
       [](auto& req, auto&) {
         req["hostId"] = "host-1";
         return true;
       },
       "Additional properties are not allowed"},
      {"a digest in another form", "/heartbeat",
       [](auto& req, auto&) {
         req["factsDigest"] = "sha1:00";
         return true;
       },
       "does not match"},
      {"a fact of the wrong type", "/heartbeat",
       [&](auto& req, auto&) {
         if (!documents(req)) return false;
         req["facts"]["hostname"] = 7;
         return true;
       },
       "is not of type 'string'"},
      {"a policy value outside its set", "/heartbeat",
       [&](auto& req, auto&) {
         if (!documents(req)) return false;
         req["policy"]["updates"]["allow"] = "everything";
         return true;
       },
       "is not one of"},
      {"a reply without the server's time", "/heartbeat",
       [](auto&, auto& reply) { return reply.erase("serverTime") == 1; },
       "'serverTime' is a required property"},
      {"a job id that could name another file", "/jobs?",
       [](auto&, auto& reply) {
         if (reply["jobs"].empty()) return false;
         reply["jobs"][0]["id"] = "../x";
         return true;
       },
       "does not match"},
      {"a result status outside the vocabulary", "/result",
       [](auto& req, auto&) {
         req["status"] = "done";
         return true;
       },
       "is not one of"},
      {"a renewal without its certificate", "/renew",
       [](auto&, auto& reply) { return reply.erase("certificate") == 1; },
       "'certificate' is a required property"},
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    SCOPED_TRACE(c.name);
    const std::string copy = dir_.File("changed-" + std::to_string(i));
    fs::copy(dir_.File("exchanges"), copy);
    bool edited = false;
    for (const Recorded& r : recorded(copy)) {
      nlohmann::json ex = r.exchange;
      if (!contains(ex["target"].get<std::string>(), c.target) || ex["status"] != 200) {
        continue;
      }
      const std::string sent = ex["requestBody"].get<std::string>();
      nlohmann::json req = sent.empty() ? nlohmann::json() : nlohmann::json::parse(sent);
      nlohmann::json reply = nlohmann::json::parse(ex["replyBody"].get<std::string>());
      if (!c.edit(req, reply)) continue;
      if (!sent.empty()) ex["requestBody"] = req.dump();
      ex["replyBody"] = reply.dump();
      WriteBytes(r.file, ex.dump());
      edited = true;
      break;
    }
    ASSERT_TRUE(edited) << "no exchange to " << c.target << " fits the change";
    const Outcome o = check(copy);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_THAT(o.err, ::testing::HasSubstr(c.finding));
    fs::remove_all(copy);
  }

  // Without any renewal, or without any exchange, the traffic proves less
  // than the document promises: the check says so.
  const std::string no_renewal = dir_.File("no-renewal");
  fs::copy(dir_.File("exchanges"), no_renewal);
  for (const Recorded& r : recorded(no_renewal)) {
    if (contains(r.exchange["target"].get<std::string>(), "/renew")) fs::remove(r.file);
  }
  Outcome o = check(no_renewal);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr("operation renew was never answered"));
  const std::string none = dir_.File("none");
  fs::create_directory(none);
  o = check(none);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::HasSubstr("no recorded exchange"));
}

// The document itself: a valid OpenAPI 3.1 document, and one with a
// misspelt operation member or a dangling reference is not.
TEST(ContractDocument, IsAValidOpenAPIDocumentAndABrokenCopyIsNot) {
  const Outcome ok = RunProcess({checkAPI(), "document"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  const std::string text = ReadBytes(testsupport::SourcePath("docs/agent-api.yaml"));
  struct Broken {
    std::string from, to, finding;
  };
  const std::vector<Broken> cases = {
      {"      requestBody:\n", "      requestbody:\n", "'requestbody' was unexpected"},
      {"$ref: \"#/components/schemas/Digest\"", "$ref: \"#/components/schemas/Digests\"",
       "does not resolve"},
      {"openapi: 3.1.0", "openapi: 3.0.3", "does not match"},
  };
  testsupport::TempDir tmp;
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.to);
    std::string changed = text;
    const size_t at = changed.find(b.from);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, b.from.size(), b.to);
    WriteBytes(tmp.File("api.yaml"), changed);
    const Outcome o = RunProcess({checkAPI(), "--api", tmp.File("api.yaml"), "document"});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_THAT(o.err, ::testing::HasSubstr(b.finding));
  }
}

// The document's parameter schemas say what the agent's own catalogue
// decodes: for each job of the table, the schema and intent::Decode agree.
TEST(ContractDocument, TheJobSchemaAcceptsTheParametersTheCatalogueDecodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"facts.collect", "null"},
      {"facts.collect", "{}"},
      {"facts.collect", R"({"verbose":true})"},
      {"packages.applySecurity", R"({"rebootIfRequired":true})"},
      {"packages.applyAll", R"({"rebootIfRequired":false})"},
      {"packages.applyAll", R"({"rebootIfRequired":"yes"})"},
      {"service.restart", R"({"unit":"nginx.service"})"},
      {"service.start", R"({"unit":"app@1.socket"})"},
      {"service.stop", R"({"unit":"../etc.service"})"},
      {"service.stop", R"({"unit":"-x.service"})"},
      {"service.stop", R"({"unit":"nginx"})"},
      {"service.stop", "{}"},
      {"host.reboot", R"({"delaySeconds":300,"message":"Kernel update, reboot in 5 minutes"})"},
      {"host.reboot", R"({"delaySeconds":3601})"},
      {"host.reboot", R"({"delaySeconds":-1})"},
      {"host.reboot", R"({"message":"-P now"})"},
      {"host.reboot", R"({"message":"caf\u00e9"})"},
      {"host.reboot", "{}"},
  };
  testsupport::TempDir tmp;
  for (const auto& [intent, params] : cases) {
    SCOPED_TRACE(intent + " " + params);
    const bool agent_decodes = intent::Decode(intent, params).has_value();
    WriteBytes(tmp.File("job.json"),
               R"({"id":"a1","intent":")" + intent + R"(","params":)" + params + "}");
    const Outcome o = RunProcess({checkAPI(), "message", "Job", tmp.File("job.json")});
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.err;
    EXPECT_EQ(o.status == 0, agent_decodes) << o.err;
  }
}

// The worked example of the signed payload: the document quotes the shared
// fixture, and the agent's own code gives its payload bytes and accepts its
// signature for its host id only; signing again with the example key gives
// the same signature (Ed25519 is deterministic).
TEST(ContractExample, TheDocumentsSignedJobIsWhatTheAgentVerifies) {
  // In the file's own order, so that the job prints as the document shows it.
  const auto fixture = nlohmann::ordered_json::parse(
      ReadBytes(testsupport::SourcePath("docs/examples/signed-job.json")));
  const std::string host = fixture["hostId"];
  const std::string payload_text = fixture["signedPayload"];
  auto job = protocol::DecodeMessageText<protocol::Job>(fixture["job"].dump());
  ASSERT_TRUE(job) << job.error().Message();

  auto payload = canonical::Marshal(job->SignedPayload(host));
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(*payload, payload_text);

  auto signers =
      signing::ParseSigners(fixture["trustedSignersLine"].get<std::string>() + "\n", "the example");
  ASSERT_TRUE(signers) << signers.error().Message();
  auto verified = signing::VerifyOfflineSignature(host, *signers, *job);
  EXPECT_TRUE(verified) << verified.error().Message();
  EXPECT_FALSE(signing::VerifyOfflineSignature("web-02", *signers, *job))
      << "the signature must not hold for another host";

  auto key = ParsePrivateKeyPEM(fixture["exampleOfflineKey"].get<std::string>());
  ASSERT_TRUE(key) << key.error().Message();
  auto again = Sign(key->get(), payload_text);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(absl::Base64Escape(*again), job->signature);

  // The document shows the same job, payload, key and signer line.
  const std::string doc = ReadBytes(testsupport::SourcePath("docs/control-plane.md"));
  EXPECT_THAT(doc, ::testing::HasSubstr(payload_text));
  EXPECT_THAT(doc, ::testing::HasSubstr(job->signature));
  EXPECT_THAT(doc, ::testing::HasSubstr(fixture["trustedSignersLine"].get<std::string>()));
  EXPECT_THAT(doc, ::testing::HasSubstr(fixture["exampleOfflineKey"].get<std::string>()));
  EXPECT_THAT(doc, ::testing::HasSubstr(fixture["job"].dump(2)));

  // The heartbeat's signersDigest of a host that trusts only the example
  // key is the one the document works out.
  auto digest = signers->Digest();
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_THAT(doc, ::testing::HasSubstr("and reports\n  `" + *digest + "`."));
}

}  // namespace
}  // namespace morlend::devcp
