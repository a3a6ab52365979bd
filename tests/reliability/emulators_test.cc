// zarn beside a node of each emulator the board runs in: one table of
// cases, each run against a stand-in node of DOSBox 0.74, DOSBox-X and
// dosemu2 (zarn-emulator-peer, a real second process doing on the host what
// that emulator does), with what zarn must then do beside each. A case is
// one entry: its behaviour, how it is played, and the outcome expected
// beside each emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "node_peer.h"
#include "node_probe.h"
#include "run_zarn.h"
#include "testutil.h"

namespace zarn::test {
namespace {

constexpr const char* kEmulators[] = {"dosbox", "dosbox-x", "dosemu2"};
constexpr int kEmulatorCount = 3;

// The small board of the run tests: 5 users, 3 conferences, 2 file areas.
constexpr int kUsers = 5;
constexpr off_t kSupRecord = 3 * 10 + 2 * 2;
// The queued words of conferences 1 and 3 in a USERS.SUP record.
constexpr int kFirstQueued = 0, kThirdQueued = 20;
static_assert(kFirstQueued < kSupRecord / 2 && kThirdQueued >= kSupRecord / 2);

// One case's stage: a fresh board, a node of the emulator under test with
// its dosemu2 lock directory, and zarn run in the node directory.
struct Beside {
  explicit Beside(const std::string& emulator)
      : emulator(emulator),
        node(Board(dir.path()).putLayout(smallBoard())),
        locks(dir.file("dosemu2-locks")),
        peer(ZARN_EMULATOR_PEER_EXE, emulator, locks) {}

  std::string file(const std::string& name) const { return dir.file("BBS/MWORK/" + name); }
  std::string report() const { return readFile(node + "/QUEUE.LST"); }
  std::string expected() const { return expectedReport(dir.file("BBS"), true, Codes{}); }
  RunResult zarn(std::function<void(int)> onPause = {}) {
    return runZarnHere({"zarn", "NONE.CFG"}, node, std::move(onPause),
                       {"ZARN_DOSEMU_LOCKS=" + locks});
  }
  // The bytes of a user's USERS.SUP record with its queued words of
  // conferences 1 and 3 set to `queued`, in hex for the node. The two
  // words lie in the record's two halves, which the node's rewrite writes
  // one after the other.
  std::string userSupHex(int user, int queued) const {
    std::string record = readFile(file("USERS.SUP")).substr((user - 1) * kSupRecord, kSupRecord);
    for (const int at : {kFirstQueued, kThirdQueued}) {
      record[at] = static_cast<char>(queued);
      record[at + 1] = 0;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : record) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }

  std::string emulator;
  TempDir dir;
  std::string node, locks;
  NodePeer peer;
};

// A step of the node from inside zarn's run (its pause seam, in the forked
// run): the answer goes to `answerFile` for the test to read afterwards.
void callFromRun(NodePeer& peer, const std::string& command, const std::string& answerFile) {
  writeFile(answerFile, peer.call(command));
}

struct Case {
  const char* behaviour;
  // Plays the case beside the node and tells what happened, in the words
  // of `expected`.
  std::function<std::string(Beside&)> play;
  const char* expected[kEmulatorCount];  // beside dosbox, dosbox-x, dosemu2
};

std::string nodeHolds(const RunResult& run, pid_t node) {
  return run.err.find(" by process " + std::to_string(node) + " (") != std::string::npos
             ? "names the node"
             : "names no one";
}

const Case kCases[] = {
    {"a node's record lock makes zarn wait and names it",
     [](Beside& b) -> std::string {
       const int handle = b.peer.open(b.file("USERS.SUP"), "rw", "deny-none");
       b.peer.call("lock " + std::to_string(handle) + " " + std::to_string(2 * kSupRecord) + " " +
                   std::to_string(kSupRecord));
       const RunResult run = b.zarn([&](int n) {
         if (n == 2)
           b.peer.call("unlock " + std::to_string(handle) + " " + std::to_string(2 * kSupRecord) +
                       " " + std::to_string(kSupRecord));
       });
       if (run.exitCode != 0) return "failed: " + run.err;
       if (run.pauses.empty()) return std::string("does not wait");
       if (run.pauses.size() != 2 || !sameBytes(b.report(), b.expected())) return "waits wrongly";
       return "waits, " + nodeHolds(run, b.peer.pid());
     },
     {"does not wait", "waits, names the node", "waits, names the node"}},

    {"zarn's locks make the node's lock attempt fail no longer than one record's read",
     [](Beside& b) -> std::string {
       // At each of zarn's reads of USERS.SUP, under zarn's lock, the node
       // tries a lock on every record (NodeProbe).
       const std::string sup = b.file("USERS.SUP");
       const int handle = b.peer.open(sup, "rw", "deny-none");
       const NodeProbe probe(b.peer, handle, sup, kSupRecord, kUsers);
       const RunResult run = b.zarn();
       if (run.exitCode != 0) return "failed: " + run.err;
       const NodeProbe::Tally tally = probe.tally();
       if (tally.reads == 0) return std::string("zarn read nothing");
       if (tally.refusedOutsideTheRead > 0) return std::string("refused beyond zarn's reads");
       if (tally.refusedLocks == 0) return std::string("never refused");
       if (tally.refusedBeyondTheRecordRead > 0) {
         return std::string("refused at most for one window's read");
       }
       return std::string("refused only while that record is read");
     },
     // DOSBox-X's nodes never fail a plain read for a lock: zarn keeps its
     // windows there, which a node's lock attempt meets while the window
     // is read, and never after (ZARN_LOCKS=record makes it one record's
     // read there too).
     {"never refused", "refused at most for one window's read",
      "refused only while that record is read"}},

    {"the node's plain I/O beside a scan fails no more than under per-record locking",
     [](Beside& b) -> std::string {
       // At each of zarn's reads of USERS.SUP, under zarn's lock, the node
       // reads every record without a lock (NodeProbe); then the same
       // beside the per-record reference, the data layer's record
       // operation reading each record's two parts under their own locks.
       const std::string sup = b.file("USERS.SUP");
       const int handle = b.peer.open(sup, "rw", "deny-none");
       NodeProbe probe(b.peer, handle, sup, kSupRecord, kUsers);
       const RunResult run = b.zarn();
       if (run.exitCode != 0) return "failed: " + run.err;
       const NodeProbe::Tally byZarn = probe.tally();
       probe.clear();
       dataSet.homePath = b.dir.file("BBS");
       setDataSetAccess(Access::readOnly);
       loadDataSet();
       for (std::int32_t user = 1; user <= kUsers; ++user) readUserSup(user);
       releaseDataSet();
       const NodeProbe::Tally byRecord = probe.tally();
       if (byZarn.reads == 0 || byRecord.reads == 0) return std::string("nothing read");
       if (byZarn.failedReads == 0 && byRecord.failedReads == 0) return std::string("never fails");
       return byZarn.failedReads <= byRecord.failedReads
                  ? "fails no more than beside per-record locking"
                  : "fails more than beside per-record locking (" +
                        std::to_string(byZarn.failedReads) + " against " +
                        std::to_string(byRecord.failedReads) + ")";
     },
     {"never fails", "never fails", "fails no more than beside per-record locking"}},

    {"a node's deny-all keeps zarn out until it closes",
     [](Beside& b) -> std::string {
       const int handle = b.peer.open(b.file("USERS.SUP"), "rw", "deny-all");
       const RunResult run = b.zarn([&](int n) {
         if (n == 2) b.peer.call("close " + std::to_string(handle));
       });
       if (run.exitCode != 0) return "failed: " + run.err;
       if (run.pauses.empty()) return std::string("does not keep zarn out");
       if (run.pauses.size() != 2 || run.err.find("open deny-") == std::string::npos) {
         return "kept out, unexplained: " + run.err;
       }
       return "keeps zarn out until it closes, " + nodeHolds(run, b.peer.pid());
     },
     {"does not keep zarn out", "keeps zarn out until it closes, names the node",
      "keeps zarn out until it closes, names the node"}},

    {"zarn reading makes a node's deny-all fail where the emulator can tell",
     [](Beside& b) -> std::string {
       // A record held by another process keeps zarn in the middle of its
       // reading, USERS.SUP open; meanwhile the node tries a deny-all.
       const auto record =
           holdRegion(b.file("USERS.SUP"), 2 * kSupRecord, kSupRecord, LockKind::classic);
       const std::string answer = b.dir.file("answer");
       const RunResult run = b.zarn([&](int n) {
         if (n != 1) return;
         callFromRun(b.peer, "open " + b.file("USERS.SUP") + " rw deny-all", answer);
         record->end();
       });
       if (run.exitCode != 0) return "failed: " + run.err;
       const std::string got = readFile(answer);
       if (got == "error 20") return std::string("the node's deny-all is refused");
       if (got.rfind("ok ", 0) == 0) return std::string("the node's deny-all goes ahead");
       return "the node's open answered " + got;
     },
     {"the node's deny-all goes ahead", "the node's deny-all goes ahead",
      "the node's deny-all is refused"}},

    {"a node rewriting a record under its lock and committing never gives a torn or stale report",
     [](Beside& b) -> std::string {
       const std::string sup = b.file("USERS.SUP");
       const std::string was = b.userSupHex(2, 0), now = b.userSupHex(2, 1);
       // The two reports the board may give, user 2 queued in conferences
       // 1 and 3 or in neither, and the one a half-made change gives.
       const std::string original = readFile(sup);
       auto reportWith = [&](int first, int third) {
         std::string bytes = original;
         bytes[kSupRecord + kFirstQueued] = static_cast<char>(first);
         bytes[kSupRecord + kFirstQueued + 1] = 0;
         bytes[kSupRecord + kThirdQueued] = static_cast<char>(third);
         bytes[kSupRecord + kThirdQueued + 1] = 0;
         writeFile(sup, bytes);
         return b.expected();
       };
       const std::string queued = reportWith(1, 1), halfMade = reportWith(1, 0);
       const std::string notQueued = reportWith(0, 0);

       const int handle = b.peer.open(sup, "rw", "deny-none");
       const std::string record = " " + std::to_string(kSupRecord) + " ";
       // One change in two writes, committed and unlocked: the next report
       // has it.
       b.peer.call("rewrite " + std::to_string(handle) + record + was + " " + now + " 1");
       RunResult run = b.zarn();
       if (run.exitCode != 0) return "failed: " + run.err;
       if (b.report() == halfMade) return std::string("half of the change after the node's commit");
       if (b.report() != queued) return std::string("stale after the node's commit");
       // Changes back and forth while zarn runs: every report is one of
       // the two, never a mix of a record's halves.
       b.peer.send("rewrite " + std::to_string(handle) + record + was + " " + now);
       std::string outcome = "whole and current";
       for (int i = 0; i < 5 && outcome == "whole and current"; ++i) {
         run = b.zarn();
         if (run.exitCode != 0) outcome = "failed: " + run.err;
         const std::string got = b.report();
         if (got != queued && got != notQueued) outcome = "torn";
       }
       b.peer.call("stop");
       return outcome;
     },
     // DOSBox 0.74 writes a handle's data at its next seek: the first
     // write of the change is in the file, the second not, whatever the
     // node commits.
     {"half of the change after the node's commit", "whole and current", "whole and current"}},
};

TEST(BesideEachEmulator, ZarnDoesWhatEachEmulatorLetsItDo) {
  for (const Case& c : kCases) {
    for (int e = 0; e < kEmulatorCount; ++e) {
      SCOPED_TRACE(std::string(c.behaviour) + ", beside " + kEmulators[e]);
      Beside beside(kEmulators[e]);
      EXPECT_EQ(c.play(beside), c.expected[e]);
    }
  }
}

}  // namespace
}  // namespace zarn::test
