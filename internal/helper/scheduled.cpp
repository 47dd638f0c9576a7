/*
 * Keeps a small JSON record of the reboot the helper scheduled, reads logind's ScheduledShutdown
 * property over D-Bus, and cancels logind's shutdown only when it is a reboot at exactly the
 * recorded microsecond. WriteScheduledReboot and ReadScheduledReboot handle the record file, and
 * StateDirectory chooses the directory it lives in. CancelRecordedReboot ties these together in a
 * fixed order. It reads the record text once and decodes it, opens the system bus, and lets
 * CancelIfScheduledByUs compare and cancel. It then removes the record only if its bytes are still
 * the ones it read, and logs one line saying what happened; each of its failures is logged at
 * warning level before being returned.
 */
#include "internal/helper/scheduled.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "absl/strings/str_split.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/collect/bus.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace morlend::helper {
namespace {

using collect::BusError;
using collect::Call;
using collect::NewCall;

// The instants are compared as whole microseconds, the precision logind keeps. For example, a
// record at T+17 µs matches a logind reboot at T+17 µs but not one at T+18 µs. A "poweroff" at the
// same instant never matches.
bool scheduledByUs(const LogindSchedule& logind, const ScheduledReboot& rec) {
  return logind.kind == "reboot" &&
         absl::ToUnixMicros(logind.at) == absl::ToUnixMicros(rec.at.instant);
}

// The call carries no arguments and drops whatever shutdown logind holds, so callers must first
// have checked that the schedule is the helper's.
base::Result<void> cancelScheduledShutdown(const base::Context& ctx, sd_bus* bus) {
  auto call = NewCall(bus, kLogind, kLogindPath, kLogindManager, "CancelScheduledShutdown");
  if (!call) return base::Failf("helper: cancelling the scheduled reboot: %w", call.error());
  if (auto r = Call(ctx, bus, call->get()); !r) {
    return base::Failf("helper: cancelling the scheduled reboot: %w", r.error());
  }
  return {};
}

// Removes the record unless it changed since it was read as `text`: a
// helper that scheduled a new reboot meanwhile has written a new one.
base::Result<void> removeRecord(const std::string& path, const std::string& text) {
  // The file is read again with the same size cap as the first read. A missing file means it is
  // already gone, which counts as done.
  auto now = base::ReadFile(path, kMaxScheduledRebootBytes);
  if (!now) {
    if (base::Is(now.error(), base::ErrNotExist)) return {};
    return base::Failf("helper: removing the record: %w", now.error());
  }
  // Different text means a newer record has replaced the one read earlier, so it is kept and this
  // still succeeds.
  if (*now != text) return {};
  // ENOENT is tolerated because the file can vanish between the read above and the unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("helper: removing the record: %w", base::PathError("unlink", path, errno));
  }
  return {};
}

// Parsing and strict decoding are checked separately, but both report "unreadable" with the path
// and the cause. A record whose instant is zero is refused, since no logind schedule could match
// it.
base::Result<ScheduledReboot> decodeRecord(const std::string& path, std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return base::Failf("helper: the record %s is unreadable: %w", path, value.error());
  auto rec = json::Decode<ScheduledReboot>(*value, {.strict = true});
  if (!rec) return base::Failf("helper: the record %s is unreadable: %w", path, rec.error());
  if (rec->at.IsZero()) return base::Failf("helper: the record %s gives no instant", path);
  return std::move(*rec);
}

}  // namespace

std::string StateDirectory() {
  // systemd joins several directories with ':'; the units give one.
  const char* given = std::getenv("STATE_DIRECTORY");
  if (given != nullptr) {
    const std::vector<std::string_view> dirs = absl::StrSplit(given, ':');
    // An empty variable splits into one empty piece, so dirs is not empty here; it is the '/' test
    // that rejects both "" and a relative path. For example, "/var/lib/x:/var/lib/y" gives
    // "/var/lib/x".
    if (!dirs.empty() && dirs.front().starts_with('/')) return std::string(dirs.front());
  }
  return kStateDirectory;
}

std::string ScheduledRebootPath() { return StateDirectory() + "/" + kScheduledRebootFile; }

base::Result<void> WriteScheduledReboot(const std::string& path, const ScheduledReboot& rec) {
  // The newline is added after encoding. removeRecord later compares the whole file text, newline
  // included, against what was read.
  auto text = json::EncodeCompact(rec);
  if (!text) return base::Failf("helper: recording the scheduled reboot: %w", text.error());
  // Mode 0600 limits reading and writing to the file's owner.
  if (auto r = base::WriteFileAtomic(path, *text + "\n", 0600); !r) {
    return base::Failf("helper: recording the scheduled reboot: %w", r.error());
  }
  return {};
}

// A missing file gives nullopt rather than an error. Any other read failure is reported with the
// path, and decoding is shared with CancelRecordedReboot through decodeRecord.
base::Result<std::optional<ScheduledReboot>> ReadScheduledReboot(const std::string& path) {
  auto text = base::ReadFile(path, kMaxScheduledRebootBytes);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::nullopt;
    return base::Failf("helper: the record %s is unreadable: %w", path, text.error());
  }
  return decodeRecord(path, *text);
}

base::Result<LogindSchedule> ReadLogindSchedule(const base::Context& ctx, sd_bus* bus) {
  auto get = NewCall(bus, kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "Get");
  if (!get) return base::Failf("helper: reading logind's scheduled shutdown: %w", get.error());
  // Properties.Get takes the interface name and the property name as two strings.
  if (int r = sd_bus_message_append(get->get(), "ss", kLogindManager, "ScheduledShutdown"); r < 0) {
    return base::Failf("helper: reading logind's scheduled shutdown: %w",
                       BusError("building the call", r));
  }
  auto reply = Call(ctx, bus, get->get());
  if (!reply) return base::Failf("helper: reading logind's scheduled shutdown: %w", reply.error());
  const char* kind = nullptr;
  uint64_t usec = 0;
  // The reply is a variant holding a (string, uint64) struct. kind points into the reply message,
  // so it is copied into a std::string while reply is still alive.
  if (int r = sd_bus_message_read(reply->get(), "v", "(st)", &kind, &usec); r < 0) {
    return base::Failf("helper: reading logind's scheduled shutdown: %w",
                       BusError("reading the reply", r));
  }
  LogindSchedule out;
  out.kind = kind != nullptr ? kind : "";
  // Nothing scheduled reads as "" and the infinite instant (2^64-1).
  if (out.kind.empty()) return out;
  // Values above INT64_MAX cannot pass through the signed cast, because 2^64-1 would become
  // negative, so they map to InfiniteFuture. This is reached only when the kind is non-empty.
  out.at = usec > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? absl::InfiniteFuture()
               : absl::FromUnixMicros(static_cast<int64_t>(usec));
  return out;
}

std::string_view ToString(CancelOutcome o) {
  switch (o) {
    case CancelOutcome::kCancelled:
      return "cancelled";
    case CancelOutcome::kLeftAlone:
      return "left_alone";
    case CancelOutcome::kNoneScheduled:
      return "none_scheduled";
  }
  // This return is reached only for a value outside the three enumerators, which the switch does
  // not cover.
  return "unknown";
}

// The order of checks matters: nothing scheduled comes first, then not ours (no record, or a
// different kind or microsecond), and only then the cancel. logind is read once, so the outcome
// reflects that single reading.
base::Result<Cancellation> CancelIfScheduledByUs(const base::Context& ctx, sd_bus* bus,
                                                 const std::optional<ScheduledReboot>& rec) {
  Cancellation out;
  out.logind = TRY(ReadLogindSchedule(ctx, bus));
  if (!out.logind.any()) {
    out.outcome = CancelOutcome::kNoneScheduled;
  } else if (!rec || !scheduledByUs(out.logind, *rec)) {
    out.outcome = CancelOutcome::kLeftAlone;
  } else {
    TRY(cancelScheduledShutdown(ctx, bus));
    out.outcome = CancelOutcome::kCancelled;
  }
  return out;
}

base::Result<Cancellation> CancelRecordedReboot(const base::Context& ctx,
                                                const std::string& record_path,
                                                const base::log::Logger& log) {
  // attrs grows as the command proceeds, so a failure logs whatever was learned so far, plus
  // outcome "failed" and the error.
  std::vector<base::log::Attr> attrs = {{"record", record_path}};
  auto fail = [&](const base::Error& err) -> base::Result<Cancellation> {
    attrs.emplace_back("outcome", "failed");
    attrs.emplace_back("error", err);
    log.Log(base::log::Level::kWarn, "helper cancel-reboot", attrs);
    return std::unexpected(err);
  };

  // The text as read, so that a record a helper writes meanwhile is kept.
  auto text = base::ReadFile(record_path, kMaxScheduledRebootBytes);
  // rec stays empty when there is no record file, and CancelIfScheduledByUs then never cancels
  // anything.
  std::optional<ScheduledReboot> rec;
  if (text) {
    auto decoded = decodeRecord(record_path, *text);
    if (!decoded) return fail(decoded.error());
    rec = std::move(*decoded);
    // The record's fields are added before the bus is opened, so they appear in the log even if a
    // later step fails.
    attrs.emplace_back("reboot_at", rec->at);
    if (!rec->job_id.empty()) attrs.emplace_back("job_id", rec->job_id);
    attrs.emplace_back("recorded_at", rec->recorded_at);
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    return fail(base::Errorf("helper: the record %s is unreadable: %w", record_path, text.error()));
  }

  auto bus = collect::OpenSystemBus(ctx);
  if (!bus) return fail(base::Errorf("helper: connecting to logind over D-Bus: %w", bus.error()));
  auto done = CancelIfScheduledByUs(ctx, bus->get(), rec);
  if (!done) return fail(done.error());
  // logind's schedule is logged only when something was scheduled, because an empty kind comes
  // with the epoch as its instant.
  if (done->logind.any()) {
    attrs.emplace_back("scheduled_kind", done->logind.kind);
    attrs.emplace_back("scheduled_at", done->logind.at);
  }
  // Whichever way it went, the recorded reboot is no longer pending:
  // logind holds one schedule, and it is not (or no longer) that one.
  if (rec) {
    // The text from the first read is passed so that a record rewritten during the cancel
    // survives. text holds a value here because rec is set only after a successful read.
    if (auto r = removeRecord(record_path, *text); !r) return fail(r.error());
  }
  attrs.emplace_back("outcome", ToString(done->outcome));
  switch (done->outcome) {
    case CancelOutcome::kCancelled:
      attrs.emplace_back("note", "the reboot the helper scheduled is cancelled");
      break;
    case CancelOutcome::kLeftAlone:
      attrs.emplace_back("note",
                         "the scheduled shutdown is not one the helper scheduled: left alone "
                         "(shutdown -c cancels it)");
      break;
    case CancelOutcome::kNoneScheduled:
      // With no record and nothing scheduled, there was nothing to act on at all.
      attrs.emplace_back(
          "note", rec ? "the recorded reboot is no longer scheduled" : "no shutdown is scheduled");
      break;
  }
  log.Log(base::log::Level::kInfo, "helper cancel-reboot", attrs);
  // The Cancellation returned carries logind's schedule as it was before any cancel.
  return *done;
}

}  // namespace morlend::helper
