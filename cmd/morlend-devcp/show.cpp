// show: the enrolled hosts with their last heartbeat, and every result;
// or one job with its results whole.
#include <optional>

#include "absl/strings/str_join.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/json/writer.h"

namespace morlend::devcp {
namespace {

constexpr size_t kDetailWidth = 72;

// `text` cut to at most `width` bytes and marked "..." when cut: after
// the last whole word that fits, or on a character boundary when the
// first word alone is too long.
std::string clip(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  size_t end = width - 3;
  const size_t space = text.substr(0, end + 1).find_last_of(' ');
  if (space != std::string_view::npos && space > 0) {
    end = space;
  } else {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string firstLine(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' '))
    text.remove_prefix(1);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// The lines of `text`; a carriage return ends one too (progress output).
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of("\r\n"), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The text up to the next blank, taken off the front of `text`.
std::string_view word(std::string_view& text) {
  const size_t end = std::min(text.find(' '), text.size());
  const std::string_view w = text.substr(0, end);
  text.remove_prefix(end);
  return w;
}

// "(VERSION)" taken off the front of `text`, without its parentheses;
// nullopt when `text` does not start with one.
std::optional<std::string_view> version(std::string_view& text) {
  std::string_view rest = text;
  const std::string_view w = word(rest);
  if (w.size() < 3 || w.front() != '(' || w.back() != ')') return std::nullopt;
  text = rest;
  return w.substr(1, w.size() - 2);
}

// What an update changed, from dpkg's lines in apt-get's transcript:
// "Unpacking NAME (NEW) over (OLD) ..." for an upgrade, "Unpacking NAME
// (NEW) ..." for a package newly installed. Empty when it has none.
std::string packagesChanged(std::string_view output) {
  std::vector<std::string> changed;
  for (std::string_view line : linesOf(output)) {
    if (!consume(line, "Unpacking ")) continue;
    const std::string name(word(line));
    if (name.empty() || !consume(line, " ")) continue;
    const std::optional<std::string_view> to = version(line);
    if (!to) continue;
    if (consume(line, " over ")) {
      if (const std::optional<std::string_view> from = version(line))
        changed.push_back(name + " " + std::string(*from) + " \u2192 " + std::string(*to));
    } else {
      changed.push_back(name + " " + std::string(*to) + " (new)");
    }
  }
  return absl::StrJoin(changed, ", ");
}

// apt-get's count of what it did ("1 upgraded, 0 newly installed, ..."),
// or empty.
std::string aptSummary(std::string_view output) {
  for (std::string_view line : linesOf(output)) {
    if (line.find(" upgraded, ") != std::string_view::npos &&
        line.find(" newly installed") != std::string_view::npos)
      return std::string(base::TrimSpace(line));
  }
  return "";
}

// One line for a structured result: each top-level member with a scalar
// as it is, a list by its length and an object as {...}.
std::string summarise(const json::Value& v) {
  if (!v.is_object()) return json::WriteCompact(v);
  std::vector<std::string> parts;
  for (const json::Member& m : v.object()) {
    std::string value;
    switch (m.value.kind()) {
      case json::Kind::kArray:
        value = base::Sprintf("[%d]", m.value.array().size());
        break;
      case json::Kind::kObject:
        value = "{...}";
        break;
      case json::Kind::kString:
        value = m.value.text();
        break;
      default:
        value = json::WriteCompact(m.value);
    }
    parts.push_back(m.key + "=" + value);
  }
  return absl::StrJoin(parts, " ");
}

std::string detail(const protocol::ResultRequest& r) {
  std::string text;
  if (!r.error.empty()) {
    text = r.error;
  } else if (!r.output.empty()) {
    // An update's transcript starts with apt-get reading its lists; what
    // a person wants to know is which packages it changed.
    text = packagesChanged(r.output);
    if (!text.empty() && r.output_truncated) text += " (the output was cut; maybe more)";
    if (text.empty()) text = aptSummary(r.output);
    if (text.empty()) text = firstLine(r.output);
  } else if (!r.result.is_null()) {
    text = summarise(r.result);
  }
  // One line, and no control character for the terminal to act on.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text.empty() ? "-" : clip(text, kDetailWidth);
}

base::Result<std::string> hostBlock(const Store& store, const std::string& host) {
  const HostRecord rec = TRY(store.LoadHost(host));
  std::string out = base::Sprintf("host %s\n", host);
  out += base::Sprintf("  enrolled          %s\n", rec.enrolled_at);
  out += base::Sprintf(
      "  certificate       %s, valid until %s%s\n", rec.cert_serial, rec.cert_not_after,
      rec.renewed_at.IsZero() ? std::string() : base::Sprintf(" (renewed %s)", rec.renewed_at));
  const auto hb = TRY(store.LoadHeartbeat(host));
  if (!hb) {
    out += "  last heartbeat    never\n";
  } else {
    out += base::Sprintf("  last heartbeat    %s, agent %s, uptime %ds%s\n", hb->received_at,
                         hb->agent_version, hb->uptime_seconds,
                         hb->documents ? ", with documents" : "");
    out += base::Sprintf("  clock offset      %ds\n", hb->clock_offset_seconds);
    out += base::Sprintf("  paused            %s\n", hb->paused ? "yes" : "no");
    out += base::Sprintf("  facts digest      %s\n", hb->facts_digest);
    out += base::Sprintf("  policy digest     %s\n", hb->policy_digest);
    out += base::Sprintf("  signers digest    %s\n", hb->signers_digest);
  }
  size_t awaiting = 0, closed = 0;
  const std::vector<std::string> delivered = store.DeliveredIDs(host);
  for (const std::string& id : delivered) {
    const DeliveredState state = store.StateOf(host, id);
    if (state.answered) continue;
    state.closed ? ++closed : ++awaiting;
  }
  std::vector<std::string> open;
  if (awaiting > 0) open.push_back(base::Sprintf("%d awaiting its result", awaiting));
  if (closed > 0) open.push_back(base::Sprintf("%d no longer offered", closed));
  out +=
      base::Sprintf("  jobs              %d queued, %d delivered%s\n", store.QueuedCount(host),
                    delivered.size(), open.empty() ? "" : " (" + absl::StrJoin(open, ", ") + ")");
  return out;
}

base::Result<std::string> show(const std::string& dir, const std::string& only) {
  const Store store = TRY(Store::Open(dir));
  std::vector<std::string> hosts;
  if (!only.empty()) {
    TRY(store.LoadHost(only));
    hosts.push_back(only);
  } else {
    hosts = TRY(store.Hosts());
  }
  std::string out;
  std::vector<std::vector<std::string>> rows = {
      {"HOST", "JOB", "INTENT", "STATUS", "RECEIVED", "DETAIL"}};
  for (const std::string& host : hosts) {
    out += TRY(hostBlock(store, host));
    for (const StoredResult& r : TRY(store.Results(host))) {
      // The intent is the job's own, from the copy that was delivered.
      std::string intent = "?";
      if (auto job = store.FindJob(r.result.job_id); job) {
        if (auto v = json::Parse(job->text);
            v && v->Find("intent") && v->Find("intent")->is_string())
          intent = v->Find("intent")->text();
      }
      rows.push_back({host, r.result.job_id, intent, r.result.status,
                      r.received_at.RFC3339Seconds(), detail(r.result)});
    }
  }
  if (hosts.empty()) out += "no hosts are enrolled\n";
  if (rows.size() > 1) {
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
      for (size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    out += "\n";
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      out += line + "\n";
    }
    out += base::Sprintf(
        "\nDETAIL is a result's error, the packages an update changed, a read's summary or the\n"
        "first line of its output; `morlend-devcp show %s --job JOB` prints it whole.\n",
        dir);
  }
  return out;
}

// `text` with every line indented by `indent`, ending in a line feed. A
// carriage return ends a line too (progress output), and any other control
// character is shown as \xNN: the text comes from the host, and a terminal
// would act on an escape sequence.
std::string indented(std::string_view text, std::string_view indent) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  std::string out(indent);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\n" + std::string(indent);
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\n";
}

// One job and every result reported for it, whole.
base::Result<std::string> showJob(const std::string& dir, const std::string& job_id) {
  const Store store = TRY(Store::Open(dir));
  const FoundJob found = TRY(store.FindJob(job_id));
  std::string out = base::Sprintf("job %s for host %s\n", job_id, found.host_id);
  if (auto job = json::Parse(found.text); job) out += indented(json::WriteIndented(*job), "  ");
  size_t count = 0;
  for (const StoredResult& stored : TRY(store.Results(found.host_id))) {
    const protocol::ResultRequest& r = stored.result;
    if (r.job_id != job_id) continue;
    ++count;
    out += base::Sprintf("\nresult received %s: %s, exit code %d\n",
                         stored.received_at.RFC3339Seconds(), r.status, r.exit_code);
    out += base::Sprintf("  started %s, finished %s\n", r.started_at, r.finished_at);
    if (!r.error.empty()) out += "  error:\n" + indented(r.error, "    ");
    if (!r.output.empty()) {
      out += r.output_truncated ? "  output (cut short by the agent):\n" : "  output:\n";
      out += indented(r.output, "    ");
    }
    if (!r.result.is_null()) out += "  result:\n" + indented(json::WriteIndented(r.result), "    ");
  }
  const DeliveredState state = store.StateOf(found.host_id, job_id);
  if (count == 0 && state.closed) {
    out += base::Sprintf("\nno result: not offered since %s: %s\n", state.closed->closed_at,
                         state.closed->reason);
  } else if (count == 0) {
    out += store.Delivered(found.host_id, job_id)
               ? "\nno result yet (delivered; offered again at every poll until one arrives or "
                 "its window closes)\n"
               : "\nno result yet (queued)\n";
  } else {
    out += base::Sprintf("\nstored in %s\n",
                         store.HostPath(found.host_id, "results/" + job_id + ".json"));
  }
  return out;
}

}  // namespace

int ShowCommand(Args args) {
  base::flags::FlagSet fs("show");
  std::string dir;
  const std::string* host = fs.String("host", "", "show only this host");
  const std::string* job =
      fs.String("job", "", "show this job and its results whole (the table cuts them to a line)");
  if (auto status = ParseWithDir(fs, args, dir)) return *status;
  if (!job->empty() && !host->empty()) {
    WriteAll(2, "morlend-devcp show: --job and --host do not go together\n\n" + UsageText());
    return 2;
  }
  auto text = job->empty() ? show(dir, *host) : showJob(dir, *job);
  if (!text) return ReportFailure(text.error());
  WriteAll(1, *text);
  return 0;
}

}  // namespace morlend::devcp
