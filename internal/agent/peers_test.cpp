// The test peers of this package end with the test that started them: a
// test process that is killed outright (a crash, a runner's timeout) leaves
// no server running and no server holding its output pipe, which a test
// runner reads until every writer has closed it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/launch.h"
#include "internal/testsupport/results.h"
#include "internal/testsupport/servers.h"
#include "internal/testsupport/standin.h"

namespace morlend::agent {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::TempDir;

void reportPid(int fd, const std::string& name, long id) {
  const std::string line = name + " " + std::to_string(id) + "\n";
  (void)testsupport::WriteAll(fd, line);
}

TEST(Peers, EndWithAKilledTestProcessAndReleaseItsOutput) {
  TempDir dir;
  testsupport::TestPKI pki;
  pki.WriteServerFiles(dir.path());
  const testsupport::Aftermath a = testsupport::StartThenKill(
      [&](int report) {
        // The objects are never destroyed: the process is killed while
        // they run, as a crashed test would be. Their own temporary
        // directories go below this test's.
        std::filesystem::create_directory(dir.File("tmp"));
        ::setenv("TMPDIR", dir.File("tmp").c_str(), 1);
        auto* nginx = new testsupport::Nginx;
        if (nginx->Start(dir.path(), "location / { return 200 '{}'; }").empty()) {
          reportPid(report, "nginx", nginx->pid());
        }
        auto* helpers =
            new testsupport::StandInHelpers(dir.path(), {{"stall", "reboot-host.sock"}});
        reportPid(report, "stand_in_helper", -helpers->pid());
        auto* cp = new testsupport::EnrolledControlPlane;
        reportPid(report, "control_plane", cp->pid());
        const std::string bus = testsupport::Sh(
            "/usr/bin/python3 " +
            testsupport::SourcePath("internal/testsupport/testdata/system_bus.py") + " " +
            dir.path() + " --lifetime 300 --owner " + std::to_string(::getpid()));
        reportPid(report, "system_bus", -std::atol(bus.c_str()));
      },
      std::chrono::seconds(20));
  ASSERT_THAT(a.error, IsEmpty());
  // Every peer started, each with an id of its own.
  ASSERT_THAT(a.started, SizeIs(4));
  for (const std::string& s : a.started) {
    EXPECT_NE(std::atol(s.substr(s.find(' ') + 1).c_str()), 0) << s;
  }
  EXPECT_THAT(a.left, IsEmpty());
  EXPECT_TRUE(a.streams_closed) << "a peer still holds the killed test's output pipe";
}

}  // namespace
}  // namespace morlend::agent
