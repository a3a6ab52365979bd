// How many processors a scan of USERS.SUP may use at the moment of its plan
// (processors.cc): the process's affinity mask, the CPU quota of its
// control groups and the other tasks that keep processors busy now. Not
// part of the public interface.
#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn {

// A file's text by its path; false when it cannot be read (missing, not
// allowed, a sandbox without /proc or /sys). The rule reads every file
// through one, so that a test can hand it recorded files.
using ReadText = std::function<bool(const std::string& path, std::string& text)>;

// What the rule is given: the files, through `read`, and the affinity mask.
// The files it reads, each only where it can change the answer (with one
// processor allowed, none): /proc/loadavg; /sys/devices/system/cpu/online
// when the others' tasks are a processor's worth or more, or the mask is
// not known; /proc/self/cgroup (which groups the process is in), each
// hierarchy's mount at its usual place (cgroup.controllers of the v2 one)
// and each group's CPU limit from the process's own group up to the mount's
// root (v2's cpu.max, v1's cpu.cfs_quota_us and cpu.cfs_period_us);
// /proc/self/mountinfo only when a hierarchy is not at its usual place.
struct ProcessorInputs {
  ReadText read;
  cpu_set_t allowed;          // the affinity mask
  bool allowedKnown = false;  // false: sched_getaffinity failed; the online ones count
};

// What the rule finds.
struct Processors {
  int allowed = 1;  // processors in the affinity mask (without one: those online)
  int online = 0;   // processors online, at least `allowed`; 0 when not needed and not read
  // The tightest CPU quota of the process's groups, as quota over period
  // (50000 over 100000: half a processor); 0 over 0 when no group has one.
  std::int64_t quota = 0, period = 0;
  // Other tasks that keep the allowed processors busy now, in whole
  // processors (see processorsForScan).
  int busy = 0;
  // What a scan may use: the allowed processors less the busy ones, at most
  // the quota's processors rounded up, at least 1.
  int usable = 1;
};

// The processors a scan may use now, from the inputs alone.
//
// The quota: of every control group the process is in, from its own up to
// the root of the hierarchy's mount (a container's or a systemd unit's
// groups, nested), and of both the v2 hierarchy and v1's cpu controller,
// the smallest quota over period wins; a scan never starts more threads
// than that many processors, rounded up (half a processor: one thread).
//
// The busy ones: the kernel offers no per-processor measure that shows, in
// the fraction of a millisecond a run can afford, whether a processor is
// busy (/proc/schedstat's times and the cpuacct counters advance only at
// context switches and ticks; the pressure files weigh their times in
// whole ticks and show nothing over a millisecond; /proc/stat counts in
// 10 ms ticks). What it does show at once is how many tasks are runnable on
// the machine (/proc/loadavg's fourth field) and how many were over the
// last minute (its first). The others' tasks are the smaller of the two
// (this one not counted): a burst of short tasks at this moment is not the
// load, and a minute's load that has just ended is not either. They are
// taken to run first on the processors this process may not use, and only
// what is left of them on ours: under `taskset -c 0,1` with the other
// processors busy, both of ours are free. Whole processors' worth, rounded
// down: a thread too many costs a few per cent where it shares a processor,
// a thread too few as much as that thread would have read.
//
// Every file that cannot be read, or does not read as expected, leaves its
// part out: no quota, nothing busy, the mask's processors online.
Processors processorsForScan(const ProcessorInputs& inputs);

// The inputs of the running process (its affinity mask, the files read
// with plain open and read calls) and the rule's answer.
Processors processorsNow();

// The processors of a list such as /sys/devices/system/cpu/online's or
// Cpus_allowed_list's ("0-3,8,10-11"), into `set`; false when the text is
// not such a list.
bool parseCpuList(std::string_view text, cpu_set_t& set);

}  // namespace zarn
