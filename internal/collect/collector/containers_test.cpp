// CollectContainersFrom over fixture trees shaped like /proc and
// /sys/fs/cgroup on hosts running Docker (systemd and cgroupfs drivers),
// Kubernetes, hidepid and private cgroup namespaces.
#include "internal/collect/collector/containers.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/record.h"

namespace morlend::collect::collector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Repeats one character 64 times, so any lower-case hex digit gives a well-formed container id;
// id('a') has the short id "aaaaaaaaaaaa", its first 12 characters.
std::string id(char c) { return std::string(64, c); }

// A throwaway host tree: a fresh temporary directory with "proc" and "cgroup" below it, standing
// in for the two roots. Each test builds its own, and the destructor deletes it.
class Host {
 public:
  Host() {
    // mkdtemp rewrites the six X's of the writable array in place and returns it, so root_ copies
    // the name of the directory it created.
    char tmpl[] = "/tmp/containers_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(proc());
    fs::create_directories(cgroup());
    // The agent's own view: a plain /proc mount and a host cgroup path.
    Write(proc() + "/self/mountinfo",
          "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n");
    // A non-root unified path keeps the agent out of the private-cgroup-namespace case;
    // ObstructionNotes overwrites it with "0::/" to trigger that note.
    Write(proc() + "/self/cgroup", "0::/system.slice/morlend-agent.service\n");
    // btime is the boot time that a process start time is added to;
    // DescribesResourcesMainProcessAndPosture traces a start time from it.
    Write(proc() + "/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    // Highest capability number 40, so 41 capabilities, and a full effective mask is 1ffffffffff.
    Write(proc() + "/sys/kernel/cap_last_cap", "40\n");
  }
  // remove_all removes symbolic links themselves without following them, so the links that
  // HostileFiles creates pointing outside are not chased.
  ~Host() { fs::remove_all(root_); }

  std::string proc() const { return root_ + "/proc"; }
  std::string cgroup() const { return root_ + "/cgroup"; }
  const std::string& root() const { return root_; }

  // Creates missing parent directories first. The ofstream temporary is destroyed at the end of
  // the statement, so the text is flushed and closed before Collect reads it.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // A process whose unified cgroup path is `path`.
  void Process(int pid, const std::string& path, const std::string& nspid = "") {
    const std::string dir = proc() + "/" + std::to_string(pid);
    // A cgroup-v1 line comes first so the unified "0::" line has to be picked out rather than
    // taken from the first line.
    Write(dir + "/cgroup", "12:memory:/legacy\n0::" + path + "\n");
    // Uid 1000 makes the process non-root. NSpid defaults to the pid alone, so no namespace id of
    // 1 marks it as a container's main process.
    Write(dir + "/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nNSpid:\t" +
                               (nspid.empty() ? std::to_string(pid) : nspid) + "\n");
  }
  void ProcFile(int pid, const std::string& name, const std::string& text) {
    Write(proc() + "/" + std::to_string(pid) + "/" + name, text);
  }
  void CgroupFile(const std::string& path, const std::string& name, const std::string& text) {
    Write(cgroup() + path + "/" + name, text);
  }

  // Every call rescans the fixture, so a test can change files and collect again.
  ContainerReport Collect() const { return CollectContainersFrom(proc(), cgroup()); }

 private:
  std::string root_;
};

// An encoding failure becomes a readable string, so the EXPECT_EQ shows it instead of comparing
// against nothing.
std::string json(const auto& v) {
  auto text = json::EncodeCompact(v);
  return text ? *text : "encode error: " + text.error().Message();
}

// Reports list containers in ascending id, so this vector comes out in that order.
std::vector<std::string> ids(const ContainerReport& r) {
  std::vector<std::string> out;
  for (const Container& c : r.containers) out.push_back(c.id);
  return out;
}

TEST(Containers, NoRuntimeAndIdleRuntimeNotes) {
  Host host;
  host.Process(1, "/init.scope");
  host.Process(700, "/user.slice/user-1000.slice/session-2.scope");
  // truncated is false and is omitted, but containers is still emitted as [] because it has no
  // omit-empty flag.
  EXPECT_EQ(json(host.Collect()), R"({"containers":[],"total":0,"scanComplete":true,)"
                                  R"("note":"no container runtime is visible on this host"})");

  // A docker.service process with no container cgroup counts as an idle runtime, which changes the
  // note.
  host.Process(800, "/system.slice/docker.service");
  auto idle = host.Collect();
  EXPECT_TRUE(idle.scan_complete);
  EXPECT_EQ(idle.note,
            "a container runtime is running and no container holds a process; a container that "
            "has exited leaves no cgroup and is not visible from the host filesystem");

  // Each runtime service is tried on a fresh Host, so no docker.service process is left over to
  // give the note.
  for (const char* service :
       {"/system.slice/containerd.service", "/system.slice/snap.docker.dockerd.service"}) {
    Host other;
    other.Process(900, service);
    EXPECT_THAT(other.Collect().note, ::testing::StartsWith("a container runtime is running"))
        << service;
  }
}

TEST(Containers, RecognisesBothDriversAndSkipsKubernetesAndMalformedIds) {
  Host host;
  // Systemd driver and cgroupfs driver forms are both accepted. The Kubernetes paths, the 63-digit
  // ids, the ids padded with an upper-case digit and the podman scope all yield no id.
  host.Process(100, "/system.slice/docker-" + id('b') + ".scope");
  host.Process(101, "/docker/" + id('a'));
  host.Process(102, "/kubepods.slice/kubepods-besteffort.slice/docker-" + id('c') + ".scope");
  host.Process(103, "/kubepods/burstable/pod1/docker/" + id('d'));
  host.Process(104, "/system.slice/docker-" + std::string(63, 'e') + ".scope");
  host.Process(105, "/system.slice/docker-" + std::string(63, 'e') + "E.scope");
  host.Process(106, "/docker/" + std::string(63, 'f') + "F");
  host.Process(107, "/system.slice/podman-" + id('9') + ".scope");
  auto report = host.Collect();
  // a sorts before b even though b's process has the lower pid.
  EXPECT_THAT(ids(report), ElementsAre(id('a'), id('b')));
  EXPECT_EQ(report.total, 2);
  EXPECT_EQ(report.note, "");
  EXPECT_TRUE(report.scan_complete);
  EXPECT_EQ(report.containers[0].short_id, std::string(12, 'a'));
}

TEST(Containers, DescribesResourcesMainProcessAndPosture) {
  Host host;
  const std::string scope = "/system.slice/docker-" + id('1') + ".scope";
  // NSpid "120 7" ends in 7, not 1; only pid 450, whose NSpid ends in 1, is the container's init
  // and becomes mainPid.
  host.Process(120, scope, "120 7");
  host.Process(300, scope, "300 12");
  host.Process(450, scope, "450 1");
  // Three pids are listed here, but pids.current says 4 and is preferred, with pidsSource
  // "pids.current".
  host.CgroupFile(scope, "cgroup.procs", "450\n120\n300\n");
  host.CgroupFile(scope, "cgroup.events", "populated 1\nfrozen 1\n");
  host.CgroupFile(scope, "memory.current", "1000\n");
  // memoryBytes is memory.current minus inactive_file: 1000 - 1500 is negative, and the
  // expectation shows it clamped to 0.
  host.CgroupFile(scope, "memory.stat", "anon 10\ninactive_file 1500\n");
  // "max" means no limit, so memoryLimitBytes is absent from the JSON.
  host.CgroupFile(scope, "memory.max", "max\n");
  host.CgroupFile(scope, "memory.events", "low 0\noom_kill 3\n");
  // Microseconds are cut to whole seconds: 1999999 gives 1 and 2000001 gives 2.
  host.CgroupFile(scope, "cpu.stat", "usage_usec 1999999\nthrottled_usec 2000001\n");
  host.CgroupFile(scope, "pids.current", "4\n");
  host.ProcFile(450, "comm", "nginx\n");
  // The command name holds ") " to show that fields count after the last ")".
  std::string stat = "450 (ng) nx) S";
  for (int field = 4; field <= 21; ++field) stat += " " + std::to_string(field);
  // At 100 ticks per second, 250 ticks are 2 whole seconds after btime 1700000000, which is the
  // ":22Z" in the expected startedAt.
  stat += " 250 99 98\n";
  host.ProcFile(450, "stat", stat);
  // Uid 0 makes the process run as root. The 41-bit full CapEff with cap_last_cap 40 makes it
  // privileged, and Seccomp 0 means seccomp is disabled.
  host.ProcFile(450, "status",
                "Name:\tnginx\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\nSeccomp:\t0\n"
                "NSpid:\t450\t1\n");
  host.ProcFile(450, "mountinfo",
                "600 500 0:50 / / rw - overlay overlay rw,lowerdir=/x\n"
                "601 600 0:5 /docker.sock /var/run/docker.sock rw - tmpfs tmpfs rw\n");
  auto report = host.Collect();
  ASSERT_EQ(report.containers.size(), 1u);
  EXPECT_EQ(json(report.containers[0]),
            R"({"id":")" + id('1') +
                R"(","shortId":"111111111111","mainPid":450,)"
                R"("command":"nginx","startedAt":"2023-11-14T22:13:22Z","running":true,)"
                R"("paused":true,"memoryBytes":0,"cpuSeconds":1,"cpuThrottledSeconds":2,)"
                R"("pids":4,"pidsSource":"pids.current","oomKills":3,"postureKnown":true,)"
                R"("runsAsRoot":true,"privileged":true,"seccompDisabled":true,)"
                R"("dockerSocketMounted":true})");
}

TEST(Containers, MainProcessFallbackAndPostureCases) {
  struct Case {
    std::string name;
    std::string cap_last_cap;  // "" leaves the file out
    std::string status;        // "" leaves the file out
    bool mountinfo;
    bool known, root, privileged, seccomp_off;
  };
  // "partial mask" is not every bit, and Seccomp 2 is filter mode. A missing or out-of-range
  // cap_last_cap falls back to 41 bits. With 37, 38 bits (3fffffffff) are the full set. Unparsable
  // values leave the earlier Uid 0 in place and set nothing else. Without mountinfo or status,
  // posture is unknown and every flag is false.
  const Case cases[] = {
      {"full mask with cap_last_cap 40", "40\n", "Uid:\t0\nCapEff:\t000001ffffffffff\n", true, true,
       true, true, false},
      {"partial mask", "40\n", "Uid:\t0\nCapEff:\t00000000a80425fb\nSeccomp:\t2\n", true, true,
       true, false, false},
      {"no cap_last_cap falls back to 41 bits", "", "Uid:\t5\nCapEff:\t1ffffffffff\n", true, true,
       false, true, false},
      {"out of range cap_last_cap falls back", "63\n", "Uid:\t5\nCapEff:\t1ffffffffff\n", true,
       true, false, true, false},
      {"smaller kernel set", "37\n", "Uid:\t5\nCapEff:\t3fffffffff\nSeccomp:\t0\n", true, true,
       false, true, true},
      {"garbage values keep the earlier ones", "40\n",
       "Uid:\t0\nUid:\tx\nCapEff:\tzz\nSeccomp:\tq\n", true, true, true, false, false},
      {"unreadable mountinfo", "40\n", "Uid:\t0\nCapEff:\t1ffffffffff\nSeccomp:\t0\n", false, false,
       false, false, false},
      {"unreadable status", "40\n", "", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    Host host;
    // The constructor's default file is removed so that an empty cap_last_cap really means the
    // file is missing.
    std::filesystem::remove(host.proc() + "/sys/kernel/cap_last_cap");
    if (!c.cap_last_cap.empty())
      Host::Write(host.proc() + "/sys/kernel/cap_last_cap", c.cap_last_cap);
    const std::string path = "/docker/" + id('2');
    for (int pid : {450, 120, 300}) host.Process(pid, path);
    // The default status from Process is removed so that the case's status, or its absence, is all
    // pid 120 has.
    std::filesystem::remove(host.proc() + "/120/status");
    if (!c.status.empty()) host.ProcFile(120, "status", c.status);
    // The only mount is an ext4 root, so dockerSocketMounted stays false in every case.
    if (c.mountinfo) host.ProcFile(120, "mountinfo", "1 0 0:1 / / rw - ext4 /dev/sda rw\n");
    auto report = host.Collect();
    ASSERT_EQ(report.containers.size(), 1u) << c.name;
    const Container& got = report.containers[0];
    EXPECT_EQ(got.main_pid, 120) << c.name;  // no NSpid ends in 1: the lowest id
    EXPECT_EQ(got.posture_known, c.known) << c.name;
    EXPECT_EQ(got.runs_as_root, c.root) << c.name;
    EXPECT_EQ(got.privileged, c.privileged) << c.name;
    EXPECT_EQ(got.seccomp_disabled, c.seccomp_off) << c.name;
    EXPECT_FALSE(got.docker_socket_mounted) << c.name;
    // No cgroup files at all: running by default, the scanned ids counted.
    EXPECT_TRUE(got.running);
    // With neither pids.current nor cgroup.procs, the count is the three processes found by
    // scanning /proc.
    EXPECT_EQ(got.pids, 3);
    EXPECT_EQ(got.pids_source, "/proc");
    EXPECT_FALSE(got.memory_bytes.has_value());
    EXPECT_FALSE(got.cpu_seconds.has_value());
    EXPECT_FALSE(got.started_at.has_value());
  }
}

TEST(Containers, ProcessCountSources) {
  Host host;
  const std::string path = "/docker/" + id('3');
  host.Process(50, path);
  host.Process(51, path);
  // An empty but readable cgroup.procs gives a count of 0 from that file, which overrides the two
  // processes found in /proc.
  host.CgroupFile(path, "cgroup.procs", "");
  // populated 0 is what makes running false.
  host.CgroupFile(path, "cgroup.events", "populated 0\nfrozen 0\n");
  auto report = host.Collect();
  ASSERT_EQ(report.containers.size(), 1u);
  EXPECT_EQ(report.containers[0].pids, 0);
  EXPECT_EQ(report.containers[0].pids_source, "cgroup.procs");
  EXPECT_EQ(report.containers[0].main_pid, 50);  // the scanned ids stand in
  EXPECT_FALSE(report.containers[0].running);

  // Only positive whole numbers count: 51 and 77, giving 2. "garbage", -3 and 0 are dropped.
  // mainPid becomes 51, taken from this list rather than from the scanned 50.
  host.CgroupFile(path, "cgroup.procs", "51 garbage -3 0 77\n");
  report = host.Collect();
  EXPECT_EQ(report.containers[0].pids, 2);
  EXPECT_EQ(report.containers[0].main_pid, 51);

  // A value without a trailing newline still parses.
  host.CgroupFile(path, "memory.current", "5000");
  host.CgroupFile(path, "memory.max", "8192\n");
  report = host.Collect();
  EXPECT_EQ(report.containers[0].memory_bytes, 5000);  // no memory.stat: nothing subtracted
  EXPECT_EQ(report.containers[0].memory_limit_bytes, 8192);
}

TEST(Containers, CutsAtTwoHundredInIdOrder) {
  Host host;
  // Creates 201 containers in descending order so that ascending order in the report has to come
  // from sorting.
  for (int i = 200; i >= 0; --i) {
    char hex[65];
    // "%064x" zero-pads to 64 lower-case hex digits; the 65th byte holds the terminating NUL.
    snprintf(hex, sizeof hex, "%064x", i);
    host.Process(1000 + i, "/docker/" + std::string(hex));
  }
  auto report = host.Collect();
  EXPECT_EQ(report.total, 201);
  EXPECT_TRUE(report.truncated);
  ASSERT_EQ(report.containers.size(), 200u);
  EXPECT_EQ(report.containers.front().main_pid, 1000);
  // Ids 0 to 199 are kept, pids 1000 to 1199; id 200 (pid 1200) is cut, while total still counts
  // all 201.
  EXPECT_EQ(report.containers.back().main_pid, 1199);
  EXPECT_TRUE(report.scan_complete);
}

TEST(Containers, ObstructionNotes) {
  const std::string hidepid =
      "/proc is mounted with hidepid, so this unprivileged agent can only see its own processes; "
      "container state cannot be read from the host filesystem in that configuration";
  struct Case {
    std::string options;
    bool hidden;
  };
  for (const Case& c :
       {Case{"rw,hidepid=invisible", true}, Case{"rw,hidepid=2", true}, Case{"hidepid=1,rw", true},
        Case{"rw,hidepid=0", false}, Case{"rw,hidepid=off", false}, Case{"rw", false}}) {
    Host host;
    // The /dev line also carries hidepid=2, but only the super options of the /proc mount point
    // are looked at.
    Host::Write(host.proc() + "/self/mountinfo",
                "25 1 0:5 / /dev rw - devtmpfs udev rw,hidepid=2\n"
                "22 1 0:21 / /proc rw,relatime shared:12 - proc proc " +
                    c.options + "\n");
    host.Process(10, "/docker/" + id('4'));
    auto report = host.Collect();
    EXPECT_EQ(report.note, c.hidden ? hidepid : "") << c.options;
    EXPECT_EQ(report.scan_complete, !c.hidden) << c.options;
    EXPECT_EQ(report.containers.size(), 1u) << "the scan still runs: " << c.options;
  }

  Host ns;
  // A unified path of "/" is read as being inside a private cgroup namespace.
  Host::Write(ns.proc() + "/self/cgroup", "0::/\n");
  auto report = ns.Collect();
  EXPECT_FALSE(report.scan_complete);
  EXPECT_EQ(report.note,
            "this agent is in a private cgroup namespace and sees its own cgroup as the root, so "
            "the host's container cgroups are not visible to it");

  // A missing proc root still yields a report; its note names the root that could not be read.
  auto missing = CollectContainersFrom("/nonexistent/containers_test", "/nonexistent/cg");
  EXPECT_FALSE(missing.scan_complete);
  EXPECT_EQ(missing.note,
            "this agent cannot read /nonexistent/containers_test, so it cannot see any process on "
            "this host");
  EXPECT_EQ(json(missing.containers), "[]");
}

TEST(Containers, HostileFilesStayBelowTheRootsAndNeverCrash) {
  Host host;
  // A file outside both roots that a path trick would reach.
  Host::Write(host.root() + "/outside/memory.current", "777\n");
  Host::Write(host.root() + "/outside/pids.current", "9\n");
  const std::string dotdot = "/../outside/docker/" + id('5');
  // Lexical cleaning cannot go above "/", so this path becomes /docker/ID below the cgroup root
  // rather than the outside directory.
  host.Process(20, "/../../outside/../../docker/" + id('5'));
  host.Process(21, "/docker/" + id('6'));
  // A symbolic link in the container's cgroup directory pointing out of it.
  fs::create_directories(host.cgroup() + "/docker/" + id('6'));
  // An absolute link and a relative link both point outside the cgroup root; both files must read
  // as unreadable.
  fs::create_symlink(host.root() + "/outside/memory.current",
                     host.cgroup() + "/docker/" + id('6') + "/memory.current");
  fs::create_symlink("../../outside/pids.current",
                     host.cgroup() + "/docker/" + id('6') + "/pids.current");
  // Symbolic link loops and garbage in the other files.
  fs::create_symlink("cpu.stat", host.cgroup() + "/docker/" + id('6') + "/cpu.stat");
  host.CgroupFile("/docker/" + id('6'), "memory.max", "12abc\n");
  // 70000 nines overflow int64, and the line is also longer than kMaxLineBytes (65536).
  host.CgroupFile("/docker/" + id('6'), "memory.events",
                  "oom_kill " + std::string(70000, '9') + "\n");
  // The 70 KiB line makes the whole file unreadable, so "populated 1" is lost too and running
  // falls back to its default.
  host.CgroupFile("/docker/" + id('6'), "cgroup.events",
                  "populated 1\n" + std::string(70 * 1024, 'x') + " 1\n");
  // The stat line stops before field 22, so there is no start time.
  host.ProcFile(21, "stat", "21 (x) S 1 2 3");
  host.ProcFile(21, "comm", std::string(200, 'c'));
  // A btime too large for int64 leaves every start time unset.
  Host::Write(host.proc() + "/stat", "btime 99999999999999999999999\n");
  auto report = host.Collect();
  ASSERT_EQ(report.containers.size(), 2u);
  for (const Container& c : report.containers) {
    EXPECT_FALSE(c.memory_bytes.has_value()) << c.id;
    EXPECT_FALSE(c.cpu_seconds.has_value()) << c.id;
    EXPECT_FALSE(c.memory_limit_bytes.has_value()) << c.id;
    EXPECT_FALSE(c.oom_kills.has_value()) << c.id;
    EXPECT_FALSE(c.started_at.has_value()) << c.id;
    EXPECT_TRUE(c.running) << "an over-long line makes cgroup.events unreadable";
    EXPECT_EQ(c.pids_source, "/proc") << c.id;
  }
  // The ".." path resolves to /docker/ID below the cgroup root.
  host.CgroupFile("/docker/" + id('5'), "pids.current", "3\n");
  report = host.Collect();
  EXPECT_EQ(report.containers[0].pids, 3);
  EXPECT_EQ(report.containers[0].pids_source, "pids.current");
}

TEST(Containers, OversizedFileIsUnreadable) {
  Host host;
  const std::string path = "/docker/" + id('7');
  host.Process(30, path);
  const std::string big = host.cgroup() + path + "/cgroup.procs";
  Host::Write(big, "30\n");
  // Extending with zero bytes pushes the file one byte past kMaxFileBytes, so cgroup.procs is
  // unreadable and the /proc count is used.
  fs::resize_file(big, kMaxFileBytes + 1);
  auto report = host.Collect();
  ASSERT_EQ(report.containers.size(), 1u);
  EXPECT_EQ(report.containers[0].pids_source, "/proc");
}

// A Kubernetes path is one with a segment that is "kubepods" or
// "kubepods.slice", or begins with "kubepods-"; the word inside a longer
// segment is a Docker container like any other.
TEST(ContainerParsers, KubernetesPathsAreJudgedBySegment) {
  struct Case {
    std::string path, id;
  };
  const std::vector<Case> cases = {
      {"/system.slice/mykubepods.slice/docker-" + id('a') + ".scope", id('a')},
      {"/kubepodsx/docker/" + id('b'), id('b')},
      {"/system.slice/docker-" + id('c') + ".scope/kubepods.slice.d", id('c')},
      {"/notkubepods-burstable/docker/" + id('d'), id('d')},
      {"/kubepods/docker/" + id('e'), ""},
      {"/system.slice/kubepods.slice/docker-" + id('e') + ".scope", ""},
      {"/kubepods-besteffort/docker/" + id('e'), ""},
      {"kubepods/docker/" + id('e'), ""},
      {"/docker/" + id('e') + "/kubepods", ""},
  };
  // Kubernetes is recognized by whole path segments; the path need not begin with "/".
  for (const Case& c : cases) EXPECT_EQ(detail::DockerContainerID(c.path), c.id) << c.path;
}

TEST(ContainerParsers, MountinfoLineKeyedFileAndCleaning) {
  auto m = detail::ParseMountinfoLine(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->mount_point, "/mnt2");
  EXPECT_EQ(m->fs_type, "ext3");
  EXPECT_EQ(m->super_options, "rw,errors=continue");
  // Only four fields before the separator. The next line has only two after it.
  EXPECT_FALSE(detail::ParseMountinfoLine("36 35 98:0 /mnt1 - ext3 /dev/root rw").has_value());
  EXPECT_FALSE(detail::ParseMountinfoLine("36 35 98:0 /mnt1 /mnt2 - ext3 /dev/root").has_value());
  EXPECT_FALSE(detail::ParseMountinfoLine("no separator here at all").has_value());

  // The second "a" wins. "b x" and the lone "c" are dropped. Tabs separate fields and the trailing
  // "extra" is ignored. 2^63 overflows int64 and is dropped.
  auto keyed = detail::ParseKeyed("a 1\nb x\nc\na 2\n\td\t-4 extra\ne 9223372036854775808\n");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(*keyed, (std::map<std::string, int64_t, std::less<>>{{"a", 2}, {"d", -4}}));

  // The leading ".." stop at "/", "//" and "." collapse, and "b/.." cancels out, leaving "/a".
  EXPECT_EQ(detail::CleanAbsolute("../../a//./b/.."), "/a");
  EXPECT_EQ(detail::CleanAbsolute(""), "/");
  EXPECT_EQ(detail::UnifiedCgroupPath("1:name=systemd:/x\n"), std::nullopt);
  // The first "0::" line wins; outer spaces are trimmed and the inner space is kept.
  EXPECT_EQ(detail::UnifiedCgroupPath("0::  /a b \n0::/c\n"), "/a b");
}

}  // namespace
}  // namespace morlend::collect::collector
