/*
 * Checks how a process's CPU and memory bounds are worked out from its cgroup files. The tests on
 * fake files hand cpuBudget and memoryLimit a reader over a map from path to content:
 * /proc/self/cgroup names the group, /proc/self/mountinfo says where its hierarchy is mounted, and
 * together they give the path of the limit file. A missing or malformed limit has to set no bound.
 * The last two tests make a real group, set a quota of one and a half CPUs and ask a forked child,
 * moved into that group, for its budget; they skip where the machine does not allow this.
 */
#include "telemetry/cgroup_bounds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace telemetry {
namespace {

using Files = std::map<std::string, std::string>;

// The reader keeps a reference to `files`, so the map must outlive it. A path not in the map reads
// as a missing file, which is distinct from a file that is there but empty.
FileContent fakeTree(const Files& files) {
  return [&files](const std::string& path) -> std::optional<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

// The fourth field, "/", is the part of the hierarchy that is mounted and the fifth is where. With
// the whole hierarchy mounted, the group "/svc" lies at /sys/fs/cgroup/svc.
constexpr const char* kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// A process in the cgroup v2 group "/svc" whose "cpu.max" holds `max`.
Files v2Group(const std::string& max) {
  return {{"/proc/self/cgroup", "0::/svc\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/svc/cpu.max", max}};
}

// A process in the cgroup v1 group "/svc" of the cpu,cpuacct hierarchy.
Files v1Group(const std::string& quota, const std::string& period) {
  // The memory line comes first, so the right hierarchy has to be found by its controller and not
  // by its position.
  return {{"/proc/self/cgroup", "5:memory:/svc\n4:cpu,cpuacct:/svc\n1:name=systemd:/svc\n"},
          {"/proc/self/mountinfo", kV1Mounts},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", quota},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", period}};
}

TEST(CpuBudget, BoundsTheAffinityMaskByTheQuotaRoundedUp) {
  // The quota is divided by the period and rounded up, then held between 1 and the mask: 150000 /
  // 100000 is 1.5 and gives 2, 1000 / 1000000 gives 1, and 1600000 / 100000 is 16 but a mask of 4
  // keeps it at 4. Even an empty mask gives 1.
  const struct {
    const char* what;
    unsigned affinity;
    Files files;
    unsigned expected;
  } kCases[] = {
      {"v2, no quota", 8, v2Group("max 100000\n"), 8},
      {"v2, one and a half CPUs", 8, v2Group("150000 100000\n"), 2},
      {"v2, two CPUs exactly", 8, v2Group("200000 100000\n"), 2},
      {"v2, half a CPU", 8, v2Group("50000 100000\n"), 1},
      {"v2, a tiny quota", 8, v2Group("1000 1000000\n"), 1},
      {"v2, quota above the mask", 4, v2Group("1600000 100000\n"), 4},
      {"v2, without a final line feed", 8, v2Group("300000 100000"), 3},
      {"v2, a quota too large for 32 bits", 8, v2Group("9223372036854775807 1\n"), 8},
      {"v1, no quota", 8, v1Group("-1\n", "100000\n"), 8},
      {"v1, two and a half CPUs", 8, v1Group("250000\n", "100000\n"), 3},
      {"v1, a short period", 8, v1Group("30000\n", "10000\n"), 3},
      {"no CPUs in the mask", 0, v2Group("max 100000\n"), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpuBudget(c.affinity, fakeTree(c.files)), c.expected);
  }
}

// The memory limit of the process's group or of an ancestor, the smallest of them; v1's
// largest value and v2's "max" set none, and neither does a file that is not a number.
TEST(MemoryLimit, IsTheSmallestLimitOfTheGroupAndItsAncestors) {
  // The group itself has no limit, so the answer has to come from its parent, /pod.
  const Files v2_nested = {{"/proc/self/cgroup", "0::/pod/svc\n"},
                           {"/proc/self/mountinfo", kV2Mount},
                           {"/sys/fs/cgroup/pod/svc/memory.max", "max\n"},
                           {"/sys/fs/cgroup/pod/memory.max", "134217728\n"}};
  // Limits stand at three levels, down to the file at the mount point itself, and the innermost
  // one is the smallest.
  const Files v1_nested = {
      {"/proc/self/cgroup", "5:memory:/pod/svc\n4:cpu,cpuacct:/pod/svc\n"},
      {"/proc/self/mountinfo", kV1Mounts},
      {"/sys/fs/cgroup/memory/pod/svc/memory.limit_in_bytes", "67108864\n"},
      {"/sys/fs/cgroup/memory/pod/memory.limit_in_bytes", "134217728\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}};
  // The value is 2^63 - 4096. It has to come back as no limit and not as a huge number.
  const Files v1_unlimited = {
      {"/proc/self/cgroup", "5:memory:/svc\n"},
      {"/proc/self/mountinfo", kV1Mounts},
      {"/sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "9223372036854771712\n"}};
  // Reading only the leading digits would give a limit of 128 bytes, so the whole text has to be a
  // number.
  const Files v2_malformed = {{"/proc/self/cgroup", "0::/svc\n"},
                              {"/proc/self/mountinfo", kV2Mount},
                              {"/sys/fs/cgroup/svc/memory.max", "128M\n"}};
  // The process has no line for the memory controller, so the limit file placed in the cpu
  // hierarchy must not be used.
  const Files cpu_only = {{"/proc/self/cgroup", "4:cpu,cpuacct:/svc\n"},
                          {"/proc/self/mountinfo", kV1Mounts},
                          {"/sys/fs/cgroup/cpu,cpuacct/svc/memory.limit_in_bytes", "1000\n"}};
  const struct {
    const char* what;
    // A reference is enough here, as the maps above live until the end of the test.
    const Files& files;
    std::optional<std::uint64_t> expected;
  } kCases[] = {
      {"v2, the parent's limit", v2_nested, 134217728},
      {"v1, the group's own, smaller than its parent's", v1_nested, 67108864},
      {"v1, no limit", v1_unlimited, std::nullopt},
      {"v2, not a number", v2_malformed, std::nullopt},
      {"v1, no memory hierarchy", cpu_only, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memoryLimit(fakeTree(c.files)), c.expected);
  }
}

TEST(CpuBudget, SetsNoBoundFromMissingOrMalformedFiles) {
  // The accepted form is two positive whole numbers with one space between them and at most one
  // line feed after them. Signs, extra blanks, a third field or a fraction void the whole line,
  // and so does a zero on either side; "max" sets no quota, with or without a period.
  const char* const kMalformedCpuMax[] = {
      "",
      "\n",
      "max",
      "max\n",
      "150000",
      "abc 10000",
      "150000 abc",
      "150000 0",
      "0 100000",
      "-5 100000",
      "150000 -1",
      "+150000 1000",
      "150000  1000",
      "150000 1000 5",
      " 150000 1000",
      "1.5 1",
      "150000\t1000",
      "150000 1000\n\n",
  };
  for (const char* content : kMalformedCpuMax) {
    // The quotes make empty content and stray blanks visible in a failure message.
    SCOPED_TRACE(testing::Message() << "cpu.max \"" << content << '"');
    EXPECT_EQ(cpuBudget(6, fakeTree(v2Group(content))), 6u);
  }
  // In v1 the two numbers come from separate files, and one bad file is enough to drop the bound.
  // A zero period has to be caught before it is used as a divisor.
  const struct {
    const char* quota;
    const char* period;
  } kMalformedCfs[] = {{"-1", "100000"}, {"0", "100000"},  {"150000", "0"},
                       {"", "100000"},   {"x", "100000"},  {"150000", ""},
                       {"-2", "100000"}, {"150000", "-1"}, {"150000 ", "100000"}};
  for (const auto& c : kMalformedCfs) {
    SCOPED_TRACE(testing::Message() << "quota \"" << c.quota << "\" period \"" << c.period << '"');
    EXPECT_EQ(cpuBudget(6, fakeTree(v1Group(c.quota, c.period))), 6u);
  }

  // Where a case gives both numbers they are 100000 and 100000, one CPU, so a file used by mistake
  // would turn the expected 6 into 1. In the prefix case, cutting "/ns" off "/nsx/svc" as plain
  // text would leave "x/svc", and a file is placed at just that path; a mount root has to match
  // whole path components.
  const struct {
    const char* what;
    Files files;
  } kMissing[] = {
      {"no cpu.max: the root group",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount}}},
      {"no /proc/self/cgroup",
       {{"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
      {"no /proc/self/mountinfo",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
      {"no cgroup2 mount",
       {{"/proc/self/cgroup", "0::/svc\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}}},
      {"v1 quota without its period",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/svc\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "100000\n"}}},
      {"v1 cpu controller not mounted",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/svc\n"},
        {"/proc/self/mountinfo",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/svc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/memory/svc/cpu.cfs_period_us", "100000\n"}}},
      {"a quota of a hierarchy without the cpu controller",
       {{"/proc/self/cgroup", "4:cpuacct:/svc\n"},
        {"/proc/self/mountinfo",
         "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"/sys/fs/cgroup/cpuacct/svc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/svc/cpu.cfs_period_us", "100000\n"}}},
      {"a group outside the mounted part",
       {{"/proc/self/cgroup", "0::/../other\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
      {"a group that only shares the root's prefix",
       {{"/proc/self/cgroup", "0::/nsx/svc\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/x/svc/cpu.max", "100000 100000\n"}}},
      {"garbage in /proc/self/cgroup",
       {{"/proc/self/cgroup", "garbage\n::\n0\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
      {"garbage in /proc/self/mountinfo",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "cgroup2 - cgroup2\n-\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
  };
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpuBudget(6, fakeTree(c.files)), 6u);
  }
}

TEST(CpuBudget, TakesTheSmallestQuotaOfTheGroupAndItsAncestors) {
  // Builds a group three levels deep in which the root and /kubepods are unlimited, so only the
  // two given quotas can decide.
  const auto nested = [](const char* pod, const char* container) {
    return Files{{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
                 {"/proc/self/mountinfo", kV2Mount},
                 {"/sys/fs/cgroup/cpu.max", "max 100000\n"},
                 {"/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"},
                 {"/sys/fs/cgroup/kubepods/pod1/cpu.max", pod},
                 {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", container}};
  };
  // The mount's root is taken off the group's path before the files are looked up. "/docker/abc"
  // mounted at its own root leaves nothing, so the quota lies right at the mount point; "/ns/a/b"
  // under "/ns" leaves "/a/b", where the 3 comes from the parent "/a". The last case needs the
  // file system type to be looked for after the "-", as the number of fields before it varies, and
  // the group to be all that follows the second colon.
  const struct {
    const char* what;
    Files files;
    unsigned expected;
  } kCases[] = {
      {"only the pod limited", nested("300000 100000\n", "max 100000\n"), 3},
      {"only the container limited", nested("max 100000\n", "200000 100000\n"), 2},
      {"the container below the pod", nested("400000 100000\n", "100000 100000\n"), 1},
      {"the pod below the container", nested("100000 100000\n", "400000 100000\n"), 1},
      {"v1 with the hierarchy's root mounted at the group (a container's view)",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v2 with a namespaced root and a nested group",
       {{"/proc/self/cgroup", "0::/ns/a/b\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       3},
      {"hybrid: the cpu controller on v1, an unlimited v2 group beside it",
       {{"/proc/self/cgroup", "4:cpu:/svc\n0::/svc\n"},
        {"/proc/self/mountinfo",
         std::string(kV2Mount) + "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/svc/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"}},
       2},
      {"a path with optional mount fields and a colon in the group",
       {{"/proc/self/cgroup", "0::/a:b\n"},
        {"/proc/self/mountinfo",
         "30 25 0:26 / /sys/fs/cgroup rw shared:4 master:1 - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/a:b/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The mask of 16 is above every expected value, so the quota alone decides.
    EXPECT_EQ(cpuBudget(16, fakeTree(c.files)), c.expected);
  }
}

// --- The real files, in a group made for the test. ---

unsigned affinityCores() {
  // A failed call counts as 0 cores, which makes the tests below skip.
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 0;
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  // The kernel may refuse a value written to a control file, and a buffered stream learns of that
  // only when it is flushed. Without this the result would be read too early.
  out.flush();
  return bool(out);
}

// Compares whole words, so "cpuset" does not pass for "cpu". A file that cannot be opened has no
// words and gives false.
bool hasWord(const std::string& path, const std::string& wanted) {
  std::ifstream in(path);
  for (std::string word; in >> word;) {
    if (word == wanted) return true;
  }
  return false;
}

// Where the CPU controller's hierarchy of `type` is mounted, or "".
std::string mountPointOf(const std::string& type, bool needs_cpu_option) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // The number of optional fields before the "-" varies, so the type and the options are counted
    // from it, while the mount point has a fixed place.
    const auto dash = std::find(f.begin(), f.end(), "-");
    // At least four fields from the dash on make dash[1] and dash[3] valid. A line without a dash
    // has a distance of 0 and is passed over too.
    if (f.size() < 5 || f.end() - dash < 4 || dash[1] != type) continue;
    // The added commas make the first and last options match like the others: ",rw,cpu,cpuacct,"
    // contains ",cpu," but ",rw,cpuacct," does not.
    if (!needs_cpu_option || ("," + dash[3] + ",").find(",cpu,") != std::string::npos) return f[4];
  }
  return "";
}

// Runs processCpuBudget in a child process, moved into a group by writing its pid
// to `procs_file`; returns the child's answer, or 0 when it could not be moved.
unsigned budgetOfChildIn(const std::string& procs_file) {
  // `ready` holds the child back until it has been moved, and `answer` brings its result back.
  int ready[2], answer[2];
  if (::pipe(ready) != 0 || ::pipe(answer) != 0) return 0;
  const pid_t child = ::fork();
  // The child has to close its own copy of the write end of `ready`; while that was open, its read
  // below would never see the end of the pipe.
  if (child == 0) {
    ::close(ready[1]);
    ::close(answer[0]);
    char go;
    // No byte is ever sent, so a return of 0, the end of the pipe, is the signal to go on. Leaving
    // through _exit skips the exit handlers and buffered output copied from the parent.
    if (::read(ready[0], &go, 1) != 0) ::_exit(1);
    // Must come after the wait, or the quota of the group the child started in could be the one
    // measured.
    const unsigned budget = processCpuBudget();
    ::_exit(::write(answer[1], &budget, sizeof budget) == sizeof budget ? 0 : 1);
  }
  ::close(ready[0]);
  ::close(answer[1]);
  // The move has to be finished before `ready` is closed, since closing it releases the child.
  const bool moved = writeFile(procs_file, std::to_string(child));
  ::close(ready[1]);  // Lets the child go on, moved or not: it reads the end of the pipe.
  unsigned budget = 0;
  // The parent has closed its own write end of `answer`, so a child that dies without answering
  // ends this read instead of leaving it blocked.
  const bool answered = ::read(answer[0], &budget, sizeof budget) == sizeof budget;
  ::close(answer[0]);
  // The child is reaped before returning because a cgroup that still holds a process cannot be
  // removed, and the caller's TemporaryGroup removes it soon after.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A 0 differs from the 2 that the callers expect, so a failed move shows up as a failed test.
  return moved && answered ? budget : 0;
}

// A group of its own, removed at the end of the test.
class TemporaryGroup {
 public:
  // The pid in the name keeps test processes running at the same time apart.
  explicit TemporaryGroup(const std::string& parent)
      : path_(parent + "/telemetry-test-" + std::to_string(::getpid())) {
    made_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~TemporaryGroup() {
    if (made_) ::rmdir(path_.c_str());
  }
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // False also when the directory was already there, so the destructor removes only what this
  // object made.
  bool made_;
};

// One and a half CPUs make two threads, fewer than the mask's when it has three or more.
TEST(CpuBudget, ReadsTheQuotaOfARealCgroupV2Group) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a cgroup";
  // With a mask of two cores the answer would be 2 even if the quota were ignored, so the test
  // would prove nothing.
  if (affinityCores() < 3) GTEST_SKIP() << "fewer than three usable cores";
  const std::string mount = mountPointOf("cgroup2", false);
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy mounted";
  // A new group gets the cpu controller only where its parent hands it down; the test's
  // group is made under the hierarchy's root, whose subtree control this adds "+cpu" to.
  if (!hasWord(mount + "/cgroup.controllers", "cpu") ||
      !writeFile(mount + "/cgroup.subtree_control", "+cpu")) {
    GTEST_SKIP() << "the cgroup v2 hierarchy at " << mount
                 << " does not offer the cpu controller (it may be bound to cgroup v1)";
  }
  // Removed when the test function is left, also when the assertion below ends it early.
  TemporaryGroup group(mount);
  if (!group.made()) GTEST_SKIP() << "cannot make a group under " << mount;
  ASSERT_TRUE(writeFile(group.path() + "/cpu.max", "150000 100000"));
  EXPECT_EQ(budgetOfChildIn(group.path() + "/cgroup.procs"), 2u);
}

TEST(CpuBudget, ReadsTheQuotaOfARealCgroupV1Group) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a cgroup";
  if (affinityCores() < 3) GTEST_SKIP() << "fewer than three usable cores";
  // The cpu option is asked for because v1 hierarchies all have the type "cgroup" and differ in
  // their controllers.
  const std::string mount = mountPointOf("cgroup", true);
  if (mount.empty()) GTEST_SKIP() << "no cgroup v1 cpu hierarchy mounted";
  TemporaryGroup group(mount);
  if (!group.made()) GTEST_SKIP() << "cannot make a group under " << mount;
  // In v1 a controller belongs to the whole hierarchy, so a new group has its files without the
  // subtree step that v2 needs. The quota takes two writes: 150000 over 100000 is 1.5 CPUs,
  // rounded up to 2.
  ASSERT_TRUE(writeFile(group.path() + "/cpu.cfs_period_us", "100000"));
  ASSERT_TRUE(writeFile(group.path() + "/cpu.cfs_quota_us", "150000"));
  EXPECT_EQ(budgetOfChildIn(group.path() + "/cgroup.procs"), 2u);
}

}  // namespace
}  // namespace telemetry
