// show: the enrolled hosts with their last heartbeat, and every result.
#include "absl/strings/str_join.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/format.h"
#include "internal/json/writer.h"

namespace morlend::devcp {
namespace {

constexpr size_t kDetailWidth = 72;

// `text` cut to `width` bytes on a character boundary, marked when cut.
std::string clip(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  size_t end = width - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string firstLine(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' '))
    text.remove_prefix(1);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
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
    text = firstLine(r.output);
  } else if (!r.result.is_null()) {
    text = summarise(r.result);
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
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
  out += base::Sprintf("  jobs              %d queued, %d delivered\n", store.QueuedCount(host),
                       store.DeliveredCount(host));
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
  }
  return out;
}

}  // namespace

int ShowCommand(Args args) {
  base::flags::FlagSet fs("show");
  std::string dir;
  const std::string* host = fs.String("host", "", "show only this host");
  if (auto status = ParseWithDir(fs, args, dir)) return *status;
  auto text = show(dir, *host);
  if (!text) return ReportFailure(text.error());
  WriteAll(1, *text);
  return 0;
}

}  // namespace morlend::devcp
