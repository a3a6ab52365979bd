// How many processors a scan may use now: the affinity mask, the CPU quota
// of the process's control groups, and the tasks that keep processors busy.
// See processors_internal.h for the rule and why it reads what it reads.
//
// The files are the kernel's (/proc, /sys), never a board's: they are read
// through the system-call seam as the holder lookup reads /proc, so that a
// port has one place to change and a test can make them fail (the scan
// then plans with what it could read).
#include "processors_internal.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "syscalls_internal.h"

namespace zarn {
namespace {

// The deepest group looked at: the levels of a real hierarchy are a few.
constexpr std::size_t kMostLevels = 64;

// The largest file read: /proc/self/mountinfo of a container with many
// mounts is tens of kilobytes.
constexpr std::size_t kMostFileBytes = std::size_t{1} << 20;

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Space-separated fields, empty ones skipped.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  for (std::string_view part : splitOn(line, ' ')) {
    if (!part.empty()) found.push_back(part);
  }
  return found;
}

bool parseInteger(std::string_view text, std::int64_t& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

// A load average as the kernel writes it ("12.34"): digits, a point and
// digits. (The C library's floating-point parsing would bring in the maths
// library, which every start would then load.)
bool parseDecimal(std::string_view text, double& value) {
  const std::size_t point = text.find('.');
  std::int64_t whole = 0, part = 0;
  if (!parseInteger(text.substr(0, point), whole) || whole < 0) return false;
  value = static_cast<double>(whole);
  if (point == std::string_view::npos) return true;
  const std::string_view digits = text.substr(point + 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '-' || digits[0] == '+' ||
      !parseInteger(digits, part)) {
    return false;
  }
  double scale = 1;
  for (std::size_t k = 0; k < digits.size(); ++k) scale *= 10;
  value += static_cast<double>(part) / scale;
  return true;
}

// A mount's root or mount point as mountinfo writes it: a space, tab,
// newline or backslash in a name is written as three octal digits.
std::string unescaped(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 3 < text.size() && text[k + 1] >= '0' && text[k + 1] <= '3' &&
        text[k + 2] >= '0' && text[k + 2] <= '7' && text[k + 3] >= '0' && text[k + 3] <= '7') {
      plain += static_cast<char>((text[k + 1] - '0') * 64 + (text[k + 2] - '0') * 8 +
                                 (text[k + 3] - '0'));
      k += 3;
    } else {
      plain += text[k];
    }
  }
  return plain;
}

// Where a control-group hierarchy is mounted: the group its mount shows at
// its mount point (its root) and the mount point.
struct Mount {
  bool found = false;
  std::string root, point;
};

// The cgroup v2 mount and the v1 mount of the cpu controller, from
// /proc/self/mountinfo: "36 25 0:31 / /sys/fs/cgroup/cpu rw,relatime
// shared:14 - cgroup cgroup rw,cpu", the file system type and its options
// after the " - ". The first mount of each counts.
void findMounts(std::string_view mountinfo, Mount& v2, Mount& v1) {
  for (std::string_view line : splitOn(mountinfo, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    Mount* mount = nullptr;
    if (type == "cgroup2") {
      mount = &v2;
    } else if (type == "cgroup" && dash + 3 < f.size()) {
      for (std::string_view option : splitOn(f[dash + 3], ',')) {
        if (option == "cpu") mount = &v1;
      }
    }
    if (mount == nullptr || mount->found) continue;
    mount->found = true;
    mount->root = unescaped(f[3]);
    mount->point = unescaped(f[4]);
  }
}

// The process's group in the v2 hierarchy and in v1's cpu controller's, from
// /proc/self/cgroup: "0::/system.slice/x.service" (v2) and
// "4:cpu,cpuacct:/user.slice" (v1). Empty when it is in neither.
void findGroups(std::string_view cgroups, std::string& v2, std::string& v1) {
  for (std::string_view line : splitOn(cgroups, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      v2 = std::string(path);
      continue;
    }
    for (std::string_view controller : splitOn(controllers, ',')) {
      if (controller == "cpu") v1 = std::string(path);
    }
  }
}

// The directories of a group and of each group above it up to the mount's
// root, the deepest first. A group outside what the mount shows (a path
// beyond its root, or one climbing out of a namespace with "..") is taken
// as the mount's own root group, the nearest one that can be read.
// The group's path below the mount's root: "/" when it is the root or lies
// outside it.
std::string_view belowRoot(std::string_view group, std::string_view root) {
  if (root == "/") return group;
  if (group.size() > root.size() && group.substr(0, root.size()) == root &&
      group[root.size()] == '/') {
    return group.substr(root.size());
  }
  return "/";
}

std::vector<std::string> groupDirectories(const Mount& mount, const std::string& group) {
  const std::string_view below = belowRoot(group, mount.root);
  std::vector<std::string_view> names;
  for (std::string_view name : splitOn(below, '/')) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      names.clear();
      break;
    }
    names.push_back(name);
  }
  if (names.size() > kMostLevels) names.resize(kMostLevels);
  std::vector<std::string> directories;
  for (std::size_t depth = names.size() + 1; depth-- > 0;) {
    std::string directory = mount.point;
    for (std::size_t k = 0; k < depth; ++k) {
      if (directory.empty() || directory.back() != '/') directory += '/';
      directory += names[k];
    }
    directories.push_back(std::move(directory));
  }
  return directories;
}

std::string fileIn(const std::string& directory, const char* name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The text's first line, its fields.
std::vector<std::string_view> firstLineFields(std::string_view text) {
  return fields(text.substr(0, text.find('\n')));
}

struct Quota {
  std::int64_t quota = 0, period = 0;  // 0 over 0: none

  void tighten(std::int64_t q, std::int64_t p) {
    if (q <= 0 || p <= 0) return;
    // q / p < quota / period, without a product that could overflow.
    if (period == 0 || static_cast<long double>(q) * static_cast<long double>(period) <
                           static_cast<long double>(quota) * static_cast<long double>(p)) {
      quota = q;
      period = p;
    }
  }
};

// cgroup v2: whether `mount` is the hierarchy's mount (its cgroup.controllers
// reads); then, where the cpu controller is there, each group's cpu.max:
// "max 100000" (none) or "50000 100000".
bool readV2Quotas(const ReadText& read, const Mount& mount, const std::string& group,
                  Quota& tightest) {
  std::string text;
  if (!read(fileIn(mount.point, "cgroup.controllers"), text)) return false;
  bool cpu = false;
  for (std::string_view controller : firstLineFields(text)) cpu = cpu || controller == "cpu";
  if (!cpu) return true;  // no group of this hierarchy can have a CPU limit
  for (const std::string& directory : groupDirectories(mount, group)) {
    if (!read(fileIn(directory, "cpu.max"), text)) continue;
    const std::vector<std::string_view> f = firstLineFields(text);
    std::int64_t quota = 0, period = 0;
    if (f.size() >= 2 && parseInteger(f[0], quota) && parseInteger(f[1], period)) {
      tightest.tighten(quota, period);
    }
  }
  return true;
}

// cgroup v1: each group's cpu.cfs_quota_us (-1: none) over its
// cpu.cfs_period_us. Whether `mount` is the cpu controller's mount: its own
// group's quota file reads, whatever the groups below it.
bool readV1Quotas(const ReadText& read, const Mount& mount, const std::string& group,
                  Quota& tightest) {
  std::string text;
  bool mounted = false;
  for (const std::string& directory : groupDirectories(mount, group)) {
    if (!read(fileIn(directory, "cpu.cfs_quota_us"), text)) continue;
    mounted = true;
    const std::vector<std::string_view> q = firstLineFields(text);
    std::int64_t quota = 0, period = 0;
    if (q.empty() || !parseInteger(q[0], quota) || quota <= 0) continue;
    if (!read(fileIn(directory, "cpu.cfs_period_us"), text)) continue;
    const std::vector<std::string_view> p = firstLineFields(text);
    if (!p.empty() && parseInteger(p[0], period)) tightest.tighten(quota, period);
  }
  return mounted;
}

// Where the hierarchies are mounted on nearly every system; mountinfo
// (tens of microseconds for the kernel to write) is read only when they are
// not there. A mount's root is not known from its place alone: the walk up
// from the group's directory then meets it where a container's mount shows
// its own group (the directories of the groups above it are not there).
const char* const kV2Places[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
const char* const kV1Places[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct",
                                 "/sys/fs/cgroup/cpuacct,cpu"};

Quota readQuota(const ReadText& read) {
  Quota tightest;
  std::string cgroups;
  if (!read("/proc/self/cgroup", cgroups)) return tightest;
  std::string v2Group, v1Group;
  findGroups(cgroups, v2Group, v1Group);
  bool v2Done = v2Group.empty(), v1Done = v1Group.empty();
  for (const char* place : kV2Places) {
    if (!v2Done) v2Done = readV2Quotas(read, Mount{true, "/", place}, v2Group, tightest);
  }
  for (const char* place : kV1Places) {
    if (!v1Done) v1Done = readV1Quotas(read, Mount{true, "/", place}, v1Group, tightest);
  }
  std::string mountinfo;
  if ((v2Done && v1Done) || !read("/proc/self/mountinfo", mountinfo)) return tightest;
  Mount v2, v1;
  findMounts(mountinfo, v2, v1);
  if (!v2Done && v2.found) readV2Quotas(read, v2, v2Group, tightest);
  if (!v1Done && v1.found) readV1Quotas(read, v1, v1Group, tightest);
  return tightest;
}

// The others' tasks from /proc/loadavg ("0.52 0.58 0.59 3/467 12345"): the
// runnable ones now less this one, or the last minute's average when that
// is smaller; -1 when the text is not of that form.
double othersRunnable(std::string_view loadavg) {
  const std::vector<std::string_view> f = firstLineFields(loadavg);
  if (f.size() < 4) return -1;
  const std::size_t slash = f[3].find('/');
  if (slash == std::string_view::npos) return -1;
  std::int64_t runnable = 0;
  if (!parseInteger(f[3].substr(0, slash), runnable) || runnable < 0) return -1;
  double others = runnable > 0 ? static_cast<double>(runnable - 1) : 0.0;
  double minute = 0;
  if (parseDecimal(f[0], minute) && minute < others) others = minute;
  return others;
}

bool readWhole(const std::string& path, std::string& text) {
  return detail::readSmallFile(path, text, kMostFileBytes);
}

}  // namespace

bool parseCpuList(std::string_view text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const std::size_t end = text.find_last_not_of(" \n");
  if (end == std::string_view::npos) return false;
  bool any = false;
  for (std::string_view range : splitOn(text.substr(0, end + 1), ',')) {
    const std::size_t dash = range.find('-');
    std::int64_t low = 0, high = 0;
    if (!parseInteger(range.substr(0, dash), low)) return false;
    high = low;
    if (dash != std::string_view::npos && !parseInteger(range.substr(dash + 1), high)) {
      return false;
    }
    if (low < 0 || high < low || high >= CPU_SETSIZE) return false;
    for (std::int64_t cpu = low; cpu <= high; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    any = true;
  }
  return any;
}

Processors processorsForScan(const ProcessorInputs& inputs) {
  Processors found;
  std::string text;
  auto readOnline = [&] {
    cpu_set_t online;
    if (inputs.read("/sys/devices/system/cpu/online", text) && parseCpuList(text, online)) {
      found.online = CPU_COUNT(&online);
    }
  };
  const int allowed = inputs.allowedKnown ? CPU_COUNT(&inputs.allowed) : 0;
  if (allowed <= 0) readOnline();
  found.allowed = allowed > 0 ? allowed : (found.online > 0 ? found.online : 1);
  // One processor: nothing to decide, and nothing more is read.
  if (found.allowed == 1) return found;

  const double others = inputs.read("/proc/loadavg", text) ? othersRunnable(text) : -1;
  if (others >= 1) {
    // The others' tasks first on the processors this process may not use.
    if (found.online == 0) readOnline();
    if (found.online < found.allowed) found.online = found.allowed;
    const double onOurs = others - static_cast<double>(found.online - found.allowed);
    if (onOurs >= 1) {
      found.busy = onOurs < found.allowed ? static_cast<int>(onOurs) : found.allowed;
    }
  }
  found.usable = found.busy < found.allowed ? found.allowed - found.busy : 1;

  const Quota quota = readQuota(inputs.read);
  found.quota = quota.quota;
  found.period = quota.period;
  if (quota.period > 0) {
    const std::int64_t processors =
        quota.quota / quota.period + (quota.quota % quota.period != 0 ? 1 : 0);
    if (processors < found.usable) found.usable = processors > 1 ? static_cast<int>(processors) : 1;
  }
  return found;
}

Processors processorsNow() {
  ProcessorInputs inputs;
  inputs.read = readWhole;
  CPU_ZERO(&inputs.allowed);
  inputs.allowedKnown =
      systemCalls().schedGetaffinity(0, sizeof inputs.allowed, &inputs.allowed) == 0;
  return processorsForScan(inputs);
}

}  // namespace zarn
