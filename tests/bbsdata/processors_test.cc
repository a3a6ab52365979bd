// The processors a scan may use: the affinity mask, the control groups' CPU
// quota (cgroup v1 and v2, nested, in containers and units), the others'
// runnable tasks, and what is left when a file cannot be read. The rule is
// given recorded files; the last tests run it on the live system in a child
// whose mask or group the test sets.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "processors_internal.h"

namespace zarn::test {
namespace {

using Files = std::map<std::string, std::string>;

// The mounts of a machine with cgroup v1 controllers and the v2 hierarchy
// beside them (systemd's hybrid layout), where the rule finds them without
// mountinfo.
const char* const kHybridMounts =
    "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// Both maps come out as a new one: `files` is a copy, so the machine it was built from stays as it
// was. A path in `more` replaces the text already there, and a new path is added, which is how a
// case changes one file of a recorded machine.
Files with(Files files, const Files& more) {
  for (const auto& [path, text] : more) files[path] = text;
  return files;
}

// Erasing makes the path unreadable to run(), which is different from an empty file. A path that
// is not in the map changes nothing.
Files without(Files files, const std::string& path) {
  files.erase(path);
  return files;
}

// A 15-processor machine, quiet, in the hybrid layout (the cpu controller
// on v1, none on v2), in the root groups: the files of CI's machine.
Files quietMachine() {
  // One task is runnable besides the reader here, but the minute's load of 0.33 is less than one
  // whole processor, so nothing counts as busy. A quota of -1 is how v1 writes "no limit".
  return {{"/sys/devices/system/cpu/online", "0-14\n"},
          {"/proc/loadavg", "0.33 0.39 0.22 2/267 23184\n"},
          {"/proc/self/cgroup", "9:name=systemd:/\n2:cpuacct:/\n1:cpu:/\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/unified/cgroup.controllers", "\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}};
}

// An eight-processor machine with the v2 hierarchy alone, quiet, the
// process in `group`.
Files unifiedMachine(const char* group) {
  // There is no mountinfo here, so the hierarchy has to be found at its usual place,
  // /sys/fs/cgroup. The single runnable task in loadavg is the reader itself. `group` must begin
  // with a slash, since it goes straight behind "0::".
  return {{"/sys/devices/system/cpu/online", "0-7\n"},
          {"/proc/loadavg", "0.00 0.00 0.00 1/100 5\n"},
          {"/proc/self/cgroup", std::string("0::") + group + "\n"},
          {"/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"}};
}

// Only the loadavg differs from the quiet machine, so 15 processors are online and no group has a
// quota. What changes in the result then comes from the first and fourth fields alone.
Files loadOf(const char* loadavg) { return with(quietMachine(), {{"/proc/loadavg", loadavg}}); }

// One row: the files that can be read, the mask, and all that the rule should report for them. The
// rows are filled by position, so a new field in the middle shifts the values of every row below.
struct Case {
  const char* what;
  Files files;
  const char* mask;  // the affinity mask as a list; nullptr: unknown
  // An expected `online` of 0 means the count was not needed: the mask was known and no other task
  // was counted, or only one processor was allowed.
  int allowed, online;
  // The pair of the tightest group as its files give it, not reduced or rounded: 250000 and 100000
  // stay so, though they count as 3 processors in `usable`. Both are 0 when no limit was found.
  std::int64_t quota, period;
  // `busy` counts the others' tasks that fall on allowed processors, and is at most `allowed`.
  // `usable` is the smaller of what is left and the quota rounded up, but at least 1.
  int busy, usable;
};

// Applies the rule to recorded files instead of the live system. A path missing from the map fails
// to read, as a hidden or absent file would, so a case controls exactly what the rule can learn.
Processors run(const Files& files, const char* mask) {
  ProcessorInputs inputs;
  // The reader holds `files` by reference, which is enough because `inputs` does not outlive this
  // call. On a miss `text` is left untouched, and only the return value tells of it.
  inputs.read = [&files](const std::string& path, std::string& text) {
    const auto found = files.find(path);
    if (found == files.end()) return false;
    text = found->second;
    return true;
  };
  // Without a mask the parse below is skipped, so the set has to be emptied here or it would reach
  // the rule uninitialised.
  CPU_ZERO(&inputs.allowed);
  // A mask that does not parse counts as unknown too, so a typing error in a row would show up as
  // a wrong `allowed`.
  inputs.allowedKnown = mask != nullptr && parseCpuList(mask, inputs.allowed);
  return processorsForScan(inputs);
}

// The checks are EXPECT and not ASSERT, so a failing row reports every field that differs and the
// rows after it still run. The trace names the row.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  const Processors found = run(c.files, c.mask);
  EXPECT_EQ(found.allowed, c.allowed);
  EXPECT_EQ(found.online, c.online);
  EXPECT_EQ(found.quota, c.quota);
  EXPECT_EQ(found.period, c.period);
  EXPECT_EQ(found.busy, c.busy);
  EXPECT_EQ(found.usable, c.usable);
}

// The limits of the process's group and of the groups above it are compared as quota over period,
// and the smallest holds. Parts of a processor round up: 150000 over 100000 gives 2, and 25000
// over 100000 gives 1.
TEST(Processors, TheTightestQuotaOfTheProcesssGroupsCapsWhatAScanMayUse) {
  // Some rows hold a limit that must not be used. In the first hybrid row v2's 100000 over 50000
  // would give 2, so the 3 from v1 shows it was left alone. Where a mount has a root of its own,
  // that part is cut from the group's path: /apps/bg under a mount of /apps is read at
  // /dev/cpuctl/bg.
  const Case cases[] = {
      {"no quota anywhere", quietMachine(), "0-14", 15, 0, 0, 0, 0, 15},
      {"v1: half a processor in a group of its own",
       with(quietMachine(), {{"/proc/self/cgroup", "2:cpuacct:/\n1:cpu:/zarn-bench\n0::/\n"},
                             {"/sys/fs/cgroup/cpu/zarn-bench/cpu.cfs_quota_us", "50000\n"},
                             {"/sys/fs/cgroup/cpu/zarn-bench/cpu.cfs_period_us", "100000\n"}}),
       "0-14", 15, 0, 50000, 100000, 0, 1},
      {"v1: the parent group's quota holds for the child without one",
       with(quietMachine(), {{"/proc/self/cgroup", "1:cpu:/outer/inner\n0::/\n"},
                             {"/sys/fs/cgroup/cpu/outer/inner/cpu.cfs_quota_us", "-1\n"},
                             {"/sys/fs/cgroup/cpu/outer/inner/cpu.cfs_period_us", "100000\n"},
                             {"/sys/fs/cgroup/cpu/outer/cpu.cfs_quota_us", "250000\n"},
                             {"/sys/fs/cgroup/cpu/outer/cpu.cfs_period_us", "100000\n"}}),
       "0-14", 15, 0, 250000, 100000, 0, 3},
      {"v2: a unit's CPUQuota=150% inside a slice of 4 processors",
       with(unifiedMachine("/system.slice/zarn.slice/zarn@x.service"),
            {{"/sys/fs/cgroup/system.slice/zarn.slice/zarn@x.service/cpu.max", "150000 100000\n"},
             {"/sys/fs/cgroup/system.slice/zarn.slice/cpu.max", "400000 100000\n"},
             {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}}),
       "0-7", 8, 0, 150000, 100000, 0, 2},
      {"v2: a quarter of a processor on the slice, none on the unit",
       with(unifiedMachine("/system.slice/zarn.slice/zarn@x.service"),
            {{"/sys/fs/cgroup/system.slice/zarn.slice/zarn@x.service/cpu.max", "max 100000\n"},
             {"/sys/fs/cgroup/system.slice/zarn.slice/cpu.max", "25000 100000\n"}}),
       "0-7", 8, 0, 25000, 100000, 0, 1},
      {"hybrid: v2 without the cpu controller has no limit to read",
       with(quietMachine(), {{"/proc/self/cgroup", "1:cpu:/a\n0::/b\n"},
                             {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
                             {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
                             {"/sys/fs/cgroup/unified/b/cpu.max", "100000 50000\n"}}),
       "0-14", 15, 0, 300000, 100000, 0, 3},
      {"hybrid with the cpu controller on v2",
       with(quietMachine(), {{"/proc/self/cgroup", "0::/b\n"},
                             {"/sys/fs/cgroup/unified/cgroup.controllers", "cpu pids\n"},
                             {"/sys/fs/cgroup/unified/b/cpu.max", "100000 50000\n"}}),
       "0-14", 15, 0, 100000, 50000, 0, 2},
      {"a container on v1: its mount shows its own group as the root",
       {{"/proc/loadavg", "0.50 1.00 1.00 2/300 9\n"},
        {"/proc/self/cgroup", "5:memory:/docker/4f2a\n4:cpu,cpuacct:/docker/4f2a\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "0-14",
       15,
       0,
       200000,
       100000,
       0,
       2},
      {"a container on v2 with its own namespace: its group is the root",
       with(unifiedMachine("/"), {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}), "0-7", 8, 0,
       300000, 100000, 0, 3},
      {"a group outside the namespace's root: the root's limit is the one seen",
       with(unifiedMachine("/../../elsewhere"), {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
                                                 {"/sys/fs/elsewhere/cpu.max", "10000 100000\n"}}),
       "0-7", 8, 0, 100000, 100000, 0, 1},
      {"v2 at a place of its own, found in mountinfo (a name with a space)",
       {{"/proc/self/cgroup", "0::/job\n"},
        {"/proc/self/mountinfo", "30 1 0:40 / /srv/cg\\040root rw - cgroup2 none rw\n"},
        {"/srv/cg root/cgroup.controllers", "cpu\n"},
        {"/srv/cg root/job/cpu.max", "200000 100000\n"}},
       "0-3",
       4,
       0,
       200000,
       100000,
       0,
       2},
      {"v1 at a place of its own, its mount's root a group of its own",
       {{"/proc/self/cgroup", "3:cpu:/apps/bg\n"},
        {"/proc/self/mountinfo",
         "12 1 0:20 / / rw - ext4 /dev/root rw\n"
         "19 12 0:21 /apps /dev/cpuctl rw,relatime - cgroup none rw,cpu\n"},
        {"/dev/cpuctl/bg/cpu.cfs_quota_us", "100000\n"},
        {"/dev/cpuctl/bg/cpu.cfs_period_us", "100000\n"},
        {"/dev/cpuctl/cpu.cfs_quota_us", "-1\n"}},
       "0-3",
       4,
       0,
       100000,
       100000,
       0,
       1},
      {"limit files that do not read as limits are left out",
       with(quietMachine(), {{"/proc/self/cgroup", "1:cpu:/x\n0::/y\n"},
                             {"/sys/fs/cgroup/unified/cgroup.controllers", "cpu\n"},
                             {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "lots\n"},
                             {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"},
                             {"/sys/fs/cgroup/unified/y/cpu.max", "50000\n"}}),
       "0-14", 15, 0, 0, 0, 0, 15},
      {"a quota and a mask: the smaller holds",
       with(quietMachine(), {{"/proc/self/cgroup", "1:cpu:/q\n0::/\n"},
                             {"/sys/fs/cgroup/cpu/q/cpu.cfs_quota_us", "600000\n"},
                             {"/sys/fs/cgroup/cpu/q/cpu.cfs_period_us", "100000\n"}}),
       "0-1", 2, 0, 600000, 100000, 0, 2},
  };
  for (const Case& c : cases) check(c);
}

// The others' tasks are the smaller of the minute's load cut to a whole number and the runnable
// tasks less the reader. Processors outside the mask absorb them first: with load 15.50 and 16
// runnable, 15 others less the 13 outside a mask of two leave 2 busy.
TEST(Processors, OthersTasksTakeTheProcessorsOutsideTheMaskFirst) {
  // The two loadavg fields check each other. Load 6.00 with 5 runnable gives 4, load 3.00 with 25
  // runnable gives 3, and load 12.00 with 1 runnable gives 0. In the last row 13 processors are
  // free, but 120000 over 100000 rounds up to 2.
  const Case cases[] = {
      {"taskset -c 0,1 with thirteen processors busy elsewhere: both of ours free",
       loadOf("13.20 12.90 9.00 14/400 77\n"), "0-1", 2, 15, 0, 0, 0, 2},
      {"fifteen others on fifteen processors: ours are busy too",
       loadOf("15.50 15.10 14.00 16/400 77\n"), "0-1", 2, 15, 0, 0, 2, 1},
      {"every processor allowed: the others' tasks as they are",
       loadOf("6.00 6.00 6.00 5/400 77\n"), "0-14", 15, 15, 0, 0, 4, 11},
      {"a burst of 24 runnable tasks while the last minute's load was 3",
       loadOf("3.00 4.00 4.00 25/400 77\n"), "0-14", 15, 15, 0, 0, 3, 12},
      {"a minute's load that has just ended: nothing runnable now",
       loadOf("12.00 9.00 4.00 1/400 77\n"), "0-14", 15, 0, 0, 0, 0, 15},
      {"part of a processor's worth is not a busy processor", loadOf("1.90 1.00 1.00 3/400 77\n"),
       "0-14", 15, 15, 0, 0, 1, 14},
      {"a two-processor machine, the other processor busy",
       {{"/sys/devices/system/cpu/online", "0-1\n"}, {"/proc/loadavg", "1.00 1.00 1.00 2/90 4\n"}},
       "0-1",
       2,
       2,
       0,
       0,
       1,
       1},
      {"everything busy: still one", loadOf("40.00 40.00 40.00 41/400 77\n"), "0-3", 4, 15, 0, 0, 4,
       1},
      {"one processor allowed: nothing else is read", {}, "3", 1, 0, 0, 0, 0, 1},
      {"a quota below what is free",
       with(loadOf("2.00 2.00 2.00 3/400 77\n"),
            {{"/proc/self/cgroup", "1:cpu:/q\n0::/\n"},
             {"/sys/fs/cgroup/cpu/q/cpu.cfs_quota_us", "120000\n"},
             {"/sys/fs/cgroup/cpu/q/cpu.cfs_period_us", "100000\n"}}),
       "0-14", 15, 15, 120000, 100000, 2, 2},
  };
  for (const Case& c : cases) check(c);
}

// A sandbox hides what it hides (ProtectProc=, no /sys, no cgroup files):
// the rule then goes by the mask alone, and never below one processor.
TEST(Processors, WhatCannotBeReadIsLeftOut) {
  // Each missing piece has its own fallback. Without a mask the online processors count as
  // allowed, and without either the answer is 1. An online count that is unreadable or below the
  // mask's is raised to the mask's. The file under /nowhere would give 1 if it were found, so the
  // expected 4 shows it is not searched for.
  const Case cases[] = {
      {"nothing readable", {}, "0-5", 6, 0, 0, 0, 0, 6},
      {"no mask, no files", {}, nullptr, 1, 0, 0, 0, 0, 1},
      {"no mask: the online processors",
       {{"/sys/devices/system/cpu/online", "0-3\n"}},
       nullptr,
       4,
       4,
       0,
       0,
       0,
       4},
      {"fewer online than allowed: online taken as the allowed ones",
       {{"/sys/devices/system/cpu/online", "0-1\n"}, {"/proc/loadavg", "2.00 2.00 2.00 3/90 4\n"}},
       "0-3",
       4,
       4,
       0,
       0,
       2,
       2},
      {"an online list of another form: the allowed ones",
       with(loadOf("2.00 2.00 2.00 3/90 4\n"), {{"/sys/devices/system/cpu/online", "all\n"}}),
       "0-3", 4, 4, 0, 0, 2, 2},
      {"a group, its hierarchy at no usual place, no mountinfo",
       {{"/proc/self/cgroup", "0::/x\n"}, {"/nowhere/x/cpu.max", "10000 100000\n"}},
       "0-3",
       4,
       0,
       0,
       0,
       0,
       4},
      {"the mounts without the groups", without(quietMachine(), "/proc/self/cgroup"), "0-14", 15, 0,
       0, 0, 0, 15},
      {"a loadavg of another form: nothing counted busy", loadOf("0.52 0.58 0.59 x/467 12345\n"),
       "0-14", 15, 0, 0, 0, 0, 15},
      {"a loadavg cut short", loadOf("0.52 0.58"), "0-14", 15, 0, 0, 0, 0, 15},
  };
  for (const Case& c : cases) check(c);
}

// The result is a set, so overlapping ranges count once: "0-3,2-5" is processors 0 to 5, six in
// all. A newline may end a list but is not a list by itself, and a number too large for the set is
// refused instead of dropped.
TEST(Processors, CpuListsAreRangesAndSingleProcessors) {
  const struct {
    const char* text;
    int count;  // -1: not a list
  } cases[] = {
      {"0-14\n", 15}, {"0,2-3,8\n", 4}, {"5", 1},    {"0-3,2-5", 6}, {"", -1},      {"\n", -1},
      {"3-1", -1},    {"1,,2", -1},     {"a-b", -1}, {"-1", -1},     {"99999", -1},
  };
  for (const auto& c : cases) {
    // The set is not initialised here, so its count is looked at only after a successful parse.
    cpu_set_t set;
    const bool parsed = parseCpuList(c.text, set);
    EXPECT_EQ(parsed, c.count >= 0) << c.text;
    if (parsed) {
      EXPECT_EQ(CPU_COUNT(&set), c.count) << c.text;
    }
  }
}

// --- The live system -------------------------------------------------------

// processorsNow() in a child: `prepare` runs there first (an affinity mask,
// a move into a group); the child hands back what the rule found.
Processors inChild(const std::function<bool()>& prepare) {
  // A forked child takes the changed mask or group with it when it exits, so the test process and
  // the tests after it keep their own. The result comes back through this pipe.
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  const pid_t child = ::fork();
  // The child leaves by _exit, so it neither runs the remaining tests nor flushes output buffers
  // copied from the parent.
  if (child == 0) {
    ::close(pipe[0]);
    Processors found;
    // The rule never answers below 1, so a negative value marks a failure: -1 says that `prepare`
    // failed and the rule was not run.
    found.usable = -1;
    if (prepare()) found = processorsNow();
    // The struct crosses as raw bytes. That works between two copies of the same program as long
    // as Processors holds plain values, with no pointers or members that own memory.
    const ssize_t written = ::write(pipe[1], &found, sizeof found);
    ::_exit(written == static_cast<ssize_t>(sizeof found) ? 0 : 1);
  }
  ::close(pipe[1]);
  // The parent's write end must be closed before the read. Otherwise a child that died without
  // writing would leave the read waiting for an end of file that never comes.
  Processors found;
  found.usable = -2;
  // A full read replaces everything in `found`, including a -1 from the child. Anything shorter
  // gives -3.
  if (::read(pipe[0], &found, sizeof found) != static_cast<ssize_t>(sizeof found))
    found.usable = -3;
  ::close(pipe[0]);
  // Waiting reaps the child and also makes sure it has left any group it was moved into, which the
  // quota test needs before it removes that group.
  int status = 0;
  ::waitpid(child, &status, 0);
  return found;
}

TEST(Processors, TheLiveRuleSeesTheMaskItRunsUnder) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1;
  // Processor 0 may be outside this process's own mask, as in a container, so the child is pinned
  // to the first one that is in it.
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) first = cpu;
  }
  ASSERT_GE(first, 0);
  const Processors found = inChild([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If the mask cannot be set, inChild() hands back a `usable` of -1 and the checks below fail.
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  });
  // With one processor allowed the answer is 1 whatever the machine's load or quota, so this holds
  // on a busy machine too.
  EXPECT_EQ(found.allowed, 1);
  EXPECT_EQ(found.usable, 1);
}

// Where v1's cpu controller is mounted at its usual place and this process
// may make a group there (root, no read-only mount), a child moved into a
// group of half a processor finds that quota. Elsewhere skipped, saying why.
TEST(Processors, TheLiveRuleFindsTheQuotaOfTheGroupItRunsIn) {
  const std::string mount = "/sys/fs/cgroup/cpu";
  struct stat status;
  if (::stat((mount + "/cpu.cfs_quota_us").c_str(), &status) != 0) {
    GTEST_SKIP() << "no cgroup v1 cpu controller at " << mount;
  }
  // The process id keeps test runs at the same time from using each other's group.
  const std::string group = mount + "/zarn-test-" + std::to_string(::getpid());
  if (::mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a group in " << mount << ": " << std::strerror(errno);
  }
  // The kernel can refuse a value when it is written, not when the file is opened. The flush
  // forces that write, so the stream's state tells of a refusal before it is returned.
  auto put = [](const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
  };
  const bool limited =
      put(group + "/cpu.cfs_period_us", "100000") && put(group + "/cpu.cfs_quota_us", "50000");
  Processors found;
  if (limited) {
    // The lambda runs after the fork, so getpid() gives the child's id and only the child moves.
    // Taking the id outside the lambda would put the test process itself under the quota.
    found = inChild([&] { return put(group + "/cgroup.procs", std::to_string(::getpid())); });
  }
  ::rmdir(group.c_str());
  // This comes after the rmdir so that a failure here does not leave the group behind.
  ASSERT_TRUE(limited) << "cannot set the quota of " << group;
  EXPECT_EQ(found.quota, 50000);
  EXPECT_EQ(found.period, 100000);
  // Half a processor, 50000 over 100000, rounds up to 1.
  EXPECT_EQ(found.usable, 1);
}

}  // namespace
}  // namespace zarn::test
