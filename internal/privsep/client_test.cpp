// The exchange against real helper processes on real Unix sockets.
#include "internal/privsep/client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::privsep {
namespace {

// Fills only job id, intent and params; issued_at keeps its default, which encodes as the zero
// time.
Request requestOf(std::string job_id, std::string intent, std::string params) {
  Request r;
  r.job_id = std::move(job_id);
  r.intent = std::move(intent);
  r.params = std::move(params);
  return r;
}

// Every behaviour the stand-in helper knows, each on its own socket.
const char* const kBehaviours[] = {"refuse", "exit=0", "echo",  "extra",  "close", "exact",
                                   "over",   "flood",  "stall", "noread", "early", "twice"};

// Path of the helper script in the source tree; each helper process below runs it with
// /usr/bin/python3.
std::string helperScript() {
  return testsupport::SourcePath("internal/testsupport/testdata/stand_in_helper.py");
}

// Counts entries not starting with a dot, or 0 if the directory cannot be opened; in /proc/self/fd
// one entry is opendir's own descriptor, so it is taken off.
size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the DIR's own descriptor
}

// Shares one helper process across the whole suite, serving every behaviour in kBehaviours on its
// own socket in a fresh temporary directory; each test gets its own default context.
class HelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/privsep-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The helper ends with this process at the latest.
    std::string cmd = "/usr/bin/python3 " + helperScript() + " --lifetime 600 --owner " +
                      std::to_string(::getpid());
    for (const char* b : kBehaviours) cmd += " " + std::string(b) + "@" + sock(b);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    // The script prints the server's pid and the launching command exits, so pclose returns 0
    // while the server runs on; on any failure here server_ stays -1.
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1) << cmd;
    ASSERT_EQ(::pclose(p), 0);
    server_ = pid;
  }
  // The negative pid signals the server's whole process group, which includes its connection
  // processes, before the directory and its sockets are removed.
  static void TearDownTestSuite() {
    if (server_ > 0)
      ::kill(-server_, SIGTERM);  // the server's own process group, which
                                  // exists once its id was printed
    std::filesystem::remove_all(dir_);
  }

  static std::string sock(std::string_view behaviour) {
    return dir_ + "/" + std::string(behaviour) + ".sock";
  }

  // A client whose every connection goes to the socket of `behaviour`, with
  // the send buffer made as small as the kernel allows when `small_buffer`,
  // so that a large request fills it and the write has to wait.
  static Client ClientFor(const std::string& behaviour, bool small_buffer = false) {
    // The dialer ignores the path the client chose, so Probe's "unused" path and Invoke's route by
    // intent both end at this behaviour's socket; the kernel raises an SO_SNDBUF of 1 to its
    // minimum.
    return Client([behaviour, small_buffer](const base::Context& ctx, const std::string&) {
      auto fd = DialUnix(ctx, sock(behaviour));
      if (fd && small_buffer) {
        int size = 1;
        ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      }
      return fd;
    });
  }

  // The encoded size is a fixed overhead plus params_bytes, which lets the limit test land on
  // exact sizes.
  static Request BigRequest(size_t params_bytes) {
    return requestOf("job-1", "service.restart",
                     "{\"pad\":\"" + std::string(params_bytes, 'p') + "\"}");
  }

  static inline std::string dir_;
  static inline pid_t server_ = -1;
  base::Context ctx_;
};

// The dialer counts calls and fails, so any dial would show; an unrouted intent must fail with
// ErrNoRoute alone.
TEST_F(HelperTest, NoRouteTouchesNoSocket) {
  int dials = 0;
  Client c([&](const base::Context&, const std::string&) -> base::Result<base::UniqueFd> {
    ++dials;
    return base::Fail("dialled");
  });
  auto got = c.Invoke(ctx_, requestOf("j", "services.list", "{}"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "privsep: no helper serves this intent: services.list");
  EXPECT_TRUE(base::Is(got.error(), ErrNoRoute));
  EXPECT_FALSE(base::Is(got.error(), ErrUnreachable));
  EXPECT_EQ(dials, 0);
}

TEST_F(HelperTest, InvokeDialsTheIntentsSocket) {
  std::vector<std::string> dialled;
  // Records the path Invoke picked from each intent, then connects to the refuse socket, whose
  // reply carries exit code 4, so the exchange completes.
  Client c([&](const base::Context& ctx, const std::string& path) {
    dialled.push_back(path);
    return DialUnix(ctx, sock("refuse"));
  });
  for (const char* intent : {"packages.applyAll", "service.stop", "host.reboot"}) {
    auto got = c.Invoke(ctx_, requestOf("j", intent, "{}"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->exit_code, 4);
  }
  EXPECT_EQ(dialled, (std::vector<std::string>{"/run/morlend/apply-updates.sock",
                                               "/run/morlend/restart-unit.sock",
                                               "/run/morlend/reboot-host.sock"}));
}

TEST_F(HelperTest, UnreachableSocketsWrapTheConnectError) {
  const std::string missing = dir_ + "/missing.sock";
  const std::string not_socket = dir_ + "/plain-file.sock";
  {
    std::FILE* f = std::fopen(not_socket.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)std::fclose(f);
  }
  // A 201-byte path does not fit sun_path, so DialUnix fails with ENAMETOOLONG before creating any
  // socket.
  const std::string too_long = "/" + std::string(200, 'x');
  // A missing file gives ENOENT, and a regular file that is not a listening socket gives
  // ECONNREFUSED.
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {missing, "connect: no such file or directory"},
      {not_socket, "connect: connection refused"},
      {too_long, "connect: file name too long"},
  };
  Client c = NewClient();
  for (const auto& k : cases) {
    auto got = c.Probe(ctx_, k.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "privsep: the helper socket could not be reached: " + k.path + ": " + k.cause);
    EXPECT_TRUE(base::Is(got.error(), ErrUnreachable));
  }
  EXPECT_TRUE(base::Is(c.Probe(ctx_, missing).error(), base::ErrNotExist));

  // A context that has already ended is the cause, and nothing is dialled.
  auto scope = base::WithCancel(ctx_);
  scope.Cancel();
  // DialUnix checks the context before anything else, so the message carries the context's error
  // as its cause.
  auto got = c.Probe(scope.context(), sock("refuse"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "privsep: the helper socket could not be reached: " +
                                       sock("refuse") + ": context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

// Replies that decode are checked by exit code and output size, failures by exact message; none is
// ErrUnreachable, since each connection was made. InvokeOn reads at most one byte past the
// 1048576-byte limit, so an oversized reply and a flood end alike.
TEST_F(HelperTest, RepliesAndTheirErrors) {
  const struct {
    const char* behaviour;
    const char* error;  // nullptr: a reply
    int64_t exit_code = 0;
    size_t output_size = 0;
  } cases[] = {
      {"refuse", nullptr, 4, 0},
      {"exit=0", nullptr, 0, 0},
      {"extra", nullptr, 3, 0},
      {"exact", nullptr, 0, 1048576 - 26},
      {"close", "privsep: the helper closed the connection without replying"},
      {"over", "privsep: reply exceeds 1048576 bytes"},
      {"flood", "privsep: reply exceeds 1048576 bytes"},
      {"twice",
       "privsep: the helper's reply could not be decoded: invalid character '{' after top-level "
       "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto got = ClientFor(c.behaviour).Probe(ctx_, "unused");
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_FALSE(base::Is(got.error(), ErrUnreachable));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->exit_code, c.exit_code);
    EXPECT_EQ(got->output.size(), c.output_size);
  }
  // The extra reply also carries an error text, which must come through beside its exit code of 3.
  auto extra = ClientFor("extra").Probe(ctx_, "unused");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->error, "not in the window");
}

TEST_F(HelperTest, TheRequestIsTheJSONTextAloneEndedByHalfClose) {
  // The echo helper answers only after end of input and sends back exactly
  // the bytes it read.
  Request req = requestOf("job-7", "service.restart", R"({"unit": "nginx.service"})");
  // With a 3600-second offset the issue time encodes as local time at +01:00 with its milliseconds
  // kept, and the params come back compacted.
  req.issued_at = base::Timestamp{absl::FromUnixSeconds(1800000000) + absl::Milliseconds(5), 3600};
  auto got = ClientFor("echo").Invoke(ctx_, req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->error, "eof");
  EXPECT_EQ(got->output,
            R"({"jobId":"job-7","intent":"service.restart","params":{"unit":"nginx.service"},)"
            R"("issuedAt":"2027-01-15T09:00:00.005+01:00"})");

  // The probe sends an empty job id, the probe intent, empty params and the zero time in UTC.
  auto probe = ClientFor("echo").Probe(ctx_, "unused");
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->output, R"({"jobId":"","intent":"morlend.unroutable.probe","params":{},)"
                           R"("issuedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(HelperTest, RequestLimitAtAndPastTheBoundary) {
  // {"jobId":"job-1","intent":"service.restart","params":{"pad":"..."},"issuedAt":"0001-01-01T00:00:00Z"}
  const size_t overhead = EncodeRequest(BigRequest(0))->size();
  const Request at = BigRequest(65536 - overhead);
  ASSERT_EQ(EncodeRequest(at)->size(), 65536u);
  // Bounded, so that a limit off by one fails here instead of waiting for
  // a reply that the peer below never sends.
  auto bounded = base::WithTimeout(ctx_, absl::Seconds(10));
  auto got = ClientFor("echo").Invoke(bounded.context(), at);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->output.size(), 65536u);

  // One byte more: the connection is made, then refused before any byte is
  // written. The peer end of a socket pair shows what arrived.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd peer(pair[1]);
  int dials = 0;
  // The dialer hands over one end of the pair, owned from then on by the exchange; dials shows
  // that the refusal comes only after connecting.
  Client c([&](const base::Context&, const std::string&) {
    ++dials;
    return base::Result<base::UniqueFd>(base::UniqueFd(pair[0]));
  });
  auto past = c.Invoke(bounded.context(), BigRequest(65537 - overhead));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Message(), "privsep: request is 65537 bytes, limit 65536");
  EXPECT_EQ(dials, 1);
  char byte;
  // A read of 0 means end of input: the exchange closed its end without writing a byte.
  EXPECT_EQ(::read(peer.get(), &byte, 1), 0);  // closed, and nothing was sent
}

TEST_F(HelperTest, BadParamsFailAfterTheConnectionBeforeAnyWrite) {
  auto got = ClientFor("echo").Invoke(ctx_, requestOf("j", "host.reboot", "{"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("privsep: encoding the request: "))
      << got.error().Message();
}

TEST_F(HelperTest, AnEndedContextClosesTheConnection) {
  // A helper that reads the request and never answers: the deadline ends
  // the read.
  {
    auto scope = base::WithTimeout(ctx_, absl::Milliseconds(300));
    const absl::Time start = absl::Now();
    auto got = ClientFor("stall").Probe(scope.context(), "unused");
    const absl::Duration took = absl::Now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "privsep: reading the reply: context deadline exceeded");
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
    // The lower bound allows a few milliseconds of timer rounding; the upper one only catches a
    // wait that ignored the deadline.
    EXPECT_GE(took, absl::Milliseconds(290));
    EXPECT_LT(took, absl::Seconds(10));
  }
  // Cancelled by someone else while reading.
  {
    auto scope = base::WithCancel(ctx_);
    // Cancels while Probe waits for the reply; joined before the checks so the scope outlives the
    // thread.
    std::thread canceller([&] {
      ::usleep(200000);
      scope.Cancel();
    });
    auto got = ClientFor("stall").Probe(scope.context(), "unused");
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "privsep: reading the reply: context canceled");
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  }
  // A helper that reads nothing: the large request fills the small send
  // buffer and the deadline ends the write.
  {
    auto scope = base::WithTimeout(ctx_, absl::Milliseconds(300));
    // 60000 bytes of padding exceed the shrunk send buffer, so the write waits for room and the
    // 300 ms deadline ends it.
    auto got = ClientFor("noread", true).Invoke(scope.context(), BigRequest(60000));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "privsep: sending the request: context deadline exceeded");
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  }
}

TEST_F(HelperTest, AHelperThatAnswersBeforeTheRequestIsCompleteFailsTheSend) {
  // The helper answers before the whole request is written, so depending on timing the next send
  // meets EPIPE or ECONNRESET, reported under "write"; MSG_NOSIGNAL keeps SIGPIPE from killing the
  // test.
  auto got = ClientFor("early", true).Invoke(ctx_, BigRequest(60000));
  ASSERT_FALSE(got.has_value());
  const std::string& msg = got.error().Message();
  EXPECT_TRUE(msg == "privsep: sending the request: write: broken pipe" ||
              msg == "privsep: sending the request: write: connection reset by peer")
      << msg;
}

TEST_F(HelperTest, NoDescriptorOrThreadOutlivesACall) {
  Client plain = NewClient();
  // A first probe lets any state the library opens lazily exist before counting, so it is not
  // taken for a leak.
  auto warm = plain.Probe(ctx_, sock("refuse"));  // any lazily opened library state
  ASSERT_TRUE(warm.has_value());
  const size_t fds = countEntries("/proc/self/fd");
  const size_t threads = countEntries("/proc/self/task");

  const std::string missing = dir_ + "/missing.sock";
  Client close = ClientFor("close");
  Client over = ClientFor("over");
  Client flood = ClientFor("flood");
  Client stall = ClientFor("stall");
  Client noread = ClientFor("noread", true);
  Client early = ClientFor("early", true);
  Client twice = ClientFor("twice");
  Client echo = ClientFor("echo");
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    auto short_limit = base::WithTimeout(ctx_, absl::Milliseconds(10));
    failures += !plain.Probe(ctx_, missing).has_value();
    failures += !close.Probe(ctx_, "x").has_value();
    failures += !over.Probe(ctx_, "x").has_value();
    failures += !twice.Probe(ctx_, "x").has_value();
    failures += !plain.Invoke(ctx_, requestOf("j", "facts.collect", "{}")).has_value();
    failures += !early.Invoke(ctx_, BigRequest(60000)).has_value();
    failures += !stall.Probe(short_limit.context(), "x").has_value();
    if (i % 4 == 0) {
      auto write_limit = base::WithTimeout(ctx_, absl::Milliseconds(10));
      failures += !noread.Invoke(write_limit.context(), BigRequest(60000)).has_value();
      failures += !flood.Probe(ctx_, "x").has_value();
      // 70000 bytes of padding put the request over the 65536-byte limit, so it fails without a
      // write.
      failures += !echo.Invoke(ctx_, BigRequest(70000)).has_value();
    }
  }
  // Seven calls fail in each of the 40 rounds and three more in the ten rounds where i % 4 == 0,
  // so 280 + 30 = 310.
  EXPECT_EQ(failures, 40 * 7 + 10 * 3);
  // Every failure path, timeouts included, must have closed its connection and left no thread
  // running.
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

// Whether `pid` is a live process (not gone, not a zombie).
bool alive(pid_t pid) {
  // A reaped process has no stat file. The format skips the command name in parentheses and reads
  // the state letter; a zombie still has a stat entry, so 'Z' counts as gone.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  int read_pid = 0;
  char state = 0;
  const bool ok = std::fscanf(f, "%d (%*[^)]) %c", &read_pid, &state) == 2;
  (void)std::fclose(f);
  return ok && state != 'Z';
}

// The stand-in helper's process group can be signalled as soon as its id
// is known, and the helper never outlives the process that owns it.
TEST(StandInHelper, GroupExistsOnceItsIdIsPrintedAndItEndsWithItsOwner) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // An owner child that only pauses until killed; the helper gets its pid rather than this
  // process's, so killing it shows whether the helper ends with its owner.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string cmd = "/usr/bin/python3 " + helperScript() + " --lifetime 60 --owner " +
                          std::to_string(owner) + " stall@" + dir + "/stall.sock";
  FILE* p = ::popen(cmd.c_str(), "r");
  int pid = 0;
  const bool started = p != nullptr && std::fscanf(p, "%d", &pid) == 1;
  if (p != nullptr) {
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_TRUE(started) << cmd;
  int conn = -1;
  if (started) {
    // Signal 0 sends nothing but checks that the group exists right after the pid was printed.
    EXPECT_EQ(::kill(-pid, 0), 0) << "no process group " << pid << " yet";
    // A connection process of the group, stalled for ever.
    conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/stall.sock", dir.c_str());
    EXPECT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::shutdown(conn, SHUT_WR);
  }
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The server goes within seconds of its owner.
  const bool gone =
      started && testsupport::WaitFor([&] { return !alive(pid); }, std::chrono::seconds(10),
                                      "helper " + std::to_string(pid) + " to end with its owner");
  // If the helper outlived its owner past the ten-second wait, its group is killed so it cannot
  // outlast the test.
  if (started && !gone) ::kill(-pid, SIGKILL);
  if (conn >= 0) ::close(conn);
}

}  // namespace
}  // namespace morlend::privsep
