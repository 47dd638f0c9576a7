// ListUnits against a real dbus-daemon on a private socket, with a manager
// object served over sd-bus by the test itself.
#include "internal/collect/services.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace morlend::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A dbus-daemon of the test's own, listening on a socket in a temporary
// directory with an allow-all policy.
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/services_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                             "<listen>unix:path="
                          << dir_
                          << "/bus</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    // Its start-up grumbles (fd limits as a non-system bus) are noise here;
    // it dies with the test and holds none of the test's streams.
    const testsupport::Launched l =
        testsupport::Launch({.argv = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                      "--config-file=" + config},
                             .capture_stdout = true});
    // No test here can run without the daemon, so a failed launch aborts the process.
    if (!l.error.empty()) abort();
    pid_ = l.pid;
    char buf[512];
    std::string line;
    ssize_t n;
    // --print-address=1 makes the daemon write its address and a newline to stdout. Reading stops
    // at the first newline or at the end of the output.
    while (line.find('\n') == std::string::npos && (n = read(l.out, buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<size_t>(n));
    }
    close(l.out);
    // The address is the text before the newline; with no newline, the whole text read is used.
    address_ = line.substr(0, line.find('\n'));
  }
  // The daemon is reaped before its directory, which holds the socket, is removed.
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

struct ServedUnit {
  std::string name, description, load, active, sub;
};

// A manager object at /org/freedesktop/systemd1 on the bus, served from a
// thread of its own until destroyed.
class Manager {
 public:
  // kAnswer replies with the matching units, kFail replies with an error, and kNeverAnswer keeps
  // the call without replying.
  enum class Mode { kAnswer, kFail, kNeverAnswer };

  Manager(const std::string& address, std::vector<ServedUnit> units, Mode mode = Mode::kAnswer)
      : units_(std::move(units)), mode_(mode) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    // Registering as a bus client lets this connection request the well-known name that ListUnits
    // calls.
    EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0), 0);
    // The serving thread starts only after the object and name are in place, so a call never
    // arrives at an unregistered object.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is stopped through the eventfd and joined before the held messages and the bus are
  // released, since serve uses bus_ until it returns.
  ~Manager() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    for (sd_bus_message* m : held_) sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus_);
    close(stop_);
  }

  // What the last call asked for.
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> patterns() {
    std::lock_guard lock(mu_);
    return patterns_;
  }
  // Lets a test see from another thread that a call has reached the handler.
  int calls() const { return calls_.load(); }

 private:
  // Trampoline from the C vtable: userdata is the Manager passed to sd_bus_add_object_vtable.
  static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return static_cast<Manager*>(userdata)->onList(m, error);
  }

  int onList(sd_bus_message* m, sd_bus_error* error) {
    char** states = nullptr;
    char** patterns = nullptr;
    // Arguments are read in signature order, states then patterns. Each strv is an allocated array
    // of allocated strings, copied below and then freed.
    int r = sd_bus_message_read_strv(m, &states);
    if (r < 0) return r;
    r = sd_bus_message_read_strv(m, &patterns);
    if (r < 0) return r;
    std::vector<std::string> st, pt;
    for (char** s = states; s && *s; ++s) st.emplace_back(*s);
    for (char** s = patterns; s && *s; ++s) pt.emplace_back(*s);
    for (char** s = states; s && *s; ++s) free(*s);
    for (char** s = patterns; s && *s; ++s) free(*s);
    free(states);
    free(patterns);
    {
      // mu_ guards these because states() and patterns() read them from the test thread.
      std::lock_guard lock(mu_);
      states_ = st;
      patterns_ = pt;
    }
    // Counted after the arguments are recorded, so calls() > 0 means the handler has seen the
    // call.
    ++calls_;
    if (mode_ == Mode::kFail) {
      // sd_bus_error_set fills the error and returns a negative value, so sd-bus sends that error
      // back as the reply.
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                              "the manager says no");
    }
    if (mode_ == Mode::kNeverAnswer) {
      // The reference keeps the call alive. Returning 1 without a reply leaves the caller waiting
      // until its context ends.
      held_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const ServedUnit& u : units_) {
      bool matched = false;
      // A unit is served only when a requested pattern matches its name, so the reply depends on
      // what ListUnits asked for.
      for (const std::string& p : pt) matched |= fnmatch(p.c_str(), u.name.c_str(), 0) == 0;
      if (!matched) continue;
      // The remaining five fields get fixed filler values that ListUnits drops.
      r = sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(), u.description.c_str(),
                                u.load.c_str(), u.active.c_str(), u.sub.c_str(), "",
                                "/org/freedesktop/systemd1/unit/x", 0u, "", "/");
      if (r < 0) break;
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, the reply is sent on the connection it belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  // Drains all pending work, then waits until the bus fd is ready, the stop eventfd is written, or
  // a second passes. A negative process result ends the thread.
  void serve() {
    while (true) {
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_, POLLIN, 0}};
      poll(fds, 2, 1000);
      if (fds[1].revents) return;
    }
  }

  // Two string arrays go in and the unit array comes out. SD_BUS_VTABLE_UNPRIVILEGED lets any peer
  // call the method.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ListUnitsByPatterns", "asas", "a(ssssssouso)", &Manager::handle,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  std::vector<ServedUnit> units_;
  Mode mode_;
  sd_bus* bus_ = nullptr;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> states_, patterns_;
  std::atomic<int> calls_{0};
  // Calls kept unanswered in kNeverAnswer mode, released in the destructor.
  std::vector<sd_bus_message*> held_;
};

// Each test gets a fresh daemon. ListUnits is pointed at it through DBUS_SYSTEM_BUS_ADDRESS, which
// TearDown removes.
class ListUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(bus_.address(), StartsWith("unix:"));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  PrivateBus bus_;
};

ServedUnit service(std::string name, std::string description = "a unit") {
  return {std::move(name), std::move(description), "loaded", "active", "running"};
}

// Zero-padded, so that byte order is numeric order.
std::string unitName(int i) {
  char buf[32];
  // For example, 7 gives u0007.service, which sorts before u0010.service.
  snprintf(buf, sizeof buf, "u%04d.service", i);
  return buf;
}

std::vector<std::string> names(const UnitList& list) {
  std::vector<std::string> out;
  for (const Unit& u : list.units) out.push_back(u.name);
  return out;
}

TEST_F(ListUnitsTest, SortsByNameAndAsksForTheThreePatternsOnly) {
  // The mount, device and scope units are left out only because the server matches them against
  // the patterns ListUnits sent.
  Manager manager(bus_.address(),
                  {service("b.timer"), service("a.socket"), service("a.service"),
                   service("-.mount"), service("dev-sda.device"), service("session-1.scope")});
  auto list = ListUnits(base::Context());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(names(*list), ElementsAre("a.service", "a.socket", "b.timer"));
  EXPECT_FALSE(list->truncated);
  EXPECT_THAT(manager.states(), ElementsAre());
  EXPECT_THAT(manager.patterns(), ElementsAre("*.service", "*.socket", "*.timer"));
  // Checks every field of the first unit through the defaulted operator==.
  EXPECT_EQ(list->units[0], (Unit{"a.service", "a unit", "loaded", "active", "running"}));
}

TEST_F(ListUnitsTest, EmptyDescriptionIsOmittedAndStatesAlwaysWritten) {
  // All three states are present even though the unit is unknown to systemd.
  Manager manager(bus_.address(), {{"idle.service", "", "not-found", "inactive", "dead"}});
  auto list = ListUnits(base::Context());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto text = json::EncodeCompact(list->units);
  ASSERT_TRUE(text.has_value());
  // The description has kOmitEmpty, so the empty one is dropped while the states always appear.
  EXPECT_EQ(*text, R"([{"name":"idle.service","loadState":"not-found","activeState":"inactive",)"
                   R"("subState":"dead"}])");
}

// With 500 units nothing is cut; with 501, the largest name, u0500.service, is dropped and
// truncated is set.
TEST_F(ListUnitsTest, CutsAtFiveHundredAfterSorting) {
  for (int total : {500, 501}) {
    std::vector<ServedUnit> units;
    // Served in descending order so that the cut must follow the sort.
    for (int i = total - 1; i >= 0; --i) units.push_back(service(unitName(i)));
    // One Manager per round: its destructor closes its connection before the next round's Manager
    // requests the same name.
    Manager manager(bus_.address(), units);
    auto list = ListUnits(base::Context());
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    ASSERT_EQ(list->units.size(), 500u) << total;
    EXPECT_EQ(list->units.front().name, unitName(0));
    EXPECT_EQ(list->units.back().name, unitName(499));
    EXPECT_EQ(list->truncated, total == 501);
  }
}

TEST_F(ListUnitsTest, ManagerErrorIsAListingError) {
  Manager manager(bus_.address(), {}, Manager::Mode::kFail);
  auto list = ListUnits(base::Context());
  ASSERT_FALSE(list.has_value());
  // The manager's error name and message appear verbatim after the listing prefix.
  EXPECT_EQ(list.error().Message(),
            "collect: listing units: org.freedesktop.DBus.Error.AccessDenied: the manager says "
            "no");
}

// With no Manager owning the name, the bus daemon itself fails the call with ServiceUnknown.
TEST_F(ListUnitsTest, NoManagerOnTheBusIsAListingError) {
  auto list = ListUnits(base::Context());
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(),
              StartsWith("collect: listing units: org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST_F(ListUnitsTest, SignalEndsACallTheManagerNeverAnswers) {
  // The call is never answered and has no time limit of its own, so only the context can end it.
  Manager manager(bus_.address(), {}, Manager::Mode::kNeverAnswer);
  base::SignalScope signals{base::Context()};
  std::thread interrupter([&] {
    // Interrupted either way, so that a call that never arrived still ends.
    testsupport::WaitFor([&] { return manager.calls() > 0; }, std::chrono::seconds(30),
                         "the call to reach the manager");
    // SIGINT goes to the whole process. The test expects signals to record it and cancel its
    // context.
    kill(getpid(), SIGINT);
  });
  auto list = ListUnits(signals.context());
  // Joined only after ListUnits returns, so the interrupter has sent its signal by then.
  interrupter.join();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "collect: listing units: context canceled");
  EXPECT_TRUE(base::Is(list.error(), base::ErrCanceled));
  EXPECT_EQ(signals.signal(), SIGINT);
}

TEST(ListUnitsNoBus, MissingSocketIsAConnectionError) {
  // A socket path that does not exist makes the connect fail, and this is reported as a connection
  // error.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/services_test/bus", 1);
  auto list = ListUnits(base::Context());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), StartsWith("collect: connecting to systemd over D-Bus: "));
  EXPECT_THAT(list.error().Message(), HasSubstr("no such file or directory"));
}

TEST(ListUnitsNoBus, PeerThatIsNotABusIsAConnectionError) {
  // A socket whose peer closes every connection at once: the handshake fails.
  const testsupport::TempDir dir;
  const std::string path = dir.File("bus");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // Accepts each connection and closes it at once until accept fails.
  std::thread closer([listener] {
    int c;
    while ((c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) close(c);
  });
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  auto list = ListUnits(base::Context());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // shutdown makes the blocked accept fail, so the closer thread ends and can be joined.
  shutdown(listener, SHUT_RDWR);
  closer.join();
  close(listener);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), StartsWith("collect: connecting to systemd over D-Bus: "));
}

}  // namespace
}  // namespace morlend::collect
