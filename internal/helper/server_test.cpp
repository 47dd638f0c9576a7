// The server side of the helper protocol against real Unix sockets: the
// agent's own client, raw peers that send too much, too slowly or never
// finish, and peers running as other users.
#include "internal/helper/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/helper/fixture_test.h"
#include "internal/json/reader.h"
#include "internal/privsep/privsep.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RequestFor;
using testing::ServerFixture;
using ::testing::StartsWith;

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
    EXPECT_EQ(resp->exit_code, kExitUnsupported) << ToString(s);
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
    EXPECT_EQ(resp->exit_code, kExitUnsupported) << c.intent;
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
      {"", "helper: privsep: the request could not be decoded: "},
      {"[]", "helper: privsep: the request could not be decoded: expected object, found array"},
  };
  for (const Case& c : cases) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    std::string reply;
    f.ServePair([&](int fd) { reply = exchangeRaw(fd, c.raw); });
    const privsep::Response resp = decodeReply(reply);
    EXPECT_EQ(resp.exit_code, kExitFailed) << c.raw;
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
    EXPECT_EQ(resp->exit_code, kExitRefusedByPolicy) << c.reason;
    EXPECT_THAT(resp->error, StartsWith(c.reason));
    EXPECT_THAT(f.tools().record(), IsEmpty()) << c.reason;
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
  EXPECT_EQ(resp.exit_code, kExitFailed);
  EXPECT_EQ(resp.error, "helper: the request exceeds 65536 bytes");
  EXPECT_THAT(f.tools().record(), IsEmpty());

  f.ServePair([&](int fd) { reply = exchangeRaw(fd, at_limit); });
  resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, kExitSucceeded) << resp.error;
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
  EXPECT_EQ(decodeReply(reply).exit_code, kExitUnsupported);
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
  EXPECT_EQ(decodeReply(reply).exit_code, kExitUnsupported);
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
  EXPECT_EQ(resp.exit_code, kExitFailed);
  EXPECT_EQ(resp.error, "helper: the request was not complete within 1s");
  EXPECT_THAT(f.tools().record(), IsEmpty());
}

// A stop of the service while apt-get runs (the SIGTERM of a shutdown ends
// the context) must not kill the tool half-way: the step finishes and the
// reply tells how it went.
TEST(ServerTest, StopDuringAnUpgradeLetsTheRunFinishAndAnswers) {
  ServerFixture f;
  f.WritePolicy("[updates]\nallow = \"all\"\n");
  const testsupport::TempDir& d = f.tools().dir();
  // The stand-in apt-get moves to real/ (keeping its name for the record);
  // in front of it, the full upgrade announces its start, waits for the
  // stop to have been sent, and only then finishes.
  std::filesystem::create_directory(d.File("bin/real"));
  std::filesystem::rename(d.File("bin/apt-get"), d.File("bin/real/apt-get"));
  d.Write("bin/apt-get",
          "#!/bin/sh\n"
          "case \" $* \" in *' dist-upgrade '*)\n"
          "  touch '" +
              d.File("started") +
              "'\n"
              "  while [ ! -f '" +
              d.File("stopped") +
              "' ]; do sleep 0.05; done\n"
              "  sleep 0.5; touch '" +
              d.File("finished") +
              "';;\n"
              "esac\n"
              "exec '" +
              d.File("bin/real/apt-get") + "' \"$@\"\n",
          std::filesystem::perms(0755));
  auto text = privsep::EncodeRequest(RequestFor("packages.applyAll", "{}"));
  ASSERT_TRUE(text.has_value());

  base::CancelScope stop((base::Context()));
  std::string reply;
  f.ServePair(
      [&](int fd) {
        ASSERT_TRUE(testsupport::WriteAll(fd, *text));
        shutdown(fd, SHUT_WR);
        for (int i = 0; i < 400 && !std::filesystem::exists(d.File("started")); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const bool started = std::filesystem::exists(d.File("started"));
        stop.Cancel();
        d.Write("stopped", "");
        ASSERT_TRUE(started);
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          reply.append(buf, static_cast<size_t>(n));
        }
      },
      stop.context());
  const privsep::Response resp = decodeReply(reply);
  EXPECT_EQ(resp.exit_code, kExitSucceeded) << resp.error;
  EXPECT_TRUE(std::filesystem::exists(d.File("finished")));
  EXPECT_THAT(f.tools().record(), HasSubstr(" dist-upgrade\n"));
}

// A peer connecting as another user: the kernel's record of who connected
// decides, not anything in the request.
TEST(ServerTest, PeerCheckAdmitsRootAndTheAgentAccountOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  struct Case {
    uid_t uid;
    bool admitted;
  };
  // "daemon" (uid 1) stands for the agent's account here.
  for (const Case c : {Case{65534, false}, Case{1, true}}) {
    ServerFixture f;
    f.WritePolicy("[updates]\nallow = \"all\"\n");
    chmod(f.dir().path().c_str(), 0755);
    const std::string path = f.dir().File("helper.sock");
    base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    Served served;
    std::thread server([&] {
      base::UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      served = Serve(base::Context(), conn.get(), f.config());
    });
    auto text = privsep::EncodeRequest(RequestFor("packages.applySecurity", "{}"));
    ASSERT_TRUE(text.has_value());
    const testsupport::ChildOutput child = testsupport::RunInChild([&](int out) {
      if (setgid(c.uid) != 0 || setuid(c.uid) != 0) return 10;
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 11;
      if (!testsupport::WriteAll(fd, *text)) return 12;
      shutdown(fd, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        if (!testsupport::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return 13;
      }
      return 0;
    });
    server.join();
    ASSERT_EQ(child.status, 0);
    ASSERT_TRUE(served.peer_uid.has_value());
    EXPECT_EQ(*served.peer_uid, c.uid);
    const privsep::Response resp = decodeReply(child.text);
    if (c.admitted) {
      EXPECT_EQ(resp.exit_code, kExitSucceeded) << resp.error;
      EXPECT_THAT(f.tools().record(), HasSubstr("apt-get"));
    } else {
      EXPECT_EQ(resp.exit_code, kExitFailed);
      EXPECT_EQ(resp.error,
                "helper: uid 65534 may not use this helper; only root and the daemon account may");
      EXPECT_THAT(f.tools().record(), IsEmpty());
      EXPECT_THAT(f.audit(), HasSubstr(R"("peer_uid":65534,)"));
      EXPECT_THAT(f.audit(), HasSubstr(R"("intent":"packages.applySecurity",)"));
      EXPECT_THAT(f.audit(), HasSubstr(R"("outcome":"refused_peer")"));
    }
  }
}

TEST(ServerTest, AccountThatDoesNotExistLeavesRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "the socket pair's peer must be root";
  ServerFixture f;
  f.config().account = "morlend-no-such-account";
  f.config().service = Service::kRebootHost;
  auto resp = f.Invoke(RequestFor("host.reboot", "{}"));
  ASSERT_TRUE(resp.has_value());
  // Root passes the peer check and meets the policy.
  EXPECT_EQ(resp->exit_code, kExitRefusedByPolicy);
}

TEST(ServerTest, AuditLineNamesPeerJobIntentParamsOutcomeAndDuration) {
  ServerFixture f;
  f.config().service = Service::kRestartUnit;
  auto resp = f.Invoke(RequestFor("service.stop", R"({"unit":"app.service"})"));
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->exit_code, kExitRefusedByPolicy);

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
                                      "peer_pid", "job_id", "intent", "params", "outcome",
                                      "exit_code", "error", "replied", "duration"}));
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

}  // namespace
}  // namespace morlend::helper
