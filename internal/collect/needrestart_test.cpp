/*
 * Tests the needrestart path from raw batch output to the reboot report. ParseNeedrestart reads
 * the NEEDRESTART- keys into a NeedrestartResult. FinishNeedrestart and RunNeedrestartOn add
 * whether the tool is installed, failed and ran as root. RebootMarkerAt reads the marker file and
 * its package list, and CombineRebootSignals merges all of these into the report whose required,
 * conclusive, source, reasons and caps are checked here. Files and scripts live in a temporary
 * directory that a Host points at.
 */
#include "internal/collect/needrestart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/collect/test_util.h"
#include "internal/json/record.h"

namespace morlend::collect {
namespace {

using testing::Fixture;
using testing::WriteFile;
using testing::WriteScript;

// Parsing alone leaves installed and failed false; only the finishing and running steps set them.
TEST(ParseNeedrestart, ReadsTheBatchKeys) {
  auto r = ParseNeedrestart(Fixture("needrestart-kernel.txt"));
  EXPECT_EQ(r.kernel_status, 3);
  EXPECT_EQ(r.running_kernel, "6.8.0-40-generic");
  EXPECT_EQ(r.expected_kernel, "6.8.0-45-generic");
  EXPECT_EQ(r.services,
            (std::vector<std::string>{"cron.service", "ssh.service", "systemd-journald.service"}));
  EXPECT_FALSE(r.installed);
  EXPECT_FALSE(r.failed);
}

// KSTA takes only a whole signed decimal that fits in int64, so overflow, decimals and empty
// values stay 0, and a bad later line keeps the earlier value (2 then x gives 2). Keys and values
// are trimmed, CR included, and a later KCUR replaces an earlier one. Empty SVC values are
// dropped, lower-case keys are ignored, and service bytes, NUL and 0xff included, are kept as they
// are.
TEST(ParseNeedrestart, OddInput) {
  struct Case {
    std::string in;
    int64_t ksta;
    std::string kcur;
    std::vector<std::string> svc;
  } cases[] = {
      {"NEEDRESTART-KSTA: abc\n", 0, "", {}},
      {"NEEDRESTART-KSTA: 99999999999999999999999\n", 0, "", {}},
      {"NEEDRESTART-KSTA: 2\nNEEDRESTART-KSTA: x\n", 2, "", {}},
      {"NEEDRESTART-KSTA: +3\n", 3, "", {}},
      {"NEEDRESTART-KSTA: -1\n", -1, "", {}},
      {"NEEDRESTART-KSTA: 3.0\n", 0, "", {}},
      {"NEEDRESTART-KSTA:\n", 0, "", {}},
      {"  NEEDRESTART-KCUR :  a:b  \r\nNEEDRESTART-KCUR: c\n", 0, "c", {}},
      {"NEEDRESTART-SVC:\nNEEDRESTART-SVC: x.service\nNEEDRESTART-SVC:   \n", 0, "", {"x.service"}},
      {"no colon here\nneedrestart-svc: lower.service\n", 0, "", {}},
      {std::string("NEEDRESTART-SVC: a\0b\xff\n", 22), 0, "", {std::string("a\0b\xff", 4)}},
      // A line over 64 KiB ends the parse; what came before stays.
      {"NEEDRESTART-KSTA: 2\nNEEDRESTART-SVC: " + std::string(70000, 's') +
           "\nNEEDRESTART-SVC: late.service\n",
       2,
       "",
       {}},
  };
  // Only the first 60 bytes label a failure, which keeps the 70000-byte case readable.
  for (const auto& c : cases) {
    auto r = ParseNeedrestart(c.in);
    EXPECT_EQ(r.kernel_status, c.ksta) << c.in.substr(0, 60);
    EXPECT_EQ(r.running_kernel, c.kcur) << c.in.substr(0, 60);
    EXPECT_EQ(r.services, c.svc) << c.in.substr(0, 60);
  }
}

// A runner error is dropped when the output holds a service or a kernel status. A running kernel
// alone is not usable, so the error comes back with its message unchanged and failed set.
TEST(FinishNeedrestart, RunnerErrorCountsOnlyWithoutUsableOutput) {
  const base::Error exit1("run: /usr/sbin/needrestart: exit status 1");
  auto with_services = FinishNeedrestart("NEEDRESTART-SVC: a.service\n", exit1);
  EXPECT_FALSE(with_services.error.has_value());
  EXPECT_FALSE(with_services.result.failed);
  EXPECT_TRUE(with_services.result.installed);
  // ran_as_root follows the effective uid, so the test holds whether or not it runs as root.
  EXPECT_EQ(with_services.result.ran_as_root, geteuid() == 0);

  auto with_status = FinishNeedrestart("NEEDRESTART-KSTA: 1\n", exit1);
  EXPECT_FALSE(with_status.error.has_value());

  auto nothing = FinishNeedrestart("NEEDRESTART-KCUR: 6.1\n", exit1);
  ASSERT_TRUE(nothing.error.has_value());
  EXPECT_EQ(nothing.error->Message(), exit1.Message());
  EXPECT_TRUE(nothing.result.failed);

  // Empty output with no runner error is a clean run, not a failure.
  auto clean = FinishNeedrestart("", std::nullopt);
  EXPECT_FALSE(clean.error.has_value());
  EXPECT_FALSE(clean.result.failed);
}

// Builds a result with no services; ran_as_root defaults to true, which makes the service scan
// complete.
NeedrestartResult resultOf(bool installed, bool failed, int64_t ksta, std::string kcur = "",
                           std::string kexp = "", bool root = true) {
  NeedrestartResult r;
  r.installed = installed;
  r.failed = failed;
  r.kernel_status = ksta;
  r.running_kernel = std::move(kcur);
  r.expected_kernel = std::move(kexp);
  r.ran_as_root = root;
  return r;
}

// The marker alone makes the answer required and conclusive, and it outweighs a failed
// needrestart. An installed needrestart gives required for KSTA 2 or 3 and a conclusive no for 0
// or 1. A failure without the marker, or no needrestart at all, is inconclusive. Sources are
// joined with ", ".
TEST(CombineRebootSignals, OutcomeTable) {
  struct Case {
    const char* name;
    bool marker;
    NeedrestartResult nr;
    bool required, conclusive;
    std::string source;
  } cases[] = {
      {"marker only", true, resultOf(false, false, 0), true, true, "/var/run/reboot-required"},
      {"marker and KSTA 3", true, resultOf(true, false, 3), true, true,
       "/var/run/reboot-required, needrestart (KSTA 3)"},
      {"KSTA 2", false, resultOf(true, false, 2), true, true, "needrestart (KSTA 2)"},
      {"KSTA 1", false, resultOf(true, false, 1), false, true,
       "needrestart reports no reboot needed"},
      {"KSTA 0", false, resultOf(true, false, 0), false, true,
       "needrestart reports no reboot needed"},
      {"failed", false, resultOf(true, true, 0), false, false, "needrestart failed"},
      {"marker and failed", true, resultOf(true, true, 0), true, true, "/var/run/reboot-required"},
      {"absent", false, resultOf(false, false, 0), false, false,
       "no reboot marker and needrestart is not installed"},
      // A status from a needrestart that is not installed cannot count.
      {"not installed KSTA 3", false, resultOf(false, false, 3), false, false,
       "no reboot marker and needrestart is not installed"},
  };
  for (const auto& c : cases) {
    auto r = CombineRebootSignals(c.marker, {}, c.nr);
    EXPECT_EQ(r.required, c.required) << c.name;
    EXPECT_EQ(r.conclusive, c.conclusive) << c.name;
    EXPECT_EQ(r.source, c.source) << c.name;
  }
}

// Marker packages come first, then one kernel line built as "kernel EXPECTED installed, RUNNING
// running". Services keep their given order. Passing root as false makes service_scan_complete
// false.
TEST(CombineRebootSignals, KernelReasonServicesAndCaps) {
  auto r = CombineRebootSignals(false, {}, ParseNeedrestart(Fixture("needrestart-kernel.txt")));
  EXPECT_TRUE(r.reasons.empty()) << "not installed: the parse alone is no signal";

  NeedrestartResult nr = resultOf(true, false, 3, "6.8.0-40-generic", "6.8.0-45-generic", false);
  nr.services = {"b.service", "a.service"};
  r = CombineRebootSignals(true, {"linux-image-6.8.0-45-generic"}, nr);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{
                           "linux-image-6.8.0-45-generic",
                           "kernel 6.8.0-45-generic installed, 6.8.0-40-generic running"}));
  EXPECT_EQ(r.services, (std::vector<std::string>{"b.service", "a.service"}));
  EXPECT_FALSE(r.service_scan_complete);
  EXPECT_FALSE(r.reasons_truncated);

  // When the expected kernel equals the running one or is empty, there is no kernel reason, though
  // the answer is still required.
  for (const std::string kexp : {"6.8.0-40-generic", ""}) {
    auto same = CombineRebootSignals(false, {}, resultOf(true, false, 3, "6.8.0-40-generic", kexp));
    EXPECT_TRUE(same.required);
    EXPECT_TRUE(same.reasons.empty()) << kexp;
    EXPECT_TRUE(same.service_scan_complete);
  }

  // 100 package names fill the reasons cap, so the kernel reason from "a"/"b" is dropped and
  // reasons_truncated is set. With KSTA 1 there is no kernel reason, so nothing is dropped.
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("pkg" + std::to_string(i));
  auto full = CombineRebootSignals(true, hundred, resultOf(true, false, 3, "a", "b"));
  EXPECT_EQ(full.reasons, hundred);
  EXPECT_TRUE(full.reasons_truncated);
  auto exact = CombineRebootSignals(true, hundred, resultOf(true, false, 1));
  EXPECT_FALSE(exact.reasons_truncated);

  // Empty reasons and services are left out of the JSON. serviceScanComplete is false because the
  // result was not from root.
  auto text =
      json::EncodeCompact(CombineRebootSignals(true, {}, resultOf(false, false, 0, "", "", false)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"required":true,"serviceScanComplete":false,"conclusive":true,"source":"/var/run/reboot-required"})");
}

// The marker counts as present once its file exists. List lines are trimmed, CR included, and
// blank ones are skipped. Of 1 + 149 names only the first 100 are kept, so the last is pkg98, and
// those 100 combine without truncation.
TEST(RebootMarker, MarkerAndPackageList) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host host;
  host.reboot_marker = dir + "/reboot-required";
  host.reboot_packages = dir + "/reboot-required.pkgs";
  auto none = RebootMarkerAt(host);
  EXPECT_FALSE(none.present);

  WriteFile(host.reboot_marker, "*** System restart required ***\n");
  auto no_list = RebootMarkerAt(host);
  EXPECT_TRUE(no_list.present);
  EXPECT_TRUE(no_list.packages.empty());

  WriteFile(host.reboot_packages, "");
  EXPECT_TRUE(RebootMarkerAt(host).packages.empty());

  std::string list = "  linux-image-6.8.0-45-generic \r\n\n\n";
  for (int i = 0; i < 149; ++i) list += "pkg" + std::to_string(i) + "\n";
  WriteFile(host.reboot_packages, list);
  auto many = RebootMarkerAt(host);
  ASSERT_EQ(many.packages.size(), 100u);
  EXPECT_EQ(many.packages[0], "linux-image-6.8.0-45-generic");
  EXPECT_EQ(many.packages[99], "pkg98");
  auto r = CombineRebootSignals(many.present, many.packages, NeedrestartResult{});
  EXPECT_EQ(r.reasons.size(), 100u);
  EXPECT_FALSE(r.reasons_truncated);

  // An unreadable list is an empty one.
  host.reboot_packages = dir;
  EXPECT_TRUE(RebootMarkerAt(host).present);
  EXPECT_TRUE(RebootMarkerAt(host).packages.empty());
}

// The written script exits 9 unless it is called with exactly "-b -r l", so a wrong argument list
// shows up as an unexpected result.
TEST(RunNeedrestart, RunsTheToolAndReadsItsReport) {
  const testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  Host host;
  host.needrestart = dir + "/needrestart";
  host.allowlist = {host.needrestart};

  auto absent = RunNeedrestartOn(host, base::Context());
  EXPECT_FALSE(absent.error.has_value());
  // A missing executable equals the default result: not installed, not failed, no error.
  EXPECT_EQ(absent.result, NeedrestartResult{});

  WriteScript(dir, "needrestart",
              "[ \"$*\" = '-b -r l' ] || exit 9\ncat " +
                  testing::FixturePath("needrestart-kernel.txt") + "\nexit 1\n");
  auto got = RunNeedrestartOn(host, base::Context());
  // The streamed message is only built when the expectation fails, that is, when an error is
  // present.
  EXPECT_FALSE(got.error.has_value()) << got.error->Message();
  EXPECT_TRUE(got.result.installed);
  EXPECT_FALSE(got.result.failed);
  EXPECT_EQ(got.result.kernel_status, 3);
  EXPECT_EQ(got.result.services.size(), 3u);

  // Exit 2 with only stderr gives no usable output, so the runner error stands and the tool counts
  // as installed but failed.
  WriteScript(dir, "needrestart", "echo 'Error: cannot read /proc' >&2\nexit 2\n");
  auto failed = RunNeedrestartOn(host, base::Context());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->Message(), "run: " + host.needrestart + ": exit status 2");
  EXPECT_TRUE(failed.result.failed);
  EXPECT_TRUE(failed.result.installed);

  // Present but off the allow-list: no result at all from the runner.
  host.allowlist = {};
  // The file exists, so installed is true, but the refusal marks the result failed and comes back
  // as ErrNotAllowed.
  auto refused = RunNeedrestartOn(host, base::Context());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(base::Is(*refused.error, run::ErrNotAllowed));
  EXPECT_TRUE(refused.result.installed);
  EXPECT_TRUE(refused.result.failed);
}

}  // namespace
}  // namespace morlend::collect
