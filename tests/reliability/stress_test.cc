// Stress across processes on one board, and processes killed while they
// hold a lock.
//
// Twenty processes share a board of 16 users: 8 update counters of users
// 1..8 (incrementCounters and adjustConferenceCounter, on overlapping
// users), 4 scan record by record (every user's USERS.SUP record with
// readUserSup, then every conference record), 4 scan as the program does
// (USERS.SUP in windows of whole records with readUserSupWindow, of 1 to 16
// records, so that window edges fall everywhere) and 4 rewrite whole
// USERS.SUP records of users 9..16 with records of their own versions. Each process opens its own
// streams after the fork (a forked child shares its parent's open file
// descriptions, and so its locks), starts at one signal, and counts its
// pauses, each scaled down from 1000 ms to 1 ms. Every record
// carries a check pattern, so that:
//   - no scan ever read a torn part of a record (the conference part and
//     the file-area part are separate transfers, each whole): the torn
//     parts are counted, and the count must be 0;
//   - every scan counts the same, exact, queued totals;
//   - after the fixed number of operations the counters hold exactly the
//     sum of all updates, a conference counter stopping at 32767: no update
//     was lost or counted twice;
//   - while all sixteen are still alive, no lock is left on any file.
//
// ZARN_STRESS_SCALE=N multiplies the number of operations (default 1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

constexpr int kConferences = 3, kFileAreas = 2, kUsers = 16, kCounterUsers = 8;
constexpr std::size_t kSupSize = kConferences * 10 + kFileAreas * 2;
constexpr const char* kHome = "S:\\BBS";

int scale() {
  const char* value = std::getenv("ZARN_STRESS_SCALE");
  const int n = value ? std::atoi(value) : 1;
  return n > 0 ? n : 1;
}

std::uint32_t keyOf(int user) { return 100u * static_cast<std::uint32_t>(user); }

// The queued word of a user's conference entry never changes, so the Queue
// List totals are the same in every scan: 1 (queued), or 0 or 2 (not).
std::uint16_t queuedOf(int user, int conference) {
  const int k = (user + conference) % 3;
  return static_cast<std::uint16_t>(k == 0 ? 1 : k == 1 ? 2 : 0);
}

int queuedTotal(int conference) {
  int total = 0;
  for (int u = 1; u <= kUsers; ++u) total += queuedOf(u, conference) == 1;
  return total;
}

std::uint8_t opaqueByte(int user, int part, int version, int at) {
  return static_cast<std::uint8_t>(user * 29 + part * 7 + version * 131 + at * 17 + 3);
}

// Differs for every version of one user (104729 is odd, so the product
// wraps to the same word only for versions 65536 apart).
std::uint16_t checkWord(int user, int version) {
  return static_cast<std::uint16_t>(user * 7919 + version * 104729);
}

// A USERS.SUP record: `version` 0 is the counter users' record (counters 0),
// any other version a rewriter's, whose counters carry the version too.
std::string supRecord(int user, int conferenceVersion, int fileAreaVersion) {
  std::string bytes(kSupSize, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  for (int c = 1; c <= kConferences; ++c) {
    std::uint8_t* entry = p + (c - 1) * 10;
    storeLe16(entry, queuedOf(user, c));
    for (int i = 2; i < 8; ++i) entry[i] = opaqueByte(user, c, conferenceVersion, i);
    storeLe16(entry + 8,
              static_cast<std::uint16_t>(conferenceVersion == 0 ? 0 : conferenceVersion + c));
  }
  // The file-area part: its version and a check word of user and version.
  storeLe16(p + kConferences * 10, static_cast<std::uint16_t>(fileAreaVersion));
  storeLe16(p + kConferences * 10 + 2, checkWord(user, fileAreaVersion));
  return bytes;
}

// Which version a part holds, or -1 when it is torn (bytes of two versions)
// or foreign. Counters of the counter users change, so only their other
// bytes are compared.
int conferencePartVersion(int user, const std::uint8_t* part, int candidateVersion) {
  const std::string expected = supRecord(user, candidateVersion, 0);
  for (int c = 0; c < kConferences; ++c) {
    const int bytes = user <= kCounterUsers ? 8 : 10;
    if (std::memcmp(part + c * 10, expected.data() + c * 10, bytes) != 0) return -1;
  }
  return candidateVersion;
}

// A rewriter's version is stored in its counters (version + conference), so
// a conference part names the version it claims; the check is that all of
// it agrees.
int claimedVersion(const std::uint8_t* conferencePart) {
  return static_cast<int>(loadLe16(conferencePart + 8)) - 1;
}

// Whether a file-area part is whole: its check word is that of the version
// it names.
bool fileAreaWhole(int user, const std::uint8_t* part) {
  return loadLe16(part + 2) == checkWord(user, loadLe16(part));
}

std::string conferenceRecord(int n) {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(n * 37 + i * 11 + 5);
  std::memcpy(&bytes[20], "Conference", 11);
  return bytes;
}

void putStressBoard(const Board& board) {
  board.putHome("SYSDAT1.DAT", std::string(256, '\0'));
  std::string mconf, users, sup, index;
  for (int c = 1; c <= kConferences; ++c) mconf += conferenceRecord(c);
  for (int u = 1; u <= kUsers; ++u) {
    users += std::string(256, static_cast<char>(u));
    UserRecord record;
    std::memcpy(record.bytes, users.data() + (u - 1) * 256, 256);
    record.setUserCounter(0);
    users.replace((u - 1) * 256, 256, reinterpret_cast<const char*>(record.bytes), 256);
    sup += supRecord(u, u <= kCounterUsers ? 0 : 1, u <= kCounterUsers ? 0 : 1);
    UserIndexEntry entry;
    entry.set(keyOf(u), static_cast<std::int16_t>(u));
    index.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
  }
  board.putWork("MCONF.DAT", mconf);
  board.putWork("FAREA.DAT", std::string(kFileAreas * 1280, 'F'));
  board.putWork("USERS.DAT", users);
  board.putWork("USERS.SUP", sup);
  board.putWork("USERS.IDX", index);
}

// --- The workers --------------------------------------------------------------

std::string workerFailure;
long workerPauses = 0;
long workerTorn = 0;  // torn record parts a scanner read

// The retry rule's pauses, counted and scaled down a thousand times: a
// pause of no length at all would leave the rule no time in which a holder
// that was preempted on a busy machine could finish, and the test would
// measure the scheduler instead of the locks.
void scaledPause(unsigned milliseconds) {
  ++workerPauses;
  struct timespec wait = {0, static_cast<long>(milliseconds) * 1000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void reportWorkerEnd(const char* message) {
  std::printf("FAIL fatal: %s\n", message);
  std::fflush(stdout);
  ::_exit(3);
}

void fail(const std::string& what) {
  if (workerFailure.empty()) workerFailure = what;
}

// The counter updates of worker `p`, operation `i`: which user and
// conference, and whether it is an increment (else an adjustment by +2).
struct Update {
  int user, conference;
  bool increment;
};
Update updateOf(int p, int i) {
  return {1 + (p + i) % kCounterUsers, 1 + (i / kCounterUsers + p) % kConferences, i % 2 == 0};
}

void counterWorker(int p, int operations) {
  for (int i = 0; i < operations; ++i) {
    const Update u = updateOf(p, i);
    const std::int16_t result =
        u.increment
            ? incrementCounters(keyOf(u.user), keyOf(u.user),
                                static_cast<std::int16_t>(u.conference))
            : adjustConferenceCounter(keyOf(u.user), static_cast<std::int16_t>(u.conference), 2);
    if (result != 0) fail("update " + std::to_string(i) + " returned " + std::to_string(result));
  }
}

void torn(const std::string& what) {
  ++workerTorn;
  fail(what);
}

// Checks user u's record as a scan read it, and adds its queued entries.
void checkScanned(int u, const std::uint8_t* conferencePart, const std::uint8_t* areaPart,
                  int* queued) {
  for (int c = 1; c <= kConferences; ++c) queued[c] += loadLe16(conferencePart + (c - 1) * 10) == 1;
  if (u <= kCounterUsers) {
    if (conferencePartVersion(u, conferencePart, 0) != 0 || !fileAreaWhole(u, areaPart) ||
        loadLe16(areaPart) != 0) {
      torn("user " + std::to_string(u) + ": a counter user's record is torn");
    }
    return;
  }
  const int version = claimedVersion(conferencePart);
  if (conferencePartVersion(u, conferencePart, version) != version) {
    torn("user " + std::to_string(u) + ": torn conference part");
  }
  if (!fileAreaWhole(u, areaPart)) torn("user " + std::to_string(u) + ": torn file-area part");
}

// After scan s: the exact queued totals, and every conference record whole.
void checkTotalsAndConferences(int s, const int* queued) {
  for (int c = 1; c <= kConferences; ++c) {
    if (queued[c] != queuedTotal(c)) {
      fail("scan " + std::to_string(s) + ": conference " + std::to_string(c) + " counted " +
           std::to_string(queued[c]) + ", not " + std::to_string(queuedTotal(c)));
    }
  }
  for (int c = 1; c <= kConferences; ++c) {
    readConference(c);
    if (std::memcmp(dataSet.conferenceRecord.bytes, conferenceRecord(c).data(), 256) != 0) {
      fail("conference record " + std::to_string(c) + " read wrong");
    }
  }
}

// Record by record, as the library's readUserSup reads.
void scanWorker(int scans) {
  openConferences();
  for (int s = 0; s < scans; ++s) {
    int queued[kConferences + 1] = {};
    for (int u = 1; u <= kUsers; ++u) {
      readUserSup(u);
      checkScanned(u, reinterpret_cast<const std::uint8_t*>(dataSet.conferenceTable.get()),
                   reinterpret_cast<const std::uint8_t*>(dataSet.fileAreaTable.get()), queued);
    }
    checkTotalsAndConferences(s, queued);
  }
}

// As the program scans: windows of whole records, each one locked read.
// Scan s takes windows of 1 + (s + p) % 16 records.
void windowScanWorker(int p, int scans) {
  openConferences();
  std::vector<std::uint8_t> window(kUsers * kSupSize);
  for (int s = 0; s < scans; ++s) {
    int queued[kConferences + 1] = {};
    const int perWindow = 1 + (s + p) % kUsers;
    for (int first = 1; first <= kUsers; first += perWindow) {
      const int records = first + perWindow - 1 <= kUsers ? perWindow : kUsers - first + 1;
      readUserSupWindow(first, records, window.data());
      for (int k = 0; k < records; ++k) {
        const std::uint8_t* record = window.data() + static_cast<std::size_t>(k) * kSupSize;
        checkScanned(first + k, record, record + kConferences * 10, queued);
      }
    }
    checkTotalsAndConferences(s, queued);
  }
}

// Rewriter p writes versions 1000 * (p + 1) + i, taken round within 1 to
// 65532: a version is stored in 16-bit words (the counters hold version + c
// for c up to 3), and version 0 is the counter users' form. At larger scales
// versions repeat, which only lets a tear between two equal versions go
// unseen, never reports one that is not there.
int rewriteVersion(int p, int i) { return 1 + (1000 * (p + 1) + i - 1) % 65532; }

void rewriteWorker(int p, int writes) {
  for (int i = 0; i < writes; ++i) {
    const int user = kCounterUsers + 1 + (i * 3 + p) % (kUsers - kCounterUsers);
    const std::string record = supRecord(user, rewriteVersion(p, i), rewriteVersion(p, i));
    std::memcpy(dataSet.conferenceTable.get(), record.data(), kConferences * 10);
    std::memcpy(dataSet.fileAreaTable.get(), record.data() + kConferences * 10, kFileAreas * 2);
    writeUserSup(user);
  }
}

struct Worker {
  pid_t pid = -1;
  int go = -1;      // parent -> child: 'g' to start, then 'x' to exit
  int result = -1;  // child -> parent: its report
};

// Reads one byte of the control pipe; 0 when it ends.
char control(int fd) {
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : 0;
}

Worker startWorker(const std::string& root, const std::function<void()>& body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The later workers inherit this pipe's write end, so its end of file
    // says nothing: the parent sends 'x', and the worker goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(240);
    ::close(down[1]);
    ::close(up[0]);
    ::dup2(up[1], STDOUT_FILENO);
    ::setenv("ZARN_DRIVE_S", root.c_str(), 1);
    systemCalls().pause = scaledPause;
    fatalHandler = formattingFatal<reportWorkerEnd>;
    // Its own streams, opened after the fork.
    dataSet.homePath = kHome;
    loadDataSet();
    if (control(down[0]) != 'g') ::_exit(4);
    body();
    std::printf("%s %ld %ld\n", workerFailure.empty() ? "DONE" : ("FAIL " + workerFailure).c_str(),
                workerPauses, workerTorn);
    std::fflush(stdout);
    // Stay alive, streams open, until the parent has looked for locks.
    control(down[0]);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return {pid, down[1], up[0]};
}

// Ends every worker still running, also when a test stops early.
struct Workers {
  std::vector<Worker> all;
  ~Workers() { finish(); }
  // Tells each to exit and returns whether all exited with code 0.
  bool finish() {
    bool clean = true;
    for (Worker& w : all) {
      if (w.pid < 0) continue;
      (void)!::write(w.go, "x", 1);
      ::close(w.go);
      int status = 0;
      while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ::close(w.result);
      w.pid = -1;
    }
    return clean;
  }
};

std::string readReport(int fd) {
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text;
}

TEST(StressAcrossProcesses, LosesNoUpdateReadsNoTornRecordAndLeavesNoLock) {
  const int operations = 2000 * scale(), scans = 250 * scale(), writes = 2000 * scale();
  Board board;
  putStressBoard(board);

  Workers running;
  std::vector<Worker>& workers = running.all;
  for (int p = 0; p < 8; ++p) {
    workers.push_back(startWorker(board.root(), [p, operations] { counterWorker(p, operations); }));
  }
  for (int p = 0; p < 4; ++p) {
    workers.push_back(startWorker(board.root(), [scans] { scanWorker(scans); }));
  }
  for (int p = 0; p < 4; ++p) {
    workers.push_back(startWorker(board.root(), [p, scans] { windowScanWorker(p, scans); }));
  }
  for (int p = 0; p < 4; ++p) {
    workers.push_back(startWorker(board.root(), [p, writes] { rewriteWorker(p, writes); }));
  }
  for (const Worker& w : workers) ASSERT_EQ(::write(w.go, "g", 1), 1);

  long pauses = 0, tornParts = 0;
  for (const Worker& w : workers) {
    const std::string report = readReport(w.result);
    EXPECT_EQ(report.rfind("DONE ", 0), 0u) << report;
    // "DONE pauses torn", or "FAIL what pauses torn".
    long workerPausesSeen = 0, workerTornSeen = 0;
    const std::size_t numbers = report.find_last_of(' ', report.find_last_of(' ') - 1);
    if (std::sscanf(report.c_str() + (numbers == std::string::npos ? 0 : numbers), "%ld %ld",
                    &workerPausesSeen, &workerTornSeen) == 2) {
      pauses += workerPausesSeen;
      tornParts += workerTornSeen;
    }
  }
  EXPECT_EQ(tornParts, 0) << "torn record parts read by the scanners";
  // All twenty are alive with their streams open: none may hold a lock.
  const std::string work = board.work() + "/";
  for (const char* name : {"USERS.DAT", "USERS.SUP", "MCONF.DAT"}) {
    EXPECT_EQ(lockSeenFromChild(work + name, 0, 1LL << 32), F_UNLCK) << name;
  }
  EXPECT_TRUE(running.finish()) << "a worker did not end cleanly";

  // The counters hold exactly the sum of all updates; a conference counter
  // stops at 32767 (every update adds, so the order does not matter).
  std::uint32_t userCounters[kUsers + 1] = {};
  int conferenceCounters[kUsers + 1][kConferences + 1] = {};
  for (int p = 0; p < 8; ++p) {
    for (int i = 0; i < operations; ++i) {
      const Update u = updateOf(p, i);
      if (u.increment) ++userCounters[u.user];
      conferenceCounters[u.user][u.conference] += u.increment ? 1 : 2;
    }
  }
  const std::string users = readFile(work + "USERS.DAT");
  const std::string sup = readFile(work + "USERS.SUP");
  ASSERT_EQ(sup.size(), kUsers * kSupSize);
  for (int u = 1; u <= kCounterUsers; ++u) {
    EXPECT_EQ(loadLe32(reinterpret_cast<const std::uint8_t*>(users.data()) + (u - 1) * 256 + 181),
              userCounters[u])
        << "user " << u;
    for (int c = 1; c <= kConferences; ++c) {
      const auto* entry =
          reinterpret_cast<const std::uint8_t*>(sup.data()) + (u - 1) * kSupSize + (c - 1) * 10;
      EXPECT_EQ(static_cast<int>(loadLe16(entry + 8)),
                conferenceCounters[u][c] < 32767 ? conferenceCounters[u][c] : 32767)
          << "user " << u << " conference " << c;
    }
  }
  // The rewritten records are whole, part by part.
  for (int u = kCounterUsers + 1; u <= kUsers; ++u) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(sup.data()) + (u - 1) * kSupSize;
    const int version = claimedVersion(record);
    EXPECT_EQ(conferencePartVersion(u, record, version), version) << "user " << u;
    EXPECT_TRUE(fileAreaWhole(u, record + kConferences * 10)) << "user " << u;
  }
  const long total = 8L * operations + 8L * scans * (kUsers + kConferences) + 4L * writes;
  RecordProperty("processes", static_cast<int>(workers.size()));
  RecordProperty("operations", static_cast<int>(total));
  RecordProperty("pauses", static_cast<int>(pauses));
  RecordProperty("torn", static_cast<int>(tornParts));
  std::printf("stress: %zu processes, %ld operations, %ld pauses, %ld torn parts: %s\n",
              workers.size(), total, pauses, tornParts,
              HasFailure() ? "FAILED" : "no loss, nothing torn");
}

// --- A process killed in the middle of a transfer --------------------------------

int blockedSignal = -1, blockedForever = -1;

// Stands in for pwrite: tells the parent that the transfer is under way,
// with its lock held, and never returns.
ssize_t blockingPwrite(int, const void*, size_t, off_t) {
  (void)!::write(blockedSignal, "w", 1);
  char c;
  for (;;) (void)!::read(blockedForever, &c, 1);
}

struct KilledCase {
  const char* name;
  void (*transfer)();  // the transfer the process is killed in
};

void PrintTo(const KilledCase& c, std::ostream* out) { *out << c.name; }

constexpr int kVictim = kCounterUsers + 2;  // a rewriter's user: no counter rules

const KilledCase kKilledCases[] = {
    {"writeUserSup",
     [] {
       const std::string record = supRecord(kVictim, 7, 7);
       std::memcpy(dataSet.conferenceTable.get(), record.data(), kConferences * 10);
       std::memcpy(dataSet.fileAreaTable.get(), record.data() + kConferences * 10, kFileAreas * 2);
       writeUserSup(kVictim);
     }},
    // The counter update holds its lock from the read through the write.
    {"adjustConferenceCounter", [] { adjustConferenceCounter(keyOf(kVictim), 2, 1); }},
};

class KilledHolder : public testing::TestWithParam<KilledCase> {};

// A holder killed in the middle of a transfer leaves no lock that blocks
// the others.
TEST_P(KilledHolder, LeavesNoBlockingLock) {
  Board board;
  putStressBoard(board);
  board.mapDrive('S');  // the board path kHome
  const std::string sup = board.workFile("USERS.SUP");
  const std::string before = readFile(sup);
  const std::int64_t offset = (kVictim - 1) * static_cast<std::int64_t>(kSupSize);

  int signal[2], forever[2];
  ASSERT_EQ(::pipe(signal), 0);
  ASSERT_EQ(::pipe(forever), 0);
  std::fflush(nullptr);
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    blockedSignal = signal[1];
    blockedForever = forever[0];
    dataSet.homePath = kHome;
    loadDataSet();
    systemCalls().pwrite = blockingPwrite;
    GetParam().transfer();
    ::_exit(5);  // never reached: the write blocks
  }
  char c = 0;
  ASSERT_EQ(::read(signal[0], &c, 1), 1);
  // The transfer is under way: its lock is there for every other process.
  EXPECT_EQ(lockSeenFromChild(sup, offset, kConferences * 10), F_WRLCK);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (int fd : {signal[0], signal[1], forever[0], forever[1]}) ::close(fd);

  // Gone with the process: no lock, the record as it was, and the next
  // process gets the record at its first attempt.
  EXPECT_EQ(lockSeenFromChild(sup, 0, 1LL << 32), F_UNLCK);
  EXPECT_EQ(readFile(sup), before);
  std::string out;
  const int code = runInChildCapturingStdout(
      [] {
        fatalHandler = formattingFatal<reportWorkerEnd>;
        PauseCounter pauses;
        dataSet.homePath = kHome;
        loadDataSet();
        GetParam().transfer();
        std::printf("pauses %d\n", pauses.count());
      },
      &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "pauses 0\n");
  EXPECT_NE(readFile(sup), before);
}

std::string killedName(const testing::TestParamInfo<KilledCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Killed, KilledHolder, testing::ValuesIn(kKilledCases), killedName);

}  // namespace
}  // namespace zarn::test
