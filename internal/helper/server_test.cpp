// The server side of the helper protocol against real Unix sockets: the
// agent's own client, raw peers that send too much, too slowly or never
// finish, and peers running as other users.
#include "internal/helper/server.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/privsep/privsep.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::PackageTools;
using testsupport::RequestFor;
using testsupport::ServerFixture;

// The probe exactly as the agent's doctor sends it.
std::string probeText() {
  privsep::Request probe;
  probe.intent = std::string(privsep::kProbeIntent);
  probe.params = "{}";
  auto text = privsep::EncodeRequest(probe);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// Writes `text`, half-closes and reads the reply to its end.
std::string exchangeRaw(int fd, std::string_view text) {
  EXPECT_TRUE(testsupport::WriteAll(fd, text));
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

privsep::Response decodeReply(const std::string& text) {
  auto resp = privsep::DecodeResponse(text);
  EXPECT_TRUE(resp.has_value()) << text;
  if (resp) return *resp;
  privsep::Response bad;
  bad.exit_code = -99;
  return bad;
}

TEST(ServerTest, ProbeIsUnsupportedOnEverySocket) {
  for (Service s : {Service::kApplyUpdates, Service::kRestartUnit, Service::kRebootHost}) {
    ServerFixture f;
    f.config().service = s;
    base::Result<privsep::Response> resp = base::Fail("not run");
    f.ServePair([&](int fd) {
      privsep::Client client([fd](const base::Context&, const std::string&) {
        return base::Result<base::UniqueFd>(base::UniqueFd(::dup(fd)));
      });
      resp = client.Probe(base::Context(), "pair");
    });
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kUnsupported) << ToString(s);
    EXPECT_THAT(resp->error, HasSubstr("\"morlend.unroutable.probe\"")) << ToString(s);
  }
}

// Each socket serves its own intents only, whatever the parameters.
TEST(ServerTest, IntentOfAnotherSocketIsUnsupportedAndNothingRuns) {
  struct Case {
    Service service;
    std::string intent;
    std::string params;
  };
  const std::vector<Case> cases = {
      {Service::kApplyUpdates, "service.restart", R"({"unit":"app.service"})"},
      {Service::kApplyUpdates, "host.reboot", "{}"},
      {Service::kRestartUnit, "packages.applySecurity", "{}"},
      {Service::kRebootHost, "packages.applyAll", "{}"},
      {Service::kApplyUpdates, "facts.collect", "{}"},
      {Service::kApplyUpdates, "Packages.ApplySecurity", "{}"},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    f.config().service = c.service;
    auto resp = f.Invoke(RequestFor(c.intent, c.params));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kUnsupported) << c.intent;
    EXPECT_THAT(resp->error, HasSubstr(std::string(ToString(c.service)))) << c.intent;
    EXPECT_THAT(f.tools().record(), IsEmpty()) << c.intent;
  }
}

// A request the agent's catalogue would refuse is refused here too, and so
// is a request record with anything but its four members.
TEST(ServerTest, StrictDecodingRefusesAndNothingRuns) {
  struct Case {
    std::string raw;
    std::string error;
  };
  const std::string issued = base::Timestamp::UTC(absl::Now()).RFC3339();
  const std::vector<Case> cases = {
      {R"({"jobId":"j","intent":"packages.applySecurity","params":{"rebootIfRequired":true},"issuedAt":")" +
           issued + "\"}",
       "helper: intent: packages.applySecurity: unknown parameter field: "},
      {R"({"jobId":"j","intent":"packages.applyAll","params":{"reboot":true},"issuedAt":")" +
           issued + "\"}",
       "helper: intent: packages.applyAll: unknown parameter field: "},
      {R"({"jobId":"j","intent":"packages.applyAll","params":{},"issuedAt":")" + issued +
           R"(","extra":1})",
       "helper: privsep: the request could not be decoded: "},
      {R"({"jobId":"j","intent":"packages.applyAll","params":{}})",
       "helper: privsep: the request could not be decoded: it carries no \"issuedAt\""},
      {R"({"jobId":"j","params":{},"issuedAt":")" + issued + "\"}",
       "helper: privsep: the request could not be decoded: it carries no \"intent\""},
      {R"({"jobId":"j","intent":"packages.applyAll","params":{},"issuedAt":")" + issued +
           R"("} {})",
       "helper: privsep: the request could not be decoded: "},
      // A member given twice: the probe that turns into an apply, a unit
      // checked as one name and restarted as another.
      {R"({"jobId":"j","intent":"morlend.unroutable.probe","intent":"packages.applySecurity","params":{},"issuedAt":")" +
           issued + "\"}",
       "helper: privsep: the request could not be decoded: member \"intent\" is given twice"},
      {R"({"jobId":"j","intent":"service.restart","params":{"unit":"nginx.service","unit":"dbus.service"},"issuedAt":")" +
           issued + "\"}",
       "helper: privsep: the request could not be decoded: member \"params.unit\" is given "
       "twice"},
      {"", "helper: privsep: the request could not be decoded: "},
      {"[]", "helper: privsep: the request could not be decoded: expected object, found array"},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    std::string reply;
    f.ServePair([&](int fd) { reply = exchangeRaw(fd, c.raw); });
    const privsep::Response resp = decodeReply(reply);
    EXPECT_EQ(resp.exit_code, privsep::ExitCode::kFailed) << c.raw;
    EXPECT_THAT(resp.error, StartsWith(c.error)) << c.raw;
    EXPECT_THAT(f.tools().record(), IsEmpty()) << c.raw;
  }
}

TEST(ServerTest, PolicyRefusalsCarryTheDecisionsReason) {
  struct Case {
    Service service;
    std::string policy;  // empty: no policy file
    bool paused;
    privsep::Request req;
    std::string reason;
  };
  // The server's clock is fixed, so the age it prints does not depend on
  // how long the cases before took.
  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  const absl::Time old = now - absl::Hours(2);
  const std::vector<Case> cases = {
      {Service::kRestartUnit, "", false, RequestFor("service.restart", R"({"unit":"app.service"})"),
       R"("app.service" is not matched by services.restartable [])"},
      {Service::kApplyUpdates, "", false, RequestFor("packages.applyAll", "{}"),
       R"(packages.applyAll needs updates.allow >= "all", this host allows "security")"},
      {Service::kApplyUpdates, "[updates]\nallow = \"all\"\n", false,
       RequestFor("packages.applySecurity", "{}", old),
       "job is 2h0m0s old, limits.max_job_age_seconds is 900"},
      {Service::kApplyUpdates, "[updates]\nallow = \"all\"\n", true,
       RequestFor("packages.applySecurity", "{}"), "the host is paused"},
      {Service::kRebootHost, "", false, RequestFor("host.reboot", R"({"delaySeconds":60})"),
       R"(updates.reboot is "never")"},
      // A policy file that does not load is the closed policy.
      {Service::kApplyUpdates, "[updates]\nallow = \"Security\"\n", false,
       RequestFor("packages.applySecurity", "{}"),
       R"(packages.applySecurity needs updates.allow >= "security", this host allows "none")"},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.config().service = c.service;
    f.config().now = [now] { return now; };
    if (!c.policy.empty()) f.WritePolicy(c.policy);
    if (c.paused) f.dir().Write("paused", "");
    auto resp = f.Invoke(c.req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kRefusedByPolicy) << c.reason;
    EXPECT_THAT(resp->error, StartsWith(c.reason));
    EXPECT_THAT(f.tools().record(), IsEmpty()) << c.reason;
  }
}

// Under a policy that allows nothing, every privileged intent sent to every
// socket: refused by policy (3) where the agent routes it, unsupported (4)
// everywhere else, and nothing runs either way.
TEST(ServerTest, EverySocketAgainstEveryPrivilegedIntent) {
  const std::vector<std::pair<std::string, std::string>> intents = {
      {"packages.applySecurity", "{}"},
      {"packages.applyAll", "{}"},
      {"service.start", R"({"unit":"app.service"})"},
      {"service.stop", R"({"unit":"app.service"})"},
      {"service.restart", R"({"unit":"app.service"})"},
      {"host.reboot", R"({"delaySeconds":60})"},
  };
  const std::vector<std::pair<Service, std::string_view>> sockets = {
      {Service::kApplyUpdates, privsep::kApplyUpdatesSocket},
      {Service::kRestartUnit, privsep::kRestartUnitSocket},
      {Service::kRebootHost, privsep::kRebootHostSocket},
  };
  for (const auto& [service, socket] : sockets) {
    for (const auto& [intent, params] : intents) {
      SCOPED_TRACE(std::string(ToString(service)) + " " + intent);
      ServerFixture f;
      f.WritePolicy("[updates]\nallow = \"none\"\nreboot = \"never\"\n");
      f.config().service = service;
      auto resp = f.Invoke(RequestFor(intent, params));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->exit_code, privsep::Endpoint(intent) == socket
                                     ? privsep::ExitCode::kRefusedByPolicy
                                     : privsep::ExitCode::kUnsupported)
          << resp->error;
      EXPECT_THAT(f.tools().record(), IsEmpty());
    }
  }
}

// A refusal by the closed policy says why that policy is in force: the
// file and its load error, in the reply and the audit line. Refusals by a
// policy that loaded, or by the built-in default, say nothing of the kind.
TEST(ServerTest, ClosedPolicyRefusalNamesTheFileAndWhy) {
  struct Case {
    std::string name;
    std::function<void(ServerFixture&)> setup;
    std::string error;  // with PATH for the policy file's path
  };
  constexpr char kNeeds[] =
      R"(packages.applySecurity needs updates.allow >= "security", this host allows "none")";
  const std::vector<Case> cases = {
      {"invalid", [](ServerFixture& f) { f.WritePolicy("[updates]\nallow = \"Security\"\n"); },
       std::string(kNeeds) +
           "; the policy file PATH is unusable, so the closed policy applies: policy: parsing "
           "PATH: updates.allow: \"Security\" is not one of none, security, all"},
      {"dangling link",
       [](ServerFixture& f) {
         ASSERT_EQ(symlink(f.dir().File("gone.toml").c_str(), f.config().policy_path.c_str()), 0);
       },
       std::string(kNeeds) +
           "; the policy file PATH is unusable, so the closed policy applies: policy: reading "
           "PATH: open PATH: no such file or directory (a symbolic link to GONE)"},
      {"loaded", [](ServerFixture& f) { f.WritePolicy("[updates]\nallow = \"none\"\n"); }, kNeeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    c.setup(f);
    auto resp = f.Invoke(RequestFor("packages.applySecurity", "{}"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    std::string want = absl::StrReplaceAll(
        c.error, {{"PATH", f.config().policy_path}, {"GONE", f.dir().File("gone.toml")}});
    EXPECT_EQ(resp->exit_code, privsep::ExitCode::kRefusedByPolicy);
    EXPECT_EQ(resp->error, want);
    auto line = json::Parse(f.audit());
    ASSERT_TRUE(line.has_value()) << f.audit();
    EXPECT_EQ(line->Find("error")->text(), want);
    EXPECT_THAT(f.tools().record(), IsEmpty());
  }
  // No policy file: the default refuses what it does not allow, and that
  // is no fault of a file.
  ServerFixture f;
  auto resp = f.Invoke(RequestFor("packages.applyAll", "{}"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->error,
            R"(packages.applyAll needs updates.allow >= "all", this host allows "security")");
}

// Whatever a peer sends, its request is one journal record: every field
// that echoes it is shortened, measured as the line writes it (escapes
// included), and what is kept is the start of what came.
TEST(ServerTest, AuditLineStaysOneRecordWhateverTheRequest) {
  const std::string issued = base::Timestamp::UTC(absl::Now()).RFC3339();
  std::string controls;
  for (int i = 0; i < 10000; ++i) controls += "\\u0001";
  std::string quotes;
  for (int i = 0; i < 20000; ++i) quotes += "\\\"";
  struct Case {
    std::string name;
    std::string raw;
    std::vector<std::string> clipped;  // audit fields that must be shortened
  };
  const std::vector<Case> cases = {
      {"long intent",
       R"({"jobId":"j","intent":")" + std::string(60000, 'x') + R"(","issuedAt":")" + issued +
           "\"}",
       {"intent", "error"}},
      {"control characters in the job id",
       R"({"jobId":")" + controls + R"(","intent":"packages.applyAll","issuedAt":")" + issued +
           "\"}",
       {"job_id"}},
      {"quotes in the parameters",
       R"({"jobId":"j","intent":"packages.applyAll","params":{"x":")" + quotes +
           R"("},"issuedAt":")" + issued + "\"}",
       {"params"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.raw.size(), privsep::kMaxRequestBytes);
    auto sent = json::Parse(c.raw);
    ASSERT_TRUE(sent.has_value());
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    std::string reply;
    f.ServePair([&](int fd) { reply = exchangeRaw(fd, c.raw); });
    const privsep::Response resp = decodeReply(reply);
    const std::string audit = f.audit();
    EXPECT_EQ(audit.find('\n'), audit.size() - 1) << "one line";
    EXPECT_LE(audit.size(), size_t{16384});
    auto line = json::Parse(audit);
    ASSERT_TRUE(line.has_value()) << audit.substr(0, 200);
    for (const std::string& field : c.clipped) {
      const std::string kept = line->Find(field)->text();
      ASSERT_TRUE(kept.ends_with("…")) << field;
      const std::string whole = field == "error"    ? resp.error
                                : field == "params" ? json::WriteCompact(*sent->Find("params"))
                                : field == "job_id" ? sent->Find("jobId")->text()
                                                    : sent->Find("intent")->text();
      const std::string start = kept.substr(0, kept.size() - std::string("…").size());
      EXPECT_FALSE(start.empty()) << field;
      EXPECT_TRUE(whole.starts_with(start)) << field;
    }
  }
}

TEST(ServerTest, RequestAtTheLimitIsReadAndOneByteMoreIsRefusedWithNothingDone) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n");
  auto base_text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
  ASSERT_TRUE(base_text.has_value());
  // White space after the object keeps it valid JSON of any length.
  std::string at_limit =
      *base_text + std::string(privsep::kMaxRequestBytes - base_text->size(), ' ');
  ASSERT_EQ(at_limit.size(), 65536u);

  std::string over = at_limit + " ";
  std::string reply;
  f.ServePair([&](int fd) { reply = exchangeRaw(fd, over); });
  privsep::Response resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(resp.error, "helper: the request exceeds 65536 bytes");
  EXPECT_THAT(f.tools().record(), IsEmpty());

  f.ServePair([&](int fd) { reply = exchangeRaw(fd, at_limit); });
  resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, privsep::ExitCode::kSucceeded) << resp.error;
  EXPECT_THAT(f.tools().record(), HasSubstr("dpkg --force-confdef --force-confold --configure -a"));
}

TEST(ServerTest, NothingIsSentBeforeTheHalfClose) {
  ServerFixture f;
  const std::string text = probeText();
  std::string reply;
  bool early = true;
  f.ServePair([&](int fd) {
    ASSERT_TRUE(testsupport::WriteAll(fd, text));
    pollfd p{fd, POLLIN, 0};
    early = poll(&p, 1, 700) != 0;  // the whole request is there, the end is not
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(early);
  EXPECT_EQ(decodeReply(reply).exit_code, privsep::ExitCode::kUnsupported);
}

TEST(ServerTest, SlowPeerWithinTheBoundIsServed) {
  ServerFixture f;
  f.config().request_timeout = absl::Seconds(3);
  const std::string text = probeText();
  std::string reply;
  const Served served = f.ServePair([&](int fd) {
    const size_t piece = text.size() / 5 + 1;
    for (size_t off = 0; off < text.size(); off += piece) {
      ASSERT_TRUE(testsupport::WriteAll(fd, std::string_view(text).substr(off, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    reply = exchangeRaw(fd, "");
  });
  EXPECT_TRUE(served.replied);
  EXPECT_EQ(decodeReply(reply).exit_code, privsep::ExitCode::kUnsupported);
}

TEST(ServerTest, PeerThatNeverFinishesIsEndedByTheBound) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n");
  f.config().request_timeout = absl::Seconds(1);
  auto text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
  ASSERT_TRUE(text.has_value());
  std::string reply;
  f.ServePair([&](int fd) {
    // The whole request, but never its end.
    ASSERT_TRUE(testsupport::WriteAll(fd, *text));
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  });
  const privsep::Response resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(resp.error, "helper: the request was not complete within 1s");
  EXPECT_THAT(f.tools().record(), IsEmpty());
}

// A stop of the service while apt-get runs (the SIGTERM of a shutdown ends
// the context) must not kill the tool half-way: the step finishes and the
// reply tells how it went.
TEST(ServerTest, StopDuringAnUpgradeLetsTheRunFinishAndAnswers) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n");
  const PackageTools& t = f.tools();
  // The full upgrade announces its start, waits for the stop to have been
  // sent, and only then finishes.
  t.HoldStep("dist-upgrade", absl::Milliseconds(500));
  const auto stopped = f.StopDuringStep(RequestFor("packages.applyAll", "{}"), t.Marker("started"),
                                        t.Marker("release"));
  ASSERT_TRUE(stopped.started);
  const std::string& reply = stopped.reply;
  const privsep::Response resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, privsep::ExitCode::kSucceeded) << resp.error;
  EXPECT_TRUE(std::filesystem::exists(t.Marker("finished")));
  EXPECT_THAT(f.tools().record(), HasSubstr(" dist-upgrade\n"));
}

// Serves one connection on a real listening socket in `f`'s directory to a
// child process that runs `client` (given the connected socket, and a pipe
// for what it reports) as `uid` and `gid`. Needs root.
struct ServedToUser {
  Served served;
  testsupport::ChildOutput child;
};
ServedToUser serveToUser(ServerFixture& f, uid_t uid, gid_t gid,
                         const std::function<int(int fd, int out)>& client) {
  ServedToUser out;
  chmod(f.dir().path().c_str(), 0755);
  const std::string path = f.dir().File("helper.sock");
  base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(listen(listener.get(), 1), 0);
  std::thread server([&] {
    base::UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    out.served = Serve(base::Context(), conn.get(), f.config());
  });
  out.child = testsupport::RunInChild([&](int report) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 11;
    return client(fd, report);
  });
  server.join();
  return out;
}

// An admitted peer's exchange: the whole request, the half-close, the
// reply to its end (copied to `out`).
int sendAndRead(int fd, int out, std::string_view text) {
  if (!testsupport::WriteAll(fd, text)) return 12;
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    if (!testsupport::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return 13;
  }
  return 0;
}

// A refused peer's exchange: it waits for the reply before it sends
// anything, which comes at once, since the helper does not wait for a
// request it will not serve; then the helper has closed the connection and
// a write fails.
int awaitReplyFirst(int fd, int out) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return 20;  // the reply never came before the request
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    if (!testsupport::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return 13;
  }
  if (send(fd, "{}", 2, MSG_NOSIGNAL) >= 0 || errno != EPIPE) return 21;  // still open
  return 0;
}

// A peer connecting as another user: the kernel's record of who connected
// decides, not anything in the request, and of that record the uid alone.
TEST(ServerTest, PeerCheckAdmitsRootAndTheAgentAccountsUidOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  struct Case {
    uid_t uid;
    gid_t gid;
    bool admitted;
  };
  // "daemon" (uid 1, gid 1) stands for the agent's account here.
  const std::vector<Case> cases = {
      {65534, 65534, false},
      {1, 1, true},
      {1, 65534, true},   // the account's uid in another group
      {65534, 1, false},  // a group id equal to the account's uid is no uid
  };
  auto text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
  ASSERT_TRUE(text.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "uid " << c.uid << " gid " << c.gid);
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    f.config().request_timeout = absl::Minutes(10);  // a refused peer never meets it
    const ServedToUser run = serveToUser(f, c.uid, c.gid, [&](int fd, int out) {
      return c.admitted ? sendAndRead(fd, out, *text) : awaitReplyFirst(fd, out);
    });
    ASSERT_EQ(run.child.status, 0);
    ASSERT_TRUE(run.served.peer_uid.has_value());
    EXPECT_EQ(*run.served.peer_uid, c.uid);
    const privsep::Response resp = decodeReply(run.child.text);
    if (c.admitted) {
      EXPECT_EQ(resp.exit_code, privsep::ExitCode::kSucceeded) << resp.error;
      EXPECT_THAT(f.tools().record(), HasSubstr("apt-get"));
      continue;
    }
    EXPECT_EQ(resp.exit_code, privsep::ExitCode::kFailed);
    EXPECT_EQ(resp.error,
              "helper: uid 65534 may not use this helper; only root and the daemon "
              "account may");
    EXPECT_THAT(f.tools().record(), IsEmpty());
    EXPECT_THAT(f.audit(), HasSubstr(R"("peer_uid":65534,)"));
    EXPECT_THAT(f.audit(), Not(HasSubstr(R"("intent")"))) << "the request is never read";
    EXPECT_LT(f.audit().size(), 400u) << "a refused peer costs a short line";
    EXPECT_THAT(f.audit(), HasSubstr(R"("outcome":"refused_peer")"));
  }
}

// With no such account only root may ask: another uid is refused and
// nothing runs, root passes on to the policy.
TEST(ServerTest, AccountThatDoesNotExistLeavesRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
  ASSERT_TRUE(text.has_value());
  for (const uid_t uid : {uid_t{1}, uid_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "uid " << uid);
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    f.config().account = "morlend-no-such-account";
    const ServedToUser run = serveToUser(f, uid, uid, [&](int fd, int out) {
      return uid == 0 ? sendAndRead(fd, out, *text) : awaitReplyFirst(fd, out);
    });
    ASSERT_EQ(run.child.status, 0);
    const privsep::Response resp = decodeReply(run.child.text);
    if (uid == 0) {
      EXPECT_EQ(resp.exit_code, privsep::ExitCode::kSucceeded) << resp.error;
      EXPECT_THAT(f.tools().record(), HasSubstr("apt-get"));
    } else {
      EXPECT_EQ(resp.exit_code, privsep::ExitCode::kFailed);
      EXPECT_EQ(resp.error,
                "helper: uid 1 may not use this helper; only root and the "
                "morlend-no-such-account account may");
      EXPECT_THAT(f.tools().record(), IsEmpty());
    }
  }
}

TEST(ServerTest, AuditLineNamesPeerJobIntentParamsOutcomeAndDuration) {
  ServerFixture f;
  f.config().service = Service::kRestartUnit;
  auto resp = f.Invoke(RequestFor("service.stop", R"({"unit":"app.service"})"));
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->exit_code, privsep::ExitCode::kRefusedByPolicy);

  const std::string audit = f.audit();
  ASSERT_FALSE(audit.empty());
  ASSERT_EQ(audit.back(), '\n');
  EXPECT_EQ(audit.find('\n'), audit.size() - 1) << "one line per request";
  auto line = json::Parse(audit);
  ASSERT_TRUE(line.has_value()) << audit;
  std::vector<std::string> keys;
  for (const auto& m : line->object()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time", "level", "msg", "component", "socket", "peer_uid",
                                      "peer_pid", "job_id", "intent", "params", "signer_key_id",
                                      "outcome", "exit_code", "error", "replied", "duration"}));
  EXPECT_EQ(line->Find("signer_key_id")->text(), "owner-1");
  EXPECT_EQ(line->Find("msg")->text(), "helper request");
  EXPECT_EQ(line->Find("socket")->text(), "restart-unit");
  EXPECT_EQ(line->Find("peer_uid")->text(), std::to_string(geteuid()));
  EXPECT_EQ(line->Find("peer_pid")->text(), std::to_string(getpid()));
  EXPECT_EQ(line->Find("job_id")->text(), "job0001");
  EXPECT_EQ(line->Find("intent")->text(), "service.stop");
  EXPECT_EQ(line->Find("params")->text(), R"({"unit":"app.service"})");
  EXPECT_EQ(line->Find("outcome")->text(), "refused_by_policy");
  EXPECT_EQ(line->Find("exit_code")->text(), "3");
  EXPECT_EQ(line->Find("error")->text(), resp->error);
  EXPECT_TRUE(line->Find("duration")->is_number());
}

// A peer whose credentials cannot be read is refused, its request unread,
// even when the request is one the policy would allow: here the connection
// is a pipe, which has no peer credentials at all.
TEST(ServerTest, PeerWhoseCredentialsCannotBeReadIsRefused) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n");
  auto text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
  ASSERT_TRUE(text.has_value());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd in(fds[0]);
  ASSERT_TRUE(testsupport::WriteAll(fds[1], *text));
  close(fds[1]);
  const Served served = Serve(base::Context(), in.get(), f.config());
  EXPECT_FALSE(served.peer_uid.has_value());
  EXPECT_EQ(served.response.exit_code, privsep::ExitCode::kFailed);
  EXPECT_EQ(served.response.error, "helper: the peer's credentials could not be read");
  EXPECT_THAT(f.tools().record(), IsEmpty());
  EXPECT_THAT(f.audit(), HasSubstr(R"("outcome":"refused_peer")"));
  EXPECT_FALSE(std::filesystem::exists(f.config().journal.dir));
}

}  // namespace
}  // namespace morlend::helper
