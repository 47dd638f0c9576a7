// The key holder's path end to end: a control plane that keeps no offline
// key prepares a destructive job, morlend-sign signs it with a key in a
// file or on a PKCS#11 token (SoftHSM2), the control plane queues it, and
// the real agent, which trusts only that key, runs it through a stand-in
// apply-updates helper and reports it "succeeded".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "absl/strings/strip.h"
#include "cmd/morlend-agent/agent_fixture_test.h"
#include "cmd/morlend-sign/tool_test.h"
#include "internal/testsupport/wait.h"
#include "nlohmann/json.hpp"

namespace morlend::sign {
namespace {

using ::testing::HasSubstr;
using testsupport::Devcp;
using testsupport::ReadBytes;
using testsupport::Sign;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The SoftHSM2 PKCS#11 module that the token tests load, both through --pkcs11-module and through
// pkcs11-tool. haveSoftHSM checks that it is readable before any of those tests runs.
constexpr char kSoftHSM[] = "/usr/lib/softhsm/libsofthsm2.so";
// The user PIN that every token is initialised with and that the PIN file holds. The refusal test
// counts on "000000" being different from it.
constexpr char kPIN[] = "314159";

// A SoftHSM2 token in a directory of its own, reached through SOFTHSM2_CONF,
// with keys generated on it (they never leave it).
class SoftToken {
 public:
  // conf_ takes its path from the directory before the body writes the file there, so Env() names
  // a file that exists once the constructor returns.
  explicit SoftToken(const TempDir& dir) : conf_(dir.File("softhsm2.conf")) {
    const std::string tokens = dir.File("tokens");
    // softhsm2-util stores the tokens it initialises in this directory, so the directory must
    // exist first.
    testsupport::Sh("mkdir -p " + tokens);
    // The config points SoftHSM2 at this test's own token directory with the file backend, and
    // keeps its log to errors. That keeps the tool's standard error to its own lines, which the
    // refusal test compares whole.
    WriteBytes(conf_, "directories.tokendir = " + tokens +
                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // The PIN sits on one line with its newline, the form in which every case below passes it
    // through --pin-file.
    WriteBytes(dir.File("pin"), std::string(kPIN) + "\n");
    pin_file_ = dir.File("pin");
  }

  // "SOFTHSM2_CONF=..." for the processes that use the token.
  [[nodiscard]] std::string Env() const { return "SOFTHSM2_CONF=" + conf_; }
  [[nodiscard]] const std::string& PinFile() const { return pin_file_; }

  // A new token LABEL with a key pair of `key_type` (pkcs11-tool's names,
  // EC:prime256v1 or EC:edwards25519) labelled OBJECT. Empty on success,
  // else the tools' output.
  [[nodiscard]] std::string Make(const std::string& label, const std::string& key_type,
                                 const std::string& object) const {
    // With --free, softhsm2-util puts the new token in a free slot. A second Make on the same
    // config therefore adds a token beside the first, as the refusal test does with "spare".
    const auto init = testsupport::RunProcess({"softhsm2-util", "--init-token", "--free", "--label",
                                            label, "--pin", kPIN, "--so-pin", "271828"},
                                           {Env()});
    // Returning both streams lets an ASSERT_EQ against "" print the tool's own reason for the
    // failure.
    if (init.status != 0) return init.out + init.err;
    // The key pair is generated on the token after a login with the user PIN. Its --label is the
    // name that a pkcs11: URI's object= attribute selects.
    const auto gen = testsupport::RunProcess(
        {"pkcs11-tool", "--module", kSoftHSM, "--token-label", label, "--login", "--pin", kPIN,
         "--keypairgen", "--key-type", key_type, "--label", object, "--id", "01"},
        {Env()});
    // The empty string is the success value, so callers compare the result with "".
    return gen.status == 0 ? "" : gen.out + gen.err;
  }

 private:
  std::string conf_;
  std::string pin_file_;
};

// Only these fixed paths are checked, so tools installed anywhere else make the token tests skip.
bool haveSoftHSM() {
  return ::access(kSoftHSM, R_OK) == 0 && ::access("/usr/bin/pkcs11-tool", X_OK) == 0 &&
         ::access("/usr/bin/softhsm2-util", X_OK) == 0;
}

class KeyHolderPath : public testsupport::AgentProcessTest {
 protected:
  void SetUp() override {
    // When the base fixture has skipped, nothing of the control plane is started, and TearDown
    // finds serve_ still at -1.
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    // Written before the agent starts: a policy allowing all updates, for the packages.applyAll
    // jobs that these tests queue.
    WriteBytes(dir_.File("etc-up/morlend/policy.toml"), "[updates]\nallow = \"all\"\n");
    // With --no-offline-key the control plane can only prepare unsigned jobs, so every signature
    // in these tests comes from morlend-sign.
    const auto init = Devcp({"init", cp(), "--no-offline-key"});
    ASSERT_EQ(init.status, 0) << init.err;
    // Listening on port 0 lets the kernel pick a free port. The server publishes its real address
    // in server-url, which is polled below.
    const testsupport::Launched serve =
        testsupport::Launch({.argv = {MORLEND_DEVCP_BIN, "serve", cp(), "--listen", "127.0.0.1:0"},
                             .stderr_path = dir_.File("serve.log")});
    ASSERT_TRUE(serve.error.empty()) << serve.error;
    serve_ = serve.pid;
    // Polls for up to 15 s until server-url holds text, with the trailing newline stripped. On a
    // timeout the server's log is printed.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          url_ = std::string(absl::StripTrailingAsciiWhitespace(ReadBytes(cp() + "/server-url")));
          return !url_.empty();
        },
        std::chrono::seconds(15), "morlend-devcp to write server-url",
        [this] { return ReadBytes(dir_.File("serve.log")); }));
    // Enrolment needs the URL found above, so it must come after the wait.
    const auto enroll = Devcp(
        {"enroll", cp(), "--host-id", "host-1", "--out", dir_.File("state"), "--server-url", url_});
    ASSERT_EQ(enroll.status, 0) << enroll.err;
  }

  void TearDown() override {
    // serve_ is set only once the server was launched, so a SetUp that failed earlier kills
    // nothing. waitpid reaps the server before the base fixture's teardown.
    if (serve_ > 0) {
      ::kill(serve_, SIGTERM);
      ::waitpid(serve_, nullptr, 0);
    }
    AgentProcessTest::TearDown();
  }

  std::string cp() const { return dir_.File("devcp"); }

  // Trusts `signer_line` on the host and at the control plane, prepares a
  // packages.applyAll, signs it with `sign_args` (and `env`), queues it and
  // runs the agent until its result arrives. Returns that result.
  nlohmann::json RunSigned(const std::string& signer_line, std::vector<std::string> sign_args,
                           const std::vector<std::string>& env = {}) {
    // The same line goes to the host's and the control plane's trusted signers, so both sides
    // accept exactly this one key.
    WriteBytes(dir_.File("etc-up/morlend/trusted-signers"), signer_line);
    WriteBytes(cp() + "/trusted-signers", signer_line);
    // --unsigned makes devcp print the prepared job without a signature. It is saved as job.json
    // for morlend-sign to sign.
    const auto job = Devcp({"job", cp(), "--host", "host-1", "--intent", "packages.applyAll",
                            "--params", R"({"rebootIfRequired":false})", "--unsigned"});
    EXPECT_EQ(job.status, 0) << job.err;
    WriteBytes(dir_.File("job.json"), job.out);
    // The command word and the fixed options go first, then the caller's key options, and the job
    // file goes last as the single argument ParseWithJob leaves.
    sign_args.insert(sign_args.begin(), {"sign", "--host", "host-1", "--yes"});
    sign_args.push_back(dir_.File("job.json"));
    // env carries SOFTHSM2_CONF when the key is on a token, so morlend-sign finds the same token
    // directory.
    const auto signed_job = Sign(sign_args, env);
    EXPECT_EQ(signed_job.status, 0) << signed_job.err;
    WriteBytes(dir_.File("signed.json"), signed_job.out);
    // queue prints the queued job's id on standard output, and that id names the result file
    // awaited below.
    const auto queued = Devcp({"queue", cp(), "--host", "host-1", dir_.File("signed.json")});
    EXPECT_EQ(queued.status, 0) << queued.err;
    const std::string id(absl::StripTrailingAsciiWhitespace(queued.out));
    // A failed queue has already been recorded by the EXPECT. The null result then makes the
    // test's ASSERT_TRUE(is_object()) stop it.
    if (id.empty()) return nullptr;

    // The agent's shell text creates /run/morlend and starts the helper script on the
    // apply-updates socket with exit=0. The helper logs to helper.log, and its standard output
    // goes to helper.pid, which is read back as a PID.
    start("--no-startup-jitter",
          "mkdir -m 0755 /run/morlend\n/usr/bin/python3 " +
              testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py") +
              " --lifetime 120 --owner $$ --log " + dir_.File("helper.log") +
              " exit=0,output=5@/run/morlend/apply-updates.sock > " + dir_.File("helper.pid") +
              "\n");
    const std::string results = cp() + "/hosts/host-1/results/" + id + ".json";
    // Waits up to 60 s for the job's result file. On a timeout the agent's log is printed.
    const bool arrived = testsupport::WaitFor(
        [&] { return ::access(results.c_str(), F_OK) == 0; }, std::chrono::seconds(60),
        "the job's result at " + results, [this] { return "the agent's log:\n" + AgentLog(); });
    // The agent is stopped and the helper killed whether or not the result arrived, so no process
    // outlives the test.
    stop();
    const std::string pid = ReadBytes(dir_.File("helper.pid"));
    // atoi gives 0 for an empty or non-numeric file, so kill is called only with a positive PID.
    if (std::atoi(pid.c_str()) > 0) ::kill(std::atoi(pid.c_str()), SIGTERM);
    if (!arrived) return nullptr;
    // With a null callback and exceptions off, text that is not JSON parses to a discarded value.
    // is_object() is then false, and the test fails with the agent's log instead of throwing.
    const auto file = nlohmann::json::parse(ReadBytes(results), nullptr, false);
    if (!file.is_object() || !file["results"].is_array() || file["results"].empty()) {
      ADD_FAILURE() << "no result for " << id << "; agent log:\n"
                    << ReadBytes(dir_.File("agent.log"));
      return nullptr;
    }
    // The helper's log naming the job id shows that the job reached the helper and was not just
    // reported.
    EXPECT_THAT(ReadBytes(dir_.File("helper.log")), HasSubstr(id));
    // Returns the last entry of the results array.
    return file["results"].back()["result"];
  }

  pid_t serve_ = -1;
  std::string url_;
};

TEST_F(KeyHolderPath, AJobSignedWithAKeyFileRunsOnTheHost) {
  // With --no-passphrase no terminal is needed. keygen prints the signer line on standard output,
  // and RunSigned trusts that line.
  const auto key =
      Sign({"keygen", "--key-id", "ops-1", "--out", dir_.File("ops.pem"), "--no-passphrase"});
  ASSERT_EQ(key.status, 0) << key.err;
  const nlohmann::json result = RunSigned(key.out, {"--key", dir_.File("ops.pem")});
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["status"], "succeeded") << result.dump();
  EXPECT_EQ(result["exitCode"], 0);
}

TEST_F(KeyHolderPath, AJobSignedOnAPKCS11TokenRunsOnTheHost) {
  if (!haveSoftHSM()) GTEST_SKIP() << "softhsm2 and opensc (pkcs11-tool) are not installed";
  SoftToken token(dir_);
  ASSERT_EQ(token.Make("ops-token", "EC:prime256v1", "ops-hsm"), "");
  // The URI selects the token label and the object label that Make just created.
  const std::string uri = "pkcs11:token=ops-token;object=ops-hsm";
  const std::vector<std::string> key_args = {
      "--key", uri, "--pin-file", token.PinFile(), "--pkcs11-module", kSoftHSM};
  std::vector<std::string> line_args = {"signer-line"};
  line_args.insert(line_args.end(), key_args.begin(), key_args.end());
  const auto line = Sign(line_args, {token.Env()});
  ASSERT_EQ(line.status, 0) << line.err;
  // The EC:prime256v1 key gives the ecdsa-p256 algorithm. The line ends with the object's label,
  // ops-hsm, although no --key-id is given.
  EXPECT_THAT(line.out, ::testing::StartsWith("ecdsa-p256 "));
  EXPECT_THAT(line.out, ::testing::EndsWith(" ops-hsm\n"));
  // p11-kit's proxy, the engine's default module, reaches the same key.
  const auto proxied =
      Sign({"signer-line", "--key", uri, "--pin-file", token.PinFile()}, {token.Env()});
  // Equal lines mean that the module given explicitly and the default module reach the same public
  // key under the same id.
  EXPECT_EQ(proxied.out, line.out) << proxied.err;

  // The same key options and token environment are used for signing, so the job is signed with the
  // key whose line was just trusted.
  const nlohmann::json result = RunSigned(line.out, key_args, {token.Env()});
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["status"], "succeeded") << result.dump();
  // The token's key signed: the job names its object as the signer.
  EXPECT_THAT(ReadBytes(dir_.File("signed.json")),
              HasSubstr(R"("signerKeyId":"ops-hsm","signerAlgorithm":"ecdsa-p256")"));
}

// Each token mistake has its own message, and the tool's line is all that
// is written: the engine's and the module's own lines only with --verbose.
TEST(Token, RefusalsNameTheirCause) {
  if (!haveSoftHSM()) GTEST_SKIP() << "softhsm2 and opensc (pkcs11-tool) are not installed";
  TempDir dir;
  SoftToken token(dir);
  ASSERT_EQ(token.Make("ops-token", "EC:prime256v1", "ops-hsm"), "");
  // A second token makes the "no token" refusal list both labels the module finds.
  ASSERT_EQ(token.Make("spare", "EC:prime256v1", "spare-key"), "");
  WriteBytes(dir.File("bad-pin"), "000000\n");
  ::chmod(dir.File("bad-pin").c_str(), 0600);
  ::chmod(token.PinFile().c_str(), 0600);
  const std::string uri = "pkcs11:token=ops-token;object=ops-hsm";
  // Each case gives the key options and the exact standard error expected, a single line.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--key", "pkcs11:token=ops-token;object=nothing", "--pin-file", token.PinFile()},
       "morlend-sign: the token \"ops-token\" holds no private key labelled \"nothing\"; its "
       "private keys: [ops-hsm]\n"},
      {{"--key", "pkcs11:token=ops-tokn;object=ops-hsm", "--pin-file", token.PinFile()},
       std::string("morlend-sign: no token labelled \"ops-tokn\"; the module ") + kSoftHSM +
           " finds [ops-token spare]\n"},
      {{"--key", uri, "--pin-file", dir.File("bad-pin")},
       "morlend-sign: the token \"ops-token\" refused the PIN; it counts the wrong PINs since the "
       "last right one and may lock after a few\n"},
      {{"--key", "pkcs11:token=ops-token,object=ops-hsm", "--pin-file", token.PinFile()},
       "morlend-sign: pkcs11:token=ops-token,object=ops-hsm is not a well-formed PKCS#11 URI: the "
       "token value \"ops-token,object=ops-hsm\" holds a \"=\": attributes are separated by "
       "\";\", and a \"=\" in a label is written %3D\n"},
      {{"--key", "pkcs11:token=ops-token;label=ops-hsm"},
       "morlend-sign: pkcs11:token=ops-token;label=ops-hsm is not a well-formed PKCS#11 URI: "
       "\"label\" is not a PKCS#11 URI attribute\n"},
      {{"--key", uri},
       "morlend-sign: the token needs its PIN: give --pin-file, or run on a terminal\n"},
      {{"--key", uri, "--pin-file", token.PinFile(), "--pkcs11-module", "/nonexistent/module.so"},
       "morlend-sign: the PKCS#11 module /nonexistent/module.so cannot be loaded: "
       "/nonexistent/module.so: cannot open shared object file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"signer-line"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case that names no module gets the SoftHSM2 module, so only the module case reaches a
    // different one.
    if (std::find(c.args.begin(), c.args.end(), "--pkcs11-module") == c.args.end()) {
      args.insert(args.end(), {"--pkcs11-module", kSoftHSM});
    }
    const auto o = Sign(args, {token.Env()});
    // Each refusal must exit with 1, write nothing to standard output and write exactly its one
    // line to standard error.
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // After the refusals the right PIN still reaches the key, through the
  // check and the engine both.
  const auto good = Sign({"signer-line", "--key", uri, "--pin-file", token.PinFile(),
                          "--pkcs11-module", kSoftHSM, "--verbose"},
                         {token.Env()});
  // Only one wrong PIN was given above, and the good run with --verbose still exits 0 and prints
  // the line.
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.out, ::testing::EndsWith(" ops-hsm\n"));
}

}  // namespace
}  // namespace morlend::sign
