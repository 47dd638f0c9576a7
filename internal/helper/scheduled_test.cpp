// The record of the helper's own reboot and what a pause cancels, against
// a private dbus-daemon with a stand-in logind that keeps one scheduled
// shutdown, as logind does; the cancel-reboot command through the binary.
#include "internal/helper/scheduled.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/collect/bus.h"
#include "internal/helper/fixture_test.h"
#include "internal/helper/reboot.h"
#include "internal/json/reader.h"
#include "internal/testsupport/launch.h"

namespace morlend::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RequestFor;
using testsupport::ServerFixture;
using testsupport::SystemBus;

// The instant of the reboots below: whole seconds, far in the future.
const absl::Time kNow = absl::FromUnixSeconds(1781000000);

// What the stand-in logind has scheduled now.
LogindSchedule scheduledNow() {
  // A new connection is opened on each call, so it sees logind's current state after whatever the
  // code under test did. On failure it records the failure and returns an empty schedule.
  auto bus = collect::OpenSystemBus(base::Context());
  EXPECT_TRUE(bus.has_value()) << bus.error().Message();
  if (!bus) return {};
  auto s = ReadLogindSchedule(base::Context(), bus->get());
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : LogindSchedule{};
}

// A shutdown scheduled the way an administrator's `shutdown -r +30` does.
void scheduleByHand(const std::string& kind, absl::Time at) {
  auto bus = collect::OpenSystemBus(base::Context());
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  // ScheduleShutdown is called directly with a kind and Unix microseconds, bypassing the helper,
  // so no record is written.
  auto call = collect::NewCall(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ScheduleShutdown");
  ASSERT_TRUE(call.has_value());
  ASSERT_GE(sd_bus_message_append(call->get(), "st", kind.c_str(),
                                  static_cast<uint64_t>(absl::ToUnixMicros(at))),
            0);
  auto r = collect::Call(base::Context(), bus->get(), call->get());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// The JSON lines a logger wrote to a file of the test's.
class CapturedLog {
 public:
  // Members are initialised in declaration order: dir_ exists before fd_ opens the log file inside
  // it, and logger_ is built on fd_ with component=helper.
  CapturedLog()
      : fd_(::open(dir_.File("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        logger_(fd_.get(), {{"component", "helper"}}) {}
  [[nodiscard]] const base::log::Logger& logger() const { return logger_; }
  // The one line written, parsed.
  [[nodiscard]] json::Value line() const {
    const std::string text = testsupport::ReadBytes(dir_.File("log"));
    // Exactly one newline is expected, so a command that logged twice, or not at all, fails here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
  }

 private:
  testsupport::TempDir dir_;
  base::UniqueFd fd_;
  base::log::Logger logger_;
};

// The record at `path`; a failure of the test when there is none.
ScheduledReboot recordAt(const std::string& path) {
  // A read error and a missing record are told apart. Each becomes a test failure, and a default
  // record is returned so the caller can go on.
  auto rec = ReadScheduledReboot(path);
  if (!rec) {
    ADD_FAILURE() << rec.error().Message();
    return {};
  }
  const std::optional<ScheduledReboot>& found = *rec;
  if (!found) {
    ADD_FAILURE() << "no record at " << path;
    return {};
  }
  return *found;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one character past each match, so overlapping occurrences are counted as
  // well.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string textOf(const json::Value& line, const std::string& key) {
  const json::Value* v = line.Find(key);
  // A missing key gives "", so checks treat an absent field and an empty one alike.
  return v != nullptr ? v->text() : "";
}

TEST(ScheduledRebootTest, ReadBackAsWrittenAndRefusedWhenNotARecord) {
  testsupport::TempDir dir;
  const std::string path = dir.File(kScheduledRebootFile);
  // Before any write the file does not exist, which reads as success holding nullopt.
  auto none = ReadScheduledReboot(path);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The instant is 250 µs past a whole second, to show that sub-second precision survives the JSON
  // round trip.
  ScheduledReboot rec{base::Timestamp::UTC(kNow + absl::Microseconds(250)), "job-7",
                      base::Timestamp::UTC(kNow)};
  ASSERT_TRUE(WriteScheduledReboot(path, rec).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, against the 0600 that WriteScheduledReboot requests.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ScheduledReboot back = recordAt(path);
  EXPECT_EQ(back.at.instant, rec.at.instant);
  EXPECT_EQ(back.job_id, "job-7");
  EXPECT_EQ(back.recorded_at.instant, kNow);

  // Each text fails at a different check: empty input, an unknown key under strict decoding, no
  // instant, the wrong JSON type, and one byte more than the size cap.
  for (const std::string& bad :
       std::vector<std::string>{"", "{\"at\":\"2026-06-09T10:13:20Z\",\"extra\":1}",
                                "{\"recordedAt\":\"2026-06-09T10:13:20Z\"}", "[]",
                                std::string(kMaxScheduledRebootBytes + 1, ' ')}) {
    dir.Write(kScheduledRebootFile, bad);
    auto r = ReadScheduledReboot(path);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("helper: the record " + path)) << bad;
  }
}

TEST(ScheduledRebootTest, TheStateDirectoryIsTheOneSystemdGives) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string dir;
  };
  // The cases are: unset, one absolute directory, two joined by ':' (the first wins), empty, and
  // relative. Both empty and relative fall back to the default.
  for (const Case& c : {Case{nullptr, kStateDirectory}, Case{"/var/lib/x", "/var/lib/x"},
                        Case{"/var/lib/x:/var/lib/y", "/var/lib/x"}, Case{"", kStateDirectory},
                        Case{"relative", kStateDirectory}}) {
    if (c.env == nullptr) {
      unsetenv("STATE_DIRECTORY");
    } else {
      setenv("STATE_DIRECTORY", c.env, 1);
    }
    EXPECT_EQ(StateDirectory(), c.dir) << (c.env ? c.env : "(unset)");
  }
  unsetenv("STATE_DIRECTORY");
  // With the variable unset, the path is built on the default directory.
  EXPECT_EQ(ScheduledRebootPath(), "/var/lib/morlend-helper/scheduled-reboot.json");
}

TEST(RecordedRebootTest, TheHelpersRebootIsRecordedOnceLogindTookIt) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  RebootRequest req;
  req.delay_seconds = 600;
  req.message = "patch day";
  req.now = kNow + absl::Nanoseconds(1500);  // logind keeps whole microseconds
  req.job_id = "job-0042";
  req.record_path = bus.record();
  req.paused_path = bus.record() + ".paused";  // absent
  auto at = ScheduleReboot(base::Context(), req);
  ASSERT_TRUE(at.has_value()) << at.error().Message();
  // kNow+1.5 µs plus 600 s is truncated to kNow+600 s+1 µs, and that truncated instant is what the
  // record and logind must both hold.
  EXPECT_EQ(*at, kNow + absl::Seconds(600) + absl::Microseconds(1));

  const ScheduledReboot rec = recordAt(bus.record());
  EXPECT_EQ(rec.at.instant, *at);
  EXPECT_EQ(rec.job_id, "job-0042");
  EXPECT_LT(absl::Now() - rec.recorded_at.instant, absl::Minutes(1));
  const LogindSchedule logind = scheduledNow();
  EXPECT_EQ(logind.kind, "reboot");
  EXPECT_EQ(logind.at, *at);
  // No cancel reached the bus, so logind's reboot stays in place.
  EXPECT_THAT(bus.calls(), Not(HasSubstr("CancelScheduledShutdown")));
}

TEST(RecordedRebootTest, AReplyOfTheServerAndItsRecordNameTheSameInstant) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  ServerFixture f;
  f.config().service = Service::kRebootHost;
  f.WritePolicy("[updates]\nreboot = \"window\"\nwindow = \"00:00-00:00\"\n");
  auto resp = f.Invoke(RequestFor("host.reboot", R"({"delaySeconds":900,"message":"m"})"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->exit_code, 0) << resp->error;
  const ScheduledReboot rec = recordAt(bus.record());
  // The reply names the recorded instant to the whole second, and logind holds the same instant.
  EXPECT_EQ(resp->output, "reboot scheduled for " + rec.at.RFC3339Seconds());
  EXPECT_EQ(scheduledNow().at, rec.at.instant);
}

// The pause marker appears after the policy check but before logind took
// the reboot, or the record cannot be written: either way no reboot is
// left that a pause could not cancel.
TEST(RecordedRebootTest, APauseMeanwhileOrNoRecordTakesTheRebootBack) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  testsupport::TempDir dir;
  struct Case {
    std::string record_path;
    bool paused;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bus.record(), true,
       "helper: the host was paused while the reboot was being scheduled (" + dir.File("paused") +
           " exists); the reboot is cancelled"},
      {dir.File("missing/scheduled-reboot.json"), false,
       "helper: recording the scheduled reboot: "},
  };
  for (const Case& c : cases) {
    // The marker is written before the call, so it is already in place whenever ScheduleReboot
    // looks for it.
    if (c.paused) dir.Write("paused", "");
    RebootRequest req;
    req.delay_seconds = 60;
    req.now = kNow;
    req.record_path = c.record_path;
    req.paused_path = dir.File("paused");
    auto at = ScheduleReboot(base::Context(), req);
    ASSERT_FALSE(at.has_value()) << c.error;
    EXPECT_THAT(at.error().Message(), StartsWith(c.error));
    EXPECT_THAT(at.error().Message(), HasSubstr("; the reboot is cancelled"));
    // Only the pause case is flagged as ErrPausedMeanwhile; the failed record write carries
    // another cause.
    EXPECT_EQ(base::Is(at.error(), ErrPausedMeanwhile), c.paused);
    EXPECT_FALSE(scheduledNow().any()) << c.error;
    std::filesystem::remove(dir.File("paused"));
  }
  // Both cases share one bus and each issued exactly one cancel, which makes two in all.
  EXPECT_EQ(countOf(bus.calls(), "CancelScheduledShutdown\n"), 2) << bus.calls();
}

// What the cancel-reboot command does with each combination of record and
// logind's schedule: only the helper's own reboot is cancelled, and a
// record that no longer describes logind's schedule goes.
TEST(CancelRecordedRebootTest, OnlyTheRecordedRebootIsCancelled) {
  // The 17 µs past a whole second makes a one-microsecond difference observable.
  const absl::Time ours = kNow + absl::Seconds(3600) + absl::Microseconds(17);
  struct Case {
    std::string name;
    bool recorded;     // the helper's record of `ours` is there
    std::string kind;  // what logind has scheduled ("": nothing)
    absl::Time at;     // and when
    CancelOutcome outcome;
    bool still_scheduled;
  };
  // Only the first case matches both kind and microsecond. An instant off by 1 s or by 1 µs is
  // left alone, and so is a poweroff at the same instant. Without a record, whatever is scheduled
  // is left alone.
  const std::vector<Case> cases = {
      {"the helper's reboot", true, "reboot", ours, CancelOutcome::kCancelled, false},
      {"an administrator's reboot after the helper's", true, "reboot", ours + absl::Seconds(1),
       CancelOutcome::kLeftAlone, true},
      {"one microsecond off", true, "reboot", ours + absl::Microseconds(1),
       CancelOutcome::kLeftAlone, true},
      {"a power-off at the same instant", true, "poweroff", ours, CancelOutcome::kLeftAlone, true},
      {"a reboot cancelled by hand, or an earlier boot's record", true, "", absl::UnixEpoch(),
       CancelOutcome::kNoneScheduled, false},
      {"no record, an administrator's reboot", false, "reboot", ours, CancelOutcome::kLeftAlone,
       true},
      {"no record, nothing scheduled", false, "", absl::UnixEpoch(), CancelOutcome::kNoneScheduled,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bus per case means logind starts with nothing scheduled and calls() counts only this
    // case.
    SystemBus bus;
    ASSERT_TRUE(bus.ready());
    if (c.recorded) {
      ASSERT_TRUE(WriteScheduledReboot(bus.record(), {base::Timestamp::UTC(ours), "job-9",
                                                      base::Timestamp::UTC(kNow)})
                      .has_value());
    }
    if (!c.kind.empty()) scheduleByHand(c.kind, c.at);
    CapturedLog log;
    auto done = CancelRecordedReboot(base::Context(), bus.record(), log.logger());
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_EQ(done->outcome, c.outcome);
    EXPECT_EQ(countOf(bus.calls(), "CancelScheduledShutdown\n"),
              c.outcome == CancelOutcome::kCancelled ? 1u : 0u);
    const LogindSchedule after = scheduledNow();
    EXPECT_EQ(after.any(), c.still_scheduled);
    if (c.still_scheduled) {
      EXPECT_EQ(after.at, c.at);
    }
    // The record is gone in every case. When one existed it no longer describes logind's schedule,
    // and without one there was nothing to remove.
    EXPECT_FALSE(std::filesystem::exists(bus.record()));

    const json::Value line = log.line();
    EXPECT_EQ(textOf(line, "msg"), "helper cancel-reboot");
    EXPECT_EQ(textOf(line, "level"), "INFO");
    EXPECT_EQ(textOf(line, "outcome"), ToString(c.outcome));
    // reboot_at and job_id come only from the record, so they are empty when there is none.
    EXPECT_EQ(textOf(line, "reboot_at"),
              c.recorded ? base::Timestamp::UTC(ours).RFC3339() : std::string());
    EXPECT_EQ(textOf(line, "job_id"), c.recorded ? "job-9" : "");
    // scheduled_kind is logged only when logind had something scheduled, so it equals c.kind,
    // including "".
    EXPECT_EQ(textOf(line, "scheduled_kind"), c.kind);
    if (c.outcome == CancelOutcome::kLeftAlone) {
      EXPECT_THAT(textOf(line, "note"), HasSubstr("left alone"));
    }
  }
}

// A helper that schedules a reboot of its own while the cancel is under way
// writes its record in the gap between reading the old one and removing
// it: the newer record stays.
TEST(CancelRecordedRebootTest, ARecordWrittenDuringTheCancelIsKept) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  const absl::Time ours = kNow + absl::Seconds(3600);
  ASSERT_TRUE(WriteScheduledReboot(
                  bus.record(), {base::Timestamp::UTC(ours), "job-9", base::Timestamp::UTC(kNow)})
                  .has_value());
  // logind's reboot matches the record exactly, so the command will cancel it.
  scheduleByHand("reboot", ours);
  auto newer =
      json::EncodeCompact(ScheduledReboot{base::Timestamp::UTC(ours + absl::Hours(2)), "job-10",
                                          base::Timestamp::UTC(kNow + absl::Minutes(1))});
  ASSERT_TRUE(newer.has_value());
  const std::string text = *newer + "\n";
  const std::filesystem::path bus_dir =
      std::filesystem::path(bus.record()).parent_path().parent_path();
  // The on-cancel file sits two levels above the record. Its first line names the record's path,
  // and the rest is the newer record's text.
  testsupport::WriteBytes(bus_dir / "on-cancel", bus.record() + "\n" + text);

  CapturedLog log;
  auto done = CancelRecordedReboot(base::Context(), bus.record(), log.logger());
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->outcome, CancelOutcome::kCancelled);
  EXPECT_EQ(countOf(bus.calls(), "CancelScheduledShutdown\n"), 1u);
  // The newer text survives byte for byte, because removeRecord found text different from what was
  // first read.
  EXPECT_EQ(testsupport::ReadBytes(bus.record()), text);
  EXPECT_EQ(recordAt(bus.record()).job_id, "job-10");
}

TEST(CancelRecordedRebootTest, AnUnreadableRecordOrNoLogindIsAFailureThatTouchesNothing) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  scheduleByHand("reboot", kNow);
  const std::string garbage = "{\"at\":\"soon\"}";
  // This text parses as JSON but does not decode into a record, so the command stops before the
  // bus is opened.
  testsupport::WriteBytes(bus.record(), garbage);
  CapturedLog log;
  auto done = CancelRecordedReboot(base::Context(), bus.record(), log.logger());
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Message(), StartsWith("helper: the record " + bus.record()));
  EXPECT_EQ(textOf(log.line(), "outcome"), "failed");
  EXPECT_EQ(textOf(log.line(), "level"), "WARN");
  // Neither the record nor logind's reboot has changed.
  EXPECT_EQ(testsupport::ReadBytes(bus.record()), garbage);
  EXPECT_EQ(scheduledNow().at, kNow);

  testsupport::TempDir none;
  ASSERT_TRUE(WriteScheduledReboot(none.File("r.json"),
                                   {base::Timestamp::UTC(kNow), "", base::Timestamp::UTC(kNow)})
                  .has_value());
  // The system bus address now points at a socket that does not exist, so opening the bus fails
  // after the record has decoded.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + none.File("bus")).c_str(), 1);
  CapturedLog nobus;
  done = CancelRecordedReboot(base::Context(), none.File("r.json"), nobus.logger());
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Message(), StartsWith("helper: connecting to logind over D-Bus: "));
  // The record stays because the failure returns before removeRecord runs.
  EXPECT_TRUE(std::filesystem::exists(none.File("r.json")));
}

// The command as the path unit starts it, and the help.
TEST(CancelRebootProgramTest, ExitsZeroOnceDoneAndOneWhenItCouldNotFindOut) {
  SystemBus bus;
  ASSERT_TRUE(bus.ready());
  RebootRequest req;
  req.delay_seconds = 300;
  req.now = absl::Now();
  req.record_path = bus.record();
  // A real reboot is scheduled along with its record, so the binary has something to cancel.
  ASSERT_TRUE(ScheduleReboot(base::Context(), req).has_value());
  testsupport::TempDir dir;
  auto ran = testsupport::RunToEnd(
      {.argv = {MORLEND_HELPER_BIN, "cancel-reboot"}, .stderr_path = dir.File("err")});
  EXPECT_EQ(ran.status, 0) << testsupport::ReadBytes(dir.File("err"));
  // The command writes its log line to standard error and nothing to standard output.
  EXPECT_EQ(ran.out, "");
  auto line = json::Parse(testsupport::ReadBytes(dir.File("err")));
  ASSERT_TRUE(line.has_value()) << testsupport::ReadBytes(dir.File("err"));
  EXPECT_EQ(textOf(*line, "outcome"), "cancelled");
  EXPECT_EQ(textOf(*line, "component"), "helper");
  EXPECT_FALSE(scheduledNow().any());

  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str(), 1);
  ran = testsupport::RunToEnd(
      {.argv = {MORLEND_HELPER_BIN, "cancel-reboot"}, .stderr_path = dir.File("err")});
  // Without a bus the command cannot learn logind's schedule, so it exits 1 and logs a "failed"
  // line.
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(testsupport::ReadBytes(dir.File("err")), HasSubstr(R"("outcome":"failed")"));
}

TEST(CancelRebootProgramTest, HelpGoesToStandardOutputWithEveryCommand) {
  testsupport::TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    auto ran =
        testsupport::RunToEnd({.argv = {MORLEND_HELPER_BIN, flag}, .stderr_path = dir.File("err")});
    EXPECT_EQ(ran.status, 0) << flag;
    EXPECT_THAT(ran.out, StartsWith("usage: morlend-helper apply-updates|restart-unit|reboot-host\n"
                                    "       morlend-helper cancel-reboot\n"));
    // Help goes only to standard output, with nothing on standard error.
    EXPECT_EQ(testsupport::ReadBytes(dir.File("err")), "") << flag;
  }
  auto ran = testsupport::RunToEnd(
      {.argv = {MORLEND_HELPER_BIN, "--help", "extra"}, .stderr_path = dir.File("err")});
  // An argument after --help is a usage error: exit status 2, with usage on standard error only.
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(testsupport::ReadBytes(dir.File("err")), StartsWith("usage: "));
}

}  // namespace
}  // namespace morlend::helper
