// Normalize + DigestBytes on a facts-like document of about 1 MiB, against
// nlohmann/json doing the same work (parse, dump with sorted keys, SHA-256).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "internal/canonical/canonical.h"
#include "internal/canonical/digest.h"
#include "internal/json/writer.h"

namespace {

using namespace morlend;

// Hundreds of package and unit records with nested objects and non-ASCII
// text, written with indentation as a collector would, ~1 MiB.
std::string factsDocument() {
  // A fixed seed makes the document the same bytes on every run, so timings from separate runs
  // compare.
  std::mt19937 rng(42);
  // Joins n parts picked at random; the modulus 14 must equal the number of entries in k_parts.
  auto word = [&](int n) {
    // The Latin, Cyrillic and CJK parts put multi-byte UTF-8 into strings, so the eight-byte scan
    // in writeString meets high bytes that it must pass through raw.
    static const char* k_parts[] = {"lib",    "ssl", "python3", "core", "utils", "é",      "ü",
                                    "данные", "gnu", "x11",     "日本", "-dev",  "common", "data"};
    std::string s;
    for (int i = 0; i < n; ++i) s += k_parts[rng() % 14];
    return s;
  };
  json::Value facts;
  facts.Set("schemaVersion", 3);
  facts.Set("hostname", "host-01.example");
  json::Value os;
  os.Set("id", "debian");
  os.Set("versionId", "12");
  os.Set("prettyName", "Debian GNU/Linux 12 (bookworm)");
  facts.Set("os", std::move(os));
  json::Value packages = json::Value::EmptyArray();
  // 2600 package records and 900 unit records give the document its size; change these counts to
  // scale it.
  for (int i = 0; i < 2600; ++i) {
    json::Value p;
    p.Set("name", word(3));
    p.Set("version", std::to_string(rng() % 10) + "." + std::to_string(rng() % 100) + "-" +
                         std::to_string(rng() % 9) + "+deb12u" + std::to_string(rng() % 5));
    p.Set("architecture", i % 7 ? "amd64" : "all");
    // Integers only: Normalize refuses a fraction or an exponent with ErrFloatingPoint, which
    // would make every iteration fail.
    p.Set("installedSize", static_cast<int64_t>(rng() % 100000));
    p.Set("security", rng() % 5 == 0);
    json::Value origin;
    origin.Set("archive", "bookworm-security");
    origin.Set("label", "Debian-Security");
    p.Set("origin", std::move(origin));
    // The quote, tab and newline force the byte-by-byte escape branch of writeString on every
    // package.
    p.Set("description", word(6) + " \"quoted\"\ttext\n");
    packages.Append(std::move(p));
  }
  facts.Set("packages", std::move(packages));
  json::Value units = json::Value::EmptyArray();
  for (int i = 0; i < 900; ++i) {
    json::Value u;
    u.Set("name", word(2) + ".service");
    u.Set("activeState", i % 3 ? "active" : "inactive");
    u.Set("subState", "running");
    u.Set("since", "2026-12-15T18:00:00Z");
    u.Set("restarts", static_cast<int64_t>(i % 4));
    units.Append(std::move(u));
  }
  facts.Set("units", std::move(units));
  // Indented output gives Normalize white space to strip, as it would have in a collector's text.
  return json::WriteIndented(facts);
}

// Built once on first use and shared by every benchmark; main calls this first, so the build cost
// falls outside the timed loops.
const std::string& document() {
  static const std::string doc = factsDocument();
  return doc;
}

// Produces a "sha256:" prefix and lower-case hex, so the comparison also pays for formatting; a
// 32-byte digest yields 7 + 64 = 71 characters.
std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

void BM_NormalizeDigest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto canon = canonical::Normalize(doc);
    // Stops this benchmark with the error's message rather than timing a failing path.
    if (!canon) {
      state.SkipWithError(canon.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(canonical::DigestBytes(*canon));
  }
  // Counts input bytes rather than canonical bytes, so the throughput of every benchmark is
  // measured against the same document size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NormalizeDigest)->Unit(benchmark::kMillisecond);

void BM_NormalizeTreeDigest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto canon = canonical::detail::NormalizeTree(doc);
    if (!canon) {
      state.SkipWithError(canon.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(canonical::DigestBytes(*canon));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NormalizeTreeDigest)->Unit(benchmark::kMillisecond);

// The two halves of BM_NormalizeDigest, to see where the time goes.
void BM_NormalizeOnly(benchmark::State& state) {
  const std::string& doc = document();
  // DoNotOptimize keeps the result alive so that the call is not elided; errors are not checked
  // here.
  for (auto _ : state) benchmark::DoNotOptimize(canonical::Normalize(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NormalizeOnly)->Unit(benchmark::kMillisecond);

void BM_DigestOnly(benchmark::State& state) {
  // Normalizes once outside the loop so only digesting is timed, while the bytes reported still
  // come from the input document.
  const std::string canon = *canonical::Normalize(document());
  for (auto _ : state) benchmark::DoNotOptimize(canonical::DigestBytes(canon));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpDigest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // nlohmann::json keeps objects in a sorted map by default, so a parse followed by a compact
    // dump() does the same parse, sort and write work.
    const std::string dumped = nlohmann::json::parse(doc).dump();
    benchmark::DoNotOptimize(sha256Hex(dumped));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannDumpDigest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Written to stderr, which keeps it out of the benchmark report, and building the document here
  // keeps that cost out of the first timing.
  std::fprintf(stderr, "document: %zu bytes\n", document().size());
  benchmark::Initialize(&argc, argv);
  // Exits with status 1 when flags are left that the library did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
