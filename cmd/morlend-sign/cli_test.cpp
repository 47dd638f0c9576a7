// The morlend-sign program as a key holder runs it, and the control plane's
// side of the path (morlend-devcp init --no-offline-key, job --unsigned,
// queue): real binaries, real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "cmd/morlend-sign/tool_test.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Devcp;
using testsupport::FirstLine;
using testsupport::ModeOf;
using testsupport::ReadBytes;
using testsupport::Sign;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The key holder's machine may be air-gapped: the program links OpenSSL's
// libcrypto and no network library.
TEST(Program, LinksNoNetworkCode) {
  const std::string needed = testsupport::Sh(std::string("objdump -p ") + MORLEND_SIGN_BIN +
                                             " | awk '$1 == \"NEEDED\" { print $2 }'");
  EXPECT_THAT(needed, HasSubstr("libcrypto.so.3\n"));
  for (const char* library : {"libcurl", "libssl", "libnghttp", "libsystemd"}) {
    EXPECT_THAT(needed, ::testing::Not(HasSubstr(library))) << needed;
  }
}

TEST(Keygen, WritesAPrivateKeyOnceAndPrintsItsSignerLine) {
  TempDir dir;
  WriteBytes(dir.File("pass"), "correct horse\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string algorithm;
    bool encrypted;
  };
  const Case cases[] = {
      {{"--key-id", "ops-1", "--out", dir.File("ed.pem"), "--no-passphrase"},
       dir.File("ed.pem"),
       "ed25519",
       false},
      {{"--key-id", "ops-2", "--algorithm", "ecdsa-p256", "--out", dir.File("ec.pem"),
        "--no-passphrase"},
       dir.File("ec.pem"),
       "ecdsa-p256",
       false},
      {{"--key-id", "ops-3", "--out", dir.File("locked.pem"), "--passphrase-file",
        dir.File("pass")},
       dir.File("locked.pem"),
       "ed25519",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"keygen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = Sign(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string& out = c.out;
    EXPECT_EQ(ModeOf(out), 0600u) << out;
    const std::string pem = ReadBytes(out);
    EXPECT_EQ(pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos, c.encrypted) << out;
    // The line the host takes, and the key's public half as OpenSSL reads
    // it from the file.
    EXPECT_THAT(o.out, StartsWith(c.algorithm + " ")) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    const std::string spki =
        testsupport::Sh("openssl pkey -pubout -outform DER -passin file:" + dir.File("pass") +
                        " -in " + out + " | base64 -w0");
    EXPECT_EQ(o.out, c.algorithm + " " + spki + " " + c.args[1] + "\n") << out;
    // No temporary file is left beside it.
    EXPECT_EQ(testsupport::Sh("ls -A " + dir.path() + " | grep -c morlend-sign || true"), "0\n");
  }

  // Never over an existing file, nor through a link to one.
  const std::string before = ReadBytes(dir.File("ed.pem"));
  ASSERT_EQ(::symlink(dir.File("ed.pem").c_str(), dir.File("link.pem").c_str()), 0);
  for (const char* name : {"ed.pem", "link.pem"}) {
    const auto again =
        Sign({"keygen", "--key-id", "x", "--out", dir.File(name), "--no-passphrase"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "morlend-sign: " + dir.File(name) + " already exists; refusing to overwrite it\n");
    EXPECT_EQ(again.out, "");
  }
  EXPECT_EQ(ReadBytes(dir.File("ed.pem")), before);

  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refused[] = {
      {{"keygen", "--key-id", "ops", "--algorithm", "rsa", "--out", dir.File("r.pem")},
       1,
       "morlend-sign: unknown algorithm \"rsa\": use ed25519 or ecdsa-p256\n"},
      {{"keygen", "--key-id", "two words", "--out", dir.File("r.pem")},
       1,
       "morlend-sign: the key id \"two words\" must be 1 to 128 printable ASCII characters "
       "without spaces\n"},
      {{"keygen", "--key-id", "ops", "--out", dir.File("r.pem"), "--passphrase-file",
        dir.File("nothing")},
       1,
       "morlend-sign: reading " + dir.File("nothing") + ": open " + dir.File("nothing") +
           ": no such file or directory\n"},
      {{"keygen", "--out", dir.File("r.pem")},
       2,
       "morlend-sign keygen: --key-id and --out are "
       "required\n"},
      // No unencrypted key unless asked for: not for want of a terminal.
      {{"keygen", "--key-id", "ops", "--out", dir.File("r.pem")},
       1,
       "morlend-sign: the new key needs a passphrase: give --passphrase-file, run on a terminal, "
       "or give --no-passphrase for a key file that is not encrypted\n"},
      {{"keygen", "--key-id", "ops", "--out", dir.File("r.pem"), "--no-passphrase",
        "--passphrase-file", dir.File("pass")},
       2,
       "morlend-sign keygen: --no-passphrase and --passphrase-file exclude each other\n"},
  };
  for (const auto& r : refused) {
    const auto o = Sign(r.args);
    EXPECT_EQ(o.status, r.status) << r.args[2];
    EXPECT_THAT(o.err, StartsWith(r.err)) << r.args[2];
  }
  EXPECT_NE(::access(dir.File("r.pem").c_str(), F_OK), 0);
}

// keygen on a terminal: an empty answer makes no key, a passphrase typed
// twice makes an encrypted one.
TEST(Keygen, OnATerminalAnEmptyPassphraseIsRefused) {
  TempDir dir;
  const struct {
    std::string typed;
    int status;
    std::string err;  // the tool's last line
  } cases[] = {
      {"\n", 1,
       "morlend-sign: an empty passphrase protects nothing; no key was made (--no-passphrase "
       "makes a key file that is not encrypted)"},
      {"sesame\nsesame\n", 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = dir.File("k" + std::to_string(++n) + ".pem");
    WriteBytes(dir.File("typed"), c.typed);
    const std::string command = std::string(MORLEND_SIGN_BIN) + " keygen --key-id ops --out " +
                                out + " >" + dir.File("line") + " 2>" + dir.File("err");
    const auto o = testsupport::RunProcess(
        {"sh", "-c",
         "(sleep 1; while read -r l; do printf '%s\\n' \"$l\"; sleep 0.5; done <" +
             dir.File("typed") + ") | setsid script -qec '" + command + "' /dev/null"});
    EXPECT_THAT(o.out, HasSubstr("Passphrase for the new key: ")) << c.typed;
    EXPECT_EQ(o.status, c.status) << c.typed << ReadBytes(dir.File("err"));
    EXPECT_EQ(ReadBytes(dir.File("err")), c.err.empty() ? "" : c.err + "\n") << c.typed;
    if (c.status == 0) {
      EXPECT_THAT(ReadBytes(out), HasSubstr("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    } else {
      EXPECT_NE(::access(out.c_str(), F_OK), 0);
    }
  }
}

// A control plane without an offline key, one host, and a key holder's key
// in its trusted signers.
class SignPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto init = Devcp({"init", dir_.File("cp"), "--no-offline-key"});
    ASSERT_EQ(init.status, 0) << init.err;
    ASSERT_EQ(init.out, "");
    ASSERT_EQ(
        Devcp({"enroll", dir_.File("cp"), "--host-id", "web-1", "--out", dir_.File("st")}).status,
        0);
    const auto key =
        Sign({"keygen", "--key-id", "ops-1", "--out", dir_.File("k.pem"), "--no-passphrase"});
    ASSERT_EQ(key.status, 0) << key.err;
    signer_line_ = key.out;
    WriteBytes(dir_.File("signers"), signer_line_);
    WriteBytes(dir_.File("cp/trusted-signers"),
               ReadBytes(dir_.File("cp/trusted-signers")) + signer_line_);
  }

  // `job --unsigned` for web-1, as a file.
  std::string prepare(const std::string& intent, const std::string& params,
                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"job",      dir_.File("cp"), "--host",    "web-1",
                                     "--intent", intent,          "--unsigned"};
    if (!params.empty()) args.insert(args.end(), {"--params", params});
    args.insert(args.end(), more.begin(), more.end());
    const auto o = Devcp(args);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string path = dir_.File("job-" + std::to_string(++n_) + ".json");
    WriteBytes(path, o.out);
    return path;
  }

  std::string SignedJobText(const std::string& job, const std::string& host = "web-1") {
    const auto o = Sign({"sign", "--key", dir_.File("k.pem"), "--host", host, "--yes", job});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string path = job + ".signed";
    WriteBytes(path, o.out);
    return path;
  }

  TempDir dir_;
  std::string signer_line_;
  int n_ = 0;
};

TEST_F(SignPath, PreparedSignedVerifiedAndQueued) {
  // The control plane keeps no offline key, and a destructive job it
  // would sign itself is refused with the way round it.
  EXPECT_NE(::access(dir_.File("cp/offline.key").c_str(), F_OK), 0);
  const auto direct = Devcp({"job", dir_.File("cp"), "--host", "web-1", "--intent", "host.reboot"});
  EXPECT_EQ(direct.status, 1);
  EXPECT_THAT(direct.err, HasSubstr("keeps no offline key: prepare the job with --unsigned"));

  const std::string job = prepare("service.restart", R"({"unit":"nginx.service"})");
  auto unsigned_job = protocol::DecodeMessageText<protocol::Job>(ReadBytes(job));
  ASSERT_TRUE(unsigned_job.has_value()) << ReadBytes(job);
  EXPECT_EQ(unsigned_job->signature, "");
  EXPECT_EQ(unsigned_job->nonce.size(), 32u);
  EXPECT_EQ(unsigned_job->not_after.instant - unsigned_job->not_before.instant, absl::Minutes(15));
  // Nothing was queued by preparing it.
  EXPECT_EQ(testsupport::Sh("ls " + dir_.File("cp/hosts/web-1/queue") + " | wc -l"), "0\n");

  const auto shown = Sign({"show", "--host", "web-1", job});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("host        web-1\n"
                                   "intent      service.restart: Restart a systemd unit on the "
                                   "policy's restartable list\n"));
  EXPECT_THAT(shown.out, HasSubstr("parameters  unit \"nginx.service\"\n"));
  EXPECT_THAT(shown.out, HasSubstr("lasting     15m0s\n"));
  // Until when a host with the default policy takes it: 15 minutes after
  // its start, however long its window.
  const std::string deadline = absl::FormatTime(
      "%Y-%m-%d %H:%M:%S UTC",
      absl::FromUnixSeconds(absl::ToUnixSeconds(unsigned_job->not_before.instant)) +
          absl::Minutes(15),
      absl::UTCTimeZone());
  EXPECT_THAT(shown.out,
              HasSubstr("taken until " + deadline + " (" + deadline +
                        " local time): a host with the default policy refuses the job once it is "
                        "15m0s past its start (limits.max_job_age_seconds = 900); a host's own "
                        "limit may differ\n"));
  // From standard input too.
  const auto piped = testsupport::RunProcess(
      {"sh", "-c", "setsid -w " + std::string(MORLEND_SIGN_BIN) + " show --host web-1 - < " + job});
  EXPECT_EQ(piped.out, shown.out);

  const auto o = Sign({"sign", "--key", dir_.File("k.pem"), "--host", "web-1", "--yes", job});
  ASSERT_EQ(o.status, 0) << o.err;
  // The description goes to standard error, the job alone to standard output.
  EXPECT_EQ(o.err, shown.out + "signed job " + unsigned_job->id +
                       " (service.restart) for host web-1 with key \"ops-1\" (ed25519); a host "
                       "with the default policy takes it until " +
                       deadline + "\n");
  auto signed_job = protocol::DecodeMessageText<protocol::Job>(o.out);
  ASSERT_TRUE(signed_job.has_value()) << o.out;
  EXPECT_EQ(signed_job->signer_key_id, "ops-1");
  EXPECT_EQ(signed_job->signer_algorithm, "ed25519");
  EXPECT_EQ(signed_job->nonce, unsigned_job->nonce);
  const std::string signed_path = dir_.File("signed.json");
  WriteBytes(signed_path, o.out);

  const auto verified =
      Sign({"verify", "--signers", dir_.File("signers"), "--host", "web-1", signed_path});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "the signature verifies: job " + unsigned_job->id +
                              " for host web-1, signed by \"ops-1\" (ed25519) from " +
                              dir_.File("signers") + "\n");
  const auto elsewhere =
      Sign({"verify", "--signers", dir_.File("signers"), "--host", "web-2", signed_path});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "morlend-sign: no key in " + dir_.File("signers") +
                               " produced this signature: signing: no trusted signer produced "
                               "this signature (1 key(s) from " +
                               dir_.File("signers") +
                               "); the job names signer \"ops-1\", which that file lists, so "
                               "either the job was changed after it was signed or it was signed "
                               "for another host than \"web-2\"\n");

  const auto queued = Devcp({"queue", dir_.File("cp"), "--host", "web-1", signed_path});
  ASSERT_EQ(queued.status, 0) << queued.err;
  EXPECT_EQ(queued.out, unsigned_job->id + "\n");
  const std::string queue_dir = dir_.File("cp/hosts/web-1/queue");
  const std::string in_queue = testsupport::Sh("cat " + queue_dir + "/*.json");
  EXPECT_EQ(in_queue, o.out);
}

TEST_F(SignPath, QueueRefusesWhatTheHostWouldRefuse) {
  const std::string first = SignedJobText(prepare("host.reboot", ""));
  ASSERT_EQ(Devcp({"queue", dir_.File("cp"), "--host", "web-1", first}).status, 0);
  const std::string text = ReadBytes(first);
  auto job = *protocol::DecodeMessageText<protocol::Job>(text);

  // The same nonce under a new id, properly signed.
  protocol::Job again =
      *protocol::DecodeMessageText<protocol::Job>(ReadBytes(prepare("host.reboot", "")));
  again.nonce = job.nonce;
  const std::string reused = dir_.File("reused.json");
  WriteBytes(reused, *json::EncodeCompact(again));
  const std::string reused_signed = SignedJobText(reused);

  WriteBytes(dir_.File("tampered.json"),
             absl::StrReplaceAll(text, {{R"("host.reboot")", R"("service.stop")"}}));
  WriteBytes(dir_.File("read.json"), ReadBytes(prepare("facts.collect", "")));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--host", "web-9", first}, "morlend-devcp: unknown host \"web-9\""},
      {{"--host", "web-1", first},
       "morlend-devcp: the nonce \"" + job.nonce + "\" was already used for host web-1"},
      {{"--host", "web-1", reused_signed},
       "morlend-devcp: the nonce \"" + job.nonce + "\" was already used for host web-1"},
      {{"--host", "web-1", dir_.File("tampered.json")},
       "morlend-devcp: service.stop: intent: service.stop: unit is required"},
      {{"--host", "web-1", SignedJobText(prepare("host.reboot", ""), "web-2")},
       "morlend-devcp: " + dir_.File("cp/trusted-signers") + ": no key in " +
           dir_.File("cp/trusted-signers") + " produced this signature: "},
      {{"--host", "web-1", dir_.File("nothing.json")},
       "morlend-devcp: open " + dir_.File("nothing.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"queue", dir_.File("cp")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = Devcp(args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
  // A read job needs no signature and is queued as it is.
  EXPECT_EQ(Devcp({"queue", dir_.File("cp"), "--host", "web-1", dir_.File("read.json")}).status, 0);
  EXPECT_EQ(testsupport::Sh("ls " + dir_.File("cp/hosts/web-1/queue") + " | wc -l"), "2\n");
}

TEST_F(SignPath, SignRefusesWithTheReasonAndWritesNoJob) {
  const auto far =
      absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now() - absl::Hours(3), absl::UTCTimeZone());
  const std::string no_nonce = dir_.File("no-nonce.json");
  auto job = *protocol::DecodeMessageText<protocol::Job>(ReadBytes(prepare("host.reboot", "")));
  job.nonce.clear();
  WriteBytes(no_nonce, *json::EncodeCompact(job));
  WriteBytes(dir_.File("garbage.json"), "{\"id\":");
  // A job that says it was prepared for another host.
  const std::string for_web2 = dir_.File("for-web2.json");
  job = *protocol::DecodeMessageText<protocol::Job>(ReadBytes(prepare("host.reboot", "")));
  json::Value named = *json::Encode(job);
  named.Set("hostId", json::Value("web-2"));
  WriteBytes(for_web2, json::WriteCompact(named));

  const struct {
    std::string job;
    std::vector<std::string> more;
    std::string err;
  } cases[] = {
      {prepare("services.list", ""),
       {},
       "services.list is a read intent: hosts run it without looking at a signature"},
      {prepare("packages.applySecurity", ""),
       {},
       "packages.applySecurity is a routine intent: hosts take it only with the control plane's "
       "online key, never with a key of their trusted signers, so a signature made here would "
       "be refused"},
      {for_web2,
       {},
       "the job was prepared for host \"web-2\", not \"web-1\"; sign it for web-2, or have the "
       "control plane prepare a job for web-1"},

      {prepare("host.reboot", "", {"--not-before", far}),
       {},
       "the job's validity window has closed (at "},
      {prepare("host.reboot", "", {"--valid-for", "25h"}),
       {},
       "the job's validity window lasts 25h0m0s, longer than the 24h0m0s allowed "
       "(--max-validity)"},
      {prepare("host.reboot", "", {"--valid-for", "3h"}),
       {"--max-validity", "2h"},
       "the job's validity window lasts 3h0m0s, longer than the 2h0m0s allowed"},
      {no_nonce, {}, "the job carries no nonce"},
      {dir_.File("garbage.json"), {}, "the job is not a Job object: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sign",   "--key", dir_.File("k.pem"),
                                     "--host", "web-1", "--yes"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.insert(args.end(), {"--out", dir_.File("out.json"), c.job});
    const auto o = Sign(args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.out, "") << c.err;
    // The file the signed job would have gone to is never made.
    EXPECT_NE(::access(dir_.File("out.json").c_str(), F_OK), 0) << c.err;
    const size_t at = o.err.rfind("morlend-sign: ");
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_THAT(o.err.substr(at), StartsWith("morlend-sign: " + c.err));
  }
  const auto bad_start = Sign({"sign", "--key", dir_.File("k.pem"), "--host", "web-1", "--yes",
                               "--not-before", "tomorrow", prepare("host.reboot", "")});
  EXPECT_EQ(bad_start.status, 2);
  EXPECT_EQ(FirstLine(bad_start.err),
            "morlend-sign sign: --not-before \"tomorrow\" is neither \"now\" nor an RFC 3339 time");
  // The same job with a longer limit is signed.
  const std::string long_job = prepare("host.reboot", "", {"--valid-for", "25h"});
  EXPECT_EQ(Sign({"sign", "--key", dir_.File("k.pem"), "--host", "web-1", "--yes", "--max-validity",
                  "26h", long_job})
                .status,
            0);
}

TEST_F(SignPath, AnEncryptedKeyNeedsItsPassphrase) {
  WriteBytes(dir_.File("pass"), "sesame\n");
  WriteBytes(dir_.File("wrong"), "sesame2\n");
  ::chmod(dir_.File("pass").c_str(), 0600);
  ::chmod(dir_.File("wrong").c_str(), 0600);
  ASSERT_EQ(Sign({"keygen", "--key-id", "ops-2", "--out", dir_.File("locked.pem"),
                  "--passphrase-file", dir_.File("pass")})
                .status,
            0);
  const std::string job = prepare("host.reboot", "");
  auto sign = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"sign",   "--key", dir_.File("locked.pem"),
                                     "--host", "web-1", "--yes"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(job);
    return Sign(args);
  };
  const auto none = sign({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(FirstLine(none.err.substr(none.err.rfind("morlend-sign"))),
            "morlend-sign: " + dir_.File("locked.pem") +
                ": the key is encrypted and no passphrase was given");
  const auto wrong = sign({"--passphrase-file", dir_.File("wrong")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("wrong passphrase or damaged key"));
  const auto right = sign({"--passphrase-file", dir_.File("pass")});
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_THAT(right.out, HasSubstr(R"("signerKeyId":"ops-2")"));
  // --key-id names the signer when the key's own label should not be used.
  const auto renamed = sign({"--passphrase-file", dir_.File("pass"), "--key-id", "ops-9"});
  EXPECT_THAT(renamed.out, HasSubstr(R"("signerKeyId":"ops-9")"));
}

// A job prepared a while before it is signed: a host with the default
// policy refuses it 15 minutes after its start, which sign says, and
// --not-before now starts the window at the moment of signing.
TEST_F(SignPath, NotBeforeNowStartsTheWindowWhenTheJobIsSigned) {
  const absl::Time prepared =
      absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())) - absl::Minutes(20);
  const std::string start = absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", prepared, absl::UTCTimeZone());
  const std::string job = prepare("host.reboot", "", {"--not-before", start, "--valid-for", "2h"});
  const std::vector<std::string> sign = {"sign",   "--key", dir_.File("k.pem"),
                                         "--host", "web-1", "--yes"};

  std::vector<std::string> args = sign;
  args.push_back(job);
  const auto late = Sign(args);
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_THAT(late.err,
              HasSubstr("\nmorlend-sign: warning: a host with the default policy stopped taking "
                        "this job at " +
                        absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", prepared + absl::Minutes(15),
                                         absl::UTCTimeZone()) +
                        "; sign it with --not-before now, unless the host's owner has raised "
                        "limits.max_job_age_seconds\n"));

  args = sign;
  args.insert(args.end(), {"--not-before", "now", "--out", dir_.File("now.json"), job});
  const absl::Time before = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  const auto now = Sign(args);
  const absl::Time after = absl::Now();
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "");
  EXPECT_THAT(now.err, ::testing::Not(HasSubstr("warning")));
  auto moved = protocol::DecodeMessageText<protocol::Job>(ReadBytes(dir_.File("now.json")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_GE(moved->not_before.instant, before);
  EXPECT_LE(moved->not_before.instant, after);
  EXPECT_EQ(moved->not_after.instant - moved->not_before.instant, absl::Hours(2));
  EXPECT_THAT(now.err,
              ::testing::EndsWith("; a host with the default policy takes it until " +
                                  absl::FormatTime("%Y-%m-%d %H:%M:%S UTC",
                                                   moved->not_before.instant + absl::Minutes(15),
                                                   absl::UTCTimeZone()) +
                                  "; written to " + dir_.File("now.json") + "\n"));
  // The signature covers the new window: the host's check and the queue
  // take it.
  EXPECT_EQ(
      Sign({"verify", "--signers", dir_.File("signers"), "--host", "web-1", dir_.File("now.json")})
          .status,
      0);
  EXPECT_EQ(Devcp({"queue", dir_.File("cp"), "--host", "web-1", dir_.File("now.json")}).status, 0);
}

// verify names the file it read, the signer the job claims, and, with the
// host the job was prepared for, which of the causes it is.
TEST_F(SignPath, VerifyRefusalsNameTheirCause) {
  // A prepared job that names its host, as the control plane writes it.
  auto job = *protocol::DecodeMessageText<protocol::Job>(ReadBytes(prepare("host.reboot", "")));
  json::Value named = *json::Encode(job);
  named.Set("hostId", json::Value("web-1"));
  WriteBytes(dir_.File("named.json"), json::WriteCompact(named));
  const std::string signed_path = SignedJobText(dir_.File("named.json"));
  EXPECT_THAT(ReadBytes(signed_path), HasSubstr(R"("hostId":"web-1")"));
  WriteBytes(dir_.File("edited.json"),
             absl::StrReplaceAll(ReadBytes(signed_path), {{job.nonce, "0" + job.nonce}}));
  ASSERT_EQ(
      Sign({"keygen", "--key-id", "ops-9", "--out", dir_.File("other.pem"), "--no-passphrase"})
          .status,
      0);
  const auto other = Sign({"sign", "--key", dir_.File("other.pem"), "--host", "web-1", "--yes",
                           "--out", dir_.File("other.json"), dir_.File("named.json")});
  ASSERT_EQ(other.status, 0) << other.err;

  const std::string signers = dir_.File("signers");
  const std::string head = "morlend-sign: no key in " + signers +
                           " produced this signature: signing: no trusted signer produced this "
                           "signature (1 key(s) from " +
                           signers + "); ";
  const struct {
    std::string signers;
    std::string host;
    std::string job;
    std::string err;
  } cases[] = {
      {dir_.File("missing"), "web-1", signed_path,
       "morlend-sign: the trusted-signers file " + dir_.File("missing") + " does not exist\n"},
      {signers, "web-2", signed_path,
       head + "the job names signer \"ops-1\", which that file lists, and it was signed for host "
              "\"web-1\", not \"web-2\"\n"},
      {signers, "web-1", dir_.File("edited.json"),
       head + "the job names signer \"ops-1\", which that file lists, so the job was changed "
              "after it was signed\n"},
      {signers, "web-1", dir_.File("other.json"),
       head + "the job names signer \"ops-9\", which that file does not list\n"},
  };
  for (const auto& c : cases) {
    const auto o = Sign({"verify", "--signers", c.signers, "--host", c.host, c.job});
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Secrets in files others can read are used, with a warning that says how
// to fix it.
TEST_F(SignPath, KeyAndPassphraseFilesOthersCanReadAreWarnedAbout) {
  const std::string job = prepare("host.reboot", "");
  const std::string key = dir_.File("k.pem");
  const std::string warning = "morlend-sign: warning: " + key +
                              " can be read by other users (mode 0640); chmod 600 " + key + "\n";
  EXPECT_THAT(Sign({"sign", "--key", key, "--host", "web-1", "--yes", job}).err,
              ::testing::Not(HasSubstr("warning")));
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  const auto o = Sign({"sign", "--key", key, "--host", "web-1", "--yes", job});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(warning));

  WriteBytes(dir_.File("pass"), "sesame\n");
  ASSERT_EQ(::chmod(dir_.File("pass").c_str(), 0604), 0);
  const auto made = Sign({"keygen", "--key-id", "ops-3", "--out", dir_.File("l.pem"),
                          "--passphrase-file", dir_.File("pass")});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "morlend-sign: warning: " + dir_.File("pass") +
                          " can be read by other users (mode 0604); chmod 600 " +
                          dir_.File("pass") + "\n");
}

// On a terminal sign asks before it signs, and asks there for the
// passphrase of an encrypted key. script(1) gives the tool a terminal of
// its own and types the answers.
TEST_F(SignPath, OnATerminalOnlyAYesSigns) {
  WriteBytes(dir_.File("pass"), "sesame\n");
  ASSERT_EQ(Sign({"keygen", "--key-id", "ops-2", "--out", dir_.File("locked.pem"),
                  "--passphrase-file", dir_.File("pass")})
                .status,
            0);
  const std::string job = prepare("host.reboot", "");
  const struct {
    std::string key;
    std::string typed;
    bool signs;
  } cases[] = {
      {dir_.File("k.pem"), "y\n", true},
      {dir_.File("k.pem"), "yes\n", true},
      {dir_.File("k.pem"), "n\n", false},
      {dir_.File("k.pem"), "\n", false},
      {dir_.File("locked.pem"), "y\nsesame\n", true},
  };
  for (const auto& c : cases) {
    WriteBytes(dir_.File("typed"), c.typed);
    const std::string command = std::string(MORLEND_SIGN_BIN) + " sign --key " + c.key +
                                " --host web-1 " + job + " >" + dir_.File("out") + " 2>" +
                                dir_.File("err");
    // The answers arrive once the question is asked.
    const auto o = testsupport::RunProcess(
        {"sh", "-c",
         "(sleep 1; while read -r l; do printf '%s\\n' \"$l\"; sleep 0.5; done <" +
             dir_.File("typed") + ") | setsid script -qec '" + command + "' /dev/null"});
    const std::string err = ReadBytes(dir_.File("err"));
    EXPECT_THAT(o.out, HasSubstr("Sign this job for host web-1? [y/N] ")) << c.typed;
    if (c.signs) {
      EXPECT_EQ(o.status, 0) << c.typed << err;
      EXPECT_THAT(ReadBytes(dir_.File("out")), HasSubstr("\"signature\":")) << c.typed;
    } else {
      EXPECT_EQ(o.status, 1) << c.typed;
      EXPECT_EQ(ReadBytes(dir_.File("out")), "") << c.typed;
      EXPECT_THAT(err, HasSubstr("morlend-sign: not signed: the job was not confirmed\n"));
    }
  }
}

}  // namespace
}  // namespace morlend::sign
