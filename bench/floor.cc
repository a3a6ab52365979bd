// The floor that bench/run measures zarn against: the least a program must
// do to write the same Queue List from the same board under the same rules,
// written here from the board's formats alone (no data layer, no screen, no
// messages beyond a failure's).
//
//     zarn-floor [--threads N] MWORK-DIRECTORY CONFIG-FILE REPORT
//
// What it keeps of zarn's job: USERS.SUP and MCONF.DAT opened read-only in
// the deny-none sharing mode (which takes no mark and meets none), every
// window of about 1 MiB of whole records one open-file-description read
// lock of exactly its bytes, one pread and the unlock; USERS.SUP on as many
// threads as zarn's rule gives, each with its own descriptor, reading a run
// of consecutive windows and then taking the others'; the window buffers in
// one huge-page mapping, each window at its file offset's place in a page;
// the rows of the report; and the durable commit: a temporary file beside
// the report, written in 256 KiB chunks whose disk write is started at
// once, fsync, rename over the previous report (which deletes it) and fsync
// of the directory. What it leaves out: the board's paths (the MWORK
// directory is given), SYSDAT1.DAT, the user indexes, the report's
// permissions, the console, the retries of a lock a node holds (it waits
// for it) and every check that a careful run makes of a board it does not
// trust.
//
// The count keeps its counters in the order the vector loop finds the
// queued words in (sixteen entries of 10 bytes are five 32-byte loads whose
// words fall on distinct lanes) and puts them in order once, at the end.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::int64_t kEntryBytes = 10, kConferenceRecord = 256, kFileAreaRecord = 1280,
                       kUserRecord = 256;
constexpr std::int64_t kWindowBytes = std::int64_t{1} << 20;
constexpr std::int64_t kMaxRecords = 32767;
constexpr int kMaxThreads = 8;
constexpr std::size_t kPage = 4096, kHugePage = std::size_t{2} << 20;
constexpr std::size_t kWriteChunk = std::size_t{256} << 10;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zarn-floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The entry of `directory` named `name`, exactly or else ignoring case.
std::string entryIn(const std::string& directory, const char* name) {
  std::string exact = directory + "/" + name;
  if (::access(exact.c_str(), F_OK) == 0) return exact;
  for (char* p = &exact[directory.size() + 1]; *p; ++p) {
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return exact;
}

bool ofdLock(int fd, short type, off_t start, off_t length, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A board file opened as zarn's read-only data set opens it: read-only,
// deny-none, which neither takes a sharing mark nor meets one.
int openShared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  return fd;
}

std::int64_t lengthOf(const std::string& path, bool mayBeMissing) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st.st_size;
  if (mayBeMissing && errno == ENOENT) return 0;
  fail(path);
}

// One locked window: the lock of exactly its bytes, one pread, the unlock.
void readWindow(int fd, const std::string& path, std::int64_t offset, std::size_t length,
                std::uint8_t* into) {
  if (!ofdLock(fd, F_RDLCK, offset, static_cast<off_t>(length), true)) fail(path + ": lock");
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      fail(path + ": read");
    }
    done += static_cast<std::size_t>(n);
  }
  ofdLock(fd, F_UNLCK, offset, static_cast<off_t>(length), false);
}

// The window at `offset` goes where its place in a page matches the file's.
std::uint8_t* pageMatched(std::uint8_t* buffer, std::int64_t offset) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t page = (address + kPage - 1) & ~std::uintptr_t{kPage - 1};
  return buffer + (page - address) + static_cast<std::size_t>(offset) % kPage;
}

// --- The count -------------------------------------------------------------

// Entry k of a group of sixteen lands on lane 5k % 16.
constexpr int laneOf(int k) { return 5 * k % 16; }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void countGroups(const std::uint8_t* table, std::int64_t groups,
                                                 std::uint16_t* lanes) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i from1 = _mm256_setr_epi16(0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0);
  const __m256i from2 = _mm256_setr_epi16(0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0);
  const __m256i from3 = _mm256_setr_epi16(0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0);
  const __m256i from4 = _mm256_setr_epi16(0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0);
  for (std::int64_t g = 0; g < groups; ++g) {
    const auto* v = reinterpret_cast<const __m256i*>(table + 160 * g);
    __m256i words = _mm256_loadu_si256(v);
    words = _mm256_blendv_epi8(words, _mm256_loadu_si256(v + 1), from1);
    words = _mm256_blendv_epi8(words, _mm256_loadu_si256(v + 2), from2);
    words = _mm256_blendv_epi8(words, _mm256_loadu_si256(v + 3), from3);
    words = _mm256_blendv_epi8(words, _mm256_loadu_si256(v + 4), from4);
    auto* at = reinterpret_cast<__m256i*>(lanes + 16 * g);
    _mm256_storeu_si256(at,
                        _mm256_sub_epi16(_mm256_loadu_si256(at), _mm256_cmpeq_epi16(words, one)));
  }
}
#endif

void countGroupsPlain(const std::uint8_t* table, std::int64_t groups, std::uint16_t* lanes) {
  for (std::int64_t g = 0; g < groups; ++g) {
    for (int k = 0; k < 16; ++k) {
      const std::uint8_t* entry = table + 160 * g + kEntryBytes * k;
      lanes[16 * g + laneOf(k)] += entry[0] == 1 && entry[1] == 0;
    }
  }
}

const bool kAvx2 =
#if defined(__x86_64__)
    __builtin_cpu_supports("avx2");
#else
    false;
#endif

// Counters of one thread: the whole groups' in lane order, then the rest.
void countRecord(const std::uint8_t* record, std::int64_t conferences, std::uint16_t* lanes) {
  const std::int64_t groups = conferences / 16;
#if defined(__x86_64__)
  if (kAvx2) {
    countGroups(record, groups, lanes);
  } else {
    countGroupsPlain(record, groups, lanes);
  }
#else
  countGroupsPlain(record, groups, lanes);
#endif
  for (std::int64_t j = 16 * groups; j < conferences; ++j) {
    const std::uint8_t* entry = record + kEntryBytes * j;
    lanes[j] += entry[0] == 1 && entry[1] == 0;
  }
}

// --- The scan --------------------------------------------------------------

struct Board {
  std::string sup, mconf;
  std::int64_t users = 0, conferences = 0, recordSize = 0;
  std::int64_t perWindow = 1, windows = 0;
};

struct Run {
  std::atomic<std::int64_t> next{0};
  std::int64_t end = 0;
};

std::size_t bufferBytes(std::int64_t windowBytes) {
  return (static_cast<std::size_t>(windowBytes) + 2 * kPage + kPage - 1) & ~(kPage - 1);
}

// Memory for `bytes` of buffers in huge pages where the kernel gives them;
// below 128 KiB an ordinary buffer, whose few pages cost less than a huge
// page's first touch (zarn's rule too).
std::uint8_t* hugeMemory(std::size_t bytes) {
  if (bytes < (std::size_t{128} << 10)) {
    auto* heap = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (heap == nullptr) fail("memory");
    return heap;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* region = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) fail("memory");
  auto* aligned = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(region) + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
  ::madvise(aligned, rounded, MADV_HUGEPAGE);
  return aligned;
}

// The share of the file in the page cache from eight 1 MiB samples
// (cachestat, Linux 6.5 on); 1 where the kernel cannot tell.
double cachedShare(int fd, std::int64_t length) {
#if defined(__x86_64__)
  struct Range {
    std::uint64_t offset, length;
  };
  struct Counts {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  };
  if (length <= 0) return 1;
  const std::int64_t sample = std::min<std::int64_t>(length, std::int64_t{1} << 20);
  std::uint64_t cached = 0, pages = 0;
  for (std::int64_t k = 0; k < 8; ++k) {
    Range range = {static_cast<std::uint64_t>((length - sample) * k / 7),
                   static_cast<std::uint64_t>(sample)};
    Counts counts = {};
    if (::syscall(451, fd, &range, &counts, 0) != 0) return 1;
    cached += counts.cached;
    pages += (range.length + kPage - 1) / kPage;
  }
  return static_cast<double>(cached) / static_cast<double>(pages);
#else
  static_cast<void>(fd);
  static_cast<void>(length);
  return 1;
#endif
}

bool readText(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(fd);
  return true;
}

// A group's CPU limit in processors (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us), or 0 for none; -1 when its
// file cannot be read.
double groupLimit(const std::string& directory, bool v2) {
  std::string text;
  long long quota = 0, period = 0;
  if (v2) {
    if (!readText(directory + "/cpu.max", text)) return -1;
    if (std::sscanf(text.c_str(), "%lld %lld", &quota, &period) != 2) return 0;
  } else {
    if (!readText(directory + "/cpu.cfs_quota_us", text)) return -1;
    if (std::sscanf(text.c_str(), "%lld", &quota) != 1 || quota <= 0) return 0;
    if (!readText(directory + "/cpu.cfs_period_us", text) ||
        std::sscanf(text.c_str(), "%lld", &period) != 1) {
      return 0;
    }
  }
  return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period) : 0;
}

// The tightest CPU limit of the groups from `group` up to the mount at
// `point`, into `processors`; whether the hierarchy is mounted there.
bool tightestQuota(const std::string& point, std::string group, bool v2, double& processors) {
  if (v2) {
    std::string text;
    if (!readText(point + "/cgroup.controllers", text)) return false;
    std::string words(1, ' ');
    words.append(text).push_back(' ');
    std::replace(words.begin(), words.end(), '\n', ' ');
    if (words.find(" cpu ") == std::string::npos) return true;
  }
  if (group.find("/..") != std::string::npos) group = "/";
  bool mounted = v2;
  for (;;) {
    const double limit = groupLimit(point + (group == "/" ? "" : group), v2);
    mounted = mounted || limit >= 0;
    if (limit > 0) processors = std::min(processors, limit);
    if (group == "/" || group.empty()) break;
    group.resize(std::max<std::size_t>(group.rfind('/'), 1));
  }
  return mounted;
}

// The CPUs the scan may use, by zarn's rule: the affinity mask; less the
// others' runnable tasks (the fewer of those runnable now and the last
// minute's average from /proc/loadavg) beyond the CPUs outside the mask;
// at most the tightest CPU quota of the process's groups, rounded up. The
// groups' mounts at their usual places (mountinfo is left out).
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int allowed =
      ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  if (allowed == 1) return 1;
  int usable = allowed;
  std::string text;
  double minute = 0;
  int runnable = 0;
  if (readText("/proc/loadavg", text) &&
      std::sscanf(text.c_str(), "%lf %*s %*s %d/", &minute, &runnable) == 2) {
    const double others = std::min<double>(std::max(runnable - 1, 0), minute);
    if (others >= 1) {
      const long online = std::max(::sysconf(_SC_NPROCESSORS_ONLN), static_cast<long>(allowed));
      const double onOurs = others - static_cast<double>(online - allowed);
      if (onOurs >= 1) usable = std::max(allowed - static_cast<int>(onOurs), 1);
    }
  }
  double processors = 1e9;
  if (readText("/proc/self/cgroup", text)) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      std::string controllers(1, ',');
      controllers.append(line, first + 1, second - first - 1).push_back(',');
      const std::string group = line.substr(second + 1);
      if (line.compare(0, 3, "0::") == 0) {
        for (const char* place : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
          if (tightestQuota(place, group, true, processors)) break;
        }
      } else if (controllers.find(",cpu,") != std::string::npos) {
        for (const char* place :
             {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
          if (tightestQuota(place, group, false, processors)) break;
        }
      }
    }
  }
  if (processors < usable) {
    const int whole = static_cast<int>(processors);
    usable = std::max(whole + (processors > whole ? 1 : 0), 1);
  }
  return usable;
}

// The threads, by zarn's rule: the square root of the size in units of
// 2 MiB, rounded, at most eight and a thread per four windows; when that is
// more than one, at most the CPUs usable now; one per 128 MiB (at most
// four) when the file is mostly on disk.
int threadsFor(const Board& board, int firstFd) {
  // The n with (n - 1/2)^2 <= size / 2 MiB < (n + 1/2)^2, in integers (the
  // maths library, which std::sqrt and std::lround would bring in, is not
  // linked: zarn does not load it either).
  const std::int64_t bytes = board.recordSize * board.users;
  int threads = 0;
  while (threads < kMaxThreads &&
         4 * bytes >= std::int64_t{2 * threads + 1} * (2 * threads + 1) * (2 << 20)) {
    ++threads;
  }
  threads = std::min({threads, kMaxThreads, static_cast<int>(board.windows / 4)});
  if (threads > 1) threads = std::min(threads, usableCpus());
  if (threads > 1 && cachedShare(firstFd, board.recordSize * board.users) < 0.5) {
    const auto cold = static_cast<int>(board.recordSize * board.users / (std::int64_t{128} << 20));
    threads = std::min({threads, cold, 4});
  }
  return std::max(threads, 1);
}

std::vector<std::uint16_t> count(const Board& board, int threads, int firstFd, std::uint8_t* memory,
                                 std::size_t perThread) {
  const std::int64_t lanesSize = (board.conferences + 15) / 16 * 16;
  std::vector<std::vector<std::uint16_t>> lanes(static_cast<std::size_t>(threads),
                                                std::vector<std::uint16_t>(lanesSize, 0));
  std::vector<Run> runs(static_cast<std::size_t>(threads));
  for (int k = 0; k < threads; ++k) {
    runs[k].next = board.windows * k / threads;
    runs[k].end = board.windows * (k + 1) / threads;
  }
  auto work = [&](int own, int fd) {
    std::uint8_t* buffer = memory + perThread * static_cast<std::size_t>(own);
    std::uint16_t* counters = lanes[static_cast<std::size_t>(own)].data();
    for (int k = 0; k < threads; ++k) {
      Run& run = runs[static_cast<std::size_t>((own + k) % threads)];
      for (;;) {
        const std::int64_t index = run.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= run.end) break;
        const std::int64_t first = index * board.perWindow;
        const std::int64_t records = std::min(board.perWindow, board.users - first);
        const std::int64_t offset = first * board.recordSize;
        std::uint8_t* at = pageMatched(buffer, offset);
        readWindow(fd, board.sup, offset, static_cast<std::size_t>(records * board.recordSize), at);
        for (std::int64_t r = 0; r < records; ++r) {
          countRecord(at + r * board.recordSize, board.conferences, counters);
        }
      }
    }
  };
  std::vector<std::thread> started;
  std::vector<int> fds;
  for (int k = 1; k < threads; ++k) {
    fds.push_back(openShared(board.sup));
    started.emplace_back(work, k, fds.back());
  }
  work(0, firstFd);
  for (std::thread& t : started) t.join();
  for (int fd : fds) ::close(fd);
  // Add up the threads' counters and put the groups' lanes in order.
  std::vector<std::uint16_t> counts(static_cast<std::size_t>(board.conferences), 0);
  const std::int64_t grouped = board.conferences / 16 * 16;
  for (const std::vector<std::uint16_t>& own : lanes) {
    for (std::int64_t j = 0; j < grouped; ++j) {
      counts[j] += own[(j & ~15) + laneOf(static_cast<int>(j & 15))];
    }
    for (std::int64_t j = grouped; j < board.conferences; ++j) counts[j] += own[j];
  }
  return counts;
}

// --- The report ------------------------------------------------------------

struct Settings {
  std::string title, clear = "@CLS@", pause = "@PAUSE@";
  std::string colours[8];
};

// The configuration's first twelve lines: the title, the report's name
// (REPORT is given instead), the clear and pause codes and eight colours;
// CRs dropped, Ctrl-Z ends the file, every field cut to its length.
Settings readSettings(const char* path) {
  Settings s;
  FILE* f = std::fopen(path, "rb");
  if (!f) fail(path);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  text = text.substr(0, text.find('\x1a'));
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size() && lines.size() < 12;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, std::min<std::size_t>(end - at, 78)));
    at = end + 1;
  }
  auto field = [&](std::size_t k, std::string& into, std::size_t limit) {
    if (k < lines.size()) into = lines[k].substr(0, limit);
  };
  field(0, s.title, 39);
  field(2, s.clear, 78);
  field(3, s.pause, 78);
  for (std::size_t k = 0; k < 8; ++k) field(4 + k, s.colours[k], 4);
  return s;
}

struct Output {
  int fd = -1;
  off_t offset = 0;
  std::string buffer, path;

  void flush(bool startSync) {
    const off_t from = offset;
    for (std::size_t done = 0; done < buffer.size();) {
      const ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(path + ": write");
      done += static_cast<std::size_t>(n);
      offset += n;
    }
    buffer.clear();
    if (startSync && offset > from) {
      ::sync_file_range(fd, from, offset - from, SYNC_FILE_RANGE_WRITE);
    }
  }
  void put(std::string_view text) { buffer.append(text); }
  void centred(std::string_view text) {
    buffer.append(text.size() / 2 <= 39 ? 39 - text.size() / 2 : 0, ' ');
    buffer.append(text);
    buffer.append("\r\n");
  }
};

// The text from `offset` up to its NUL or the record's end.
std::string_view textAt(const std::uint8_t* record, std::size_t offset) {
  const auto* start = reinterpret_cast<const char*>(record + offset);
  const void* nul = std::memchr(start, 0, kConferenceRecord - offset);
  return {start, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start)
                     : kConferenceRecord - offset};
}

void padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// A row: the number, name, network and count in columns of 6, 40, 19 and 5,
// each after its colour code. Where every field fits (nearly every row) the
// blank row is copied and the fields put over its blanks; a longer field
// pushes the rest of its row right.
struct RowLayout {
  std::string blank;
  std::size_t number = 0, name = 0, network = 0, count = 0;
  explicit RowLayout(const Settings& s) {
    blank = "  " + s.colours[4];
    number = blank.size();
    blank += std::string(6, ' ') + "    " + s.colours[5];
    name = blank.size();
    blank += std::string(40, ' ') + " " + s.colours[6];
    network = blank.size();
    blank += std::string(19, ' ') + " " + s.colours[7];
    count = blank.size();
    blank += std::string(5, ' ') + "\r\n";
  }
};

void writeRows(const Board& board, const Settings& s, const std::vector<std::uint16_t>& counts,
               std::uint8_t* buffer, Output& out) {
  const RowLayout row(s);
  const int fd = openShared(board.mconf);
  const std::int64_t perWindow = kWindowBytes / kConferenceRecord;
  for (std::int64_t first = 0; first < board.conferences; first += perWindow) {
    const std::int64_t records = std::min(perWindow, board.conferences - first);
    std::uint8_t* at = pageMatched(buffer, first * kConferenceRecord);
    readWindow(fd, board.mconf, first * kConferenceRecord,
               static_cast<std::size_t>(records * kConferenceRecord), at);
    for (std::int64_t r = 0; r < records; ++r) {
      const std::uint8_t* record = at + r * kConferenceRecord;
      char number[16], users[16];
      const std::string_view numberText(
          number,
          static_cast<std::size_t>(std::to_chars(number, number + 16, first + r + 1).ptr - number));
      const std::string_view usersText(
          users,
          static_cast<std::size_t>(
              std::to_chars(users, users + 16, counts[static_cast<std::size_t>(first + r)]).ptr -
              users));
      const std::string_view name = textAt(record, 20), network = textAt(record, 61);
      std::string& b = out.buffer;
      if (numberText.size() <= 6 && name.size() <= 40 && network.size() <= 19 &&
          usersText.size() <= 5) {
        const std::size_t start = b.size();
        b.append(row.blank);
        char* p = b.data() + start;
        std::memcpy(p + row.number, numberText.data(), numberText.size());
        std::memcpy(p + row.name, name.data(), name.size());
        std::memcpy(p + row.network, network.data(), network.size());
        std::memcpy(p + row.count, usersText.data(), usersText.size());
      } else {
        b.append("  ").append(s.colours[4]);
        padded(b, numberText, 6);
        b.append("    ").append(s.colours[5]);
        padded(b, name, 40);
        b.append(" ").append(s.colours[6]);
        padded(b, network, 19);
        b.append(" ").append(s.colours[7]);
        padded(b, usersText, 5);
        b.append("\r\n");
      }
      if (b.size() >= kWriteChunk) out.flush(true);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg != 3) {
    std::fputs("usage: zarn-floor [--threads N] MWORK-DIRECTORY CONFIG-FILE REPORT\n", stderr);
    return 2;
  }
  const std::string mwork = argv[arg];
  const Settings settings = readSettings(argv[arg + 1]);
  const std::string report = argv[arg + 2];

  // The temporary report beside the target, made first, as zarn does.
  const std::size_t slash = report.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : report.substr(0, slash);
  Output out;
  out.path = directory + "/.floor." + std::to_string(::getpid()) + ".new";
  out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd < 0) fail(out.path);
  out.buffer.reserve(kWriteChunk + 4096);

  Board board;
  board.mconf = entryIn(mwork, "MCONF.DAT");
  board.sup = entryIn(mwork, "USERS.SUP");
  board.conferences = std::min(lengthOf(board.mconf, false) / kConferenceRecord, kMaxRecords);
  board.users = std::min(lengthOf(entryIn(mwork, "USERS.DAT"), false) / kUserRecord, kMaxRecords);
  const std::int64_t areas =
      std::min(lengthOf(entryIn(mwork, "FAREA.DAT"), true) / kFileAreaRecord, kMaxRecords);
  board.recordSize = board.conferences * kEntryBytes + areas * 2;
  board.perWindow = std::clamp<std::int64_t>(
      kWindowBytes / std::max<std::int64_t>(board.recordSize, 1), 1, kMaxRecords);
  board.windows = board.users > 0 ? (board.users - 1) / board.perWindow + 1 : 0;
  const int supFd = openShared(board.sup);
  if (threads <= 0) threads = threadsFor(board, supFd);
  threads = std::clamp(threads, 1, kMaxThreads);
  if (board.windows > 0 && threads > board.windows) threads = static_cast<int>(board.windows);

  // One mapping for every thread's buffer; the conferences' windows reuse
  // the first.
  const std::int64_t conferenceWindow =
      std::min(kWindowBytes / kConferenceRecord, board.conferences) * kConferenceRecord;
  const std::size_t perThread = bufferBytes(
      std::max(std::min(board.perWindow, board.users) * board.recordSize, conferenceWindow));
  std::uint8_t* memory = hugeMemory(perThread * static_cast<std::size_t>(threads));
  const std::vector<std::uint16_t> counts =
      board.recordSize > 0
          ? count(board, threads, supFd, memory, perThread)
          : std::vector<std::uint16_t>(static_cast<std::size_t>(board.conferences));
  ::close(supFd);

  out.put(settings.clear);
  out.put("\r\n");
  out.put(settings.colours[0]);
  out.centred("Queue List");
  out.put(settings.colours[1]);
  out.centred("for");
  out.put(settings.colours[2]);
  out.centred(settings.title);
  out.put("\r\n ");
  out.put(settings.colours[4]);
  out.put("Conf #     ");
  out.put(settings.colours[5]);
  out.put("Conference                               ");
  out.put(settings.colours[6]);
  out.put("Network            ");
  out.put(settings.colours[7]);
  out.put("# Users\r\n");
  out.put(settings.colours[3]);
  out.buffer.append(80, '-');
  out.put("\r\n");
  writeRows(board, settings, counts, memory, out);
  out.put("\r\n\r\n");
  out.put(settings.pause);
  out.flush(false);

  // The commit: the file's sync, the rename over the previous report and
  // the directory's sync.
  if (::fsync(out.fd) != 0) fail(out.path + ": fsync");
  if (::close(out.fd) != 0) fail(out.path + ": close");
  if (::rename(out.path.c_str(), report.c_str()) != 0) fail(report + ": rename");
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail(directory + ": fsync");
  ::close(dir);
  return 0;
}
