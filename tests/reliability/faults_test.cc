// Fault injection through the system-call seam.
//
// Every public operation that touches a file is run again and again, each
// time in a fresh child process on a fresh copy of the board, with the N-th
// system call of a fault's kinds failing, for N = 1, 2, ... until a run
// meets no fault at all: once with that single failure and once with every
// later call failing too, for EIO, ENOSPC, EINTR, EAGAIN from fcntl and
// short reads and writes (see fault_seam.h). After each run the
// child checks, with the real system calls back in place:
//   - the operation ended by its rule: its result, its retries (counted
//     pauses, never slept) or its fatal message (the fatal hook records the
//     message and the checks run right there, as the process would end);
//   - no record holds a mix of old and new bytes, and nothing outside the
//     record written changed;
//   - no descriptor leaked (/proc/self/fd against the open streams);
//   - no lock is left: another process's F_OFD_GETLK sees none.
// The number of runs of each operation is printed and recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "fault_seam.h"
#include "report.h"
#include "testutil.h"
#include "text_folding.h"
#include "textreader_internal.h"
#include "zarn/bbsdata.h"
#include "zarn/filecopy.h"
#include "zarn/lockedstream.h"
#include "zarn/lookup.h"
#include "zarn/shareio.h"
#include "zarn/textreader.h"

namespace zarn::test {
namespace {

// --- What a run hands its judge ---------------------------------------------

struct Run {
  FaultPlan plan;
  // Stays 0 when N lies beyond the last matching call; EveryOperation ends its series of N on that
  // value.
  long injected = 0;
  // A bit mask of the kinds of call that failed, such as kPread or kLock; hit() tests it.
  unsigned injectedCalls = 0;
  int pauses = 0;
  bool fatal = false;
  // Empty when the body returned. Otherwise expectFatalRule compares it whole, so a changed
  // wording in the library has to be changed in the message sets here too.
  std::string fatalMessage;

  bool single() const { return !plan.persistent; }
  // EINTR and short transfers must never change what an operation does.
  bool transparent() const {
    // This holds for a persistent plan as well: even when every later call is interrupted or cut
    // short, the judges demand the normal result without a pause.
    return plan.fault == Fault::eintr || plan.fault == Fault::shortTransfer;
  }
  // True when at least one of the given kinds failed, so hit(kPread | kLock) means a failed read
  // or a failed lock, not both.
  bool hit(unsigned calls) const { return (injectedCalls & calls) != 0; }
};

// Collects failures instead of using gtest's own assertions, because a judge runs in the child
// process and a failure recorded there would not reach the parent's test. finishRun prints them
// and runOnce reads them back.
class Verdict {
 public:
  void expect(bool condition, const std::string& what) {
    // Each message travels to the parent as a line of output, so only its text up to the first
    // newline is kept as the failure.
    if (!condition) failures_.push_back(what);
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// Filled by an operation's body, read by its judge.
struct Outcome {
  // What the operation returned: a record count for lockedRead and lockedWrite, a byte count for
  // lockedPrintf, a result code for the counter operations.
  long value = 0;
  std::string text;
  bool flag = false;
};
// A global, since a fatal end leaves the body without returning to its caller. The parent never
// fills it, so each child starts with the default values.
Outcome outcome;

// One row of the table. The set-up runs with the real system calls, the body under the fault, and
// the judge after the seam has been lifted again.
struct Operation {
  const char* name;
  std::function<void(const Board&)> setup;  // before the faults
  std::function<void(const Board&)> body;   // under the faults
  // Runs after the body returned, or in the fatal hook; run.fatal tells.
  std::function<void(const Board&, const Run&, Verdict&)> judge;
  // Counted from the moment after the set-up. lockedRead closes the stream its set-up opened and
  // has -1; loadDataSet has 2. It is checked only when the body returned, since a fatal end may
  // leave streams open.
  int streamsLeftOpen = 0;  // streams the body opens (or, below 0, closes) for good
};

// --- Files the operations work on besides the board ---------------------------

const char kLogText[] = "line1\n";

// The lone CR, the CR CR LF and the missing last line end each exercise a different path of the
// reader's folding. The text is 285 bytes long, more than four of the 64-byte chunks the
// textReader case sets, so the reader has to load several times.
std::string textFileBytes() {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + " of the text\r\n";
  text += "a lone CR\rstays\r\r\nlast line without an end";
  return text;
}

std::string copySourceBytes() {
  // Two whole chunks and a rest of 100 bytes, so that the copy has to deal with full chunks and
  // with a short last one.
  std::string bytes(2 * copyChunkSize + 100, '\0');
  // i * 13 alone repeats every 256 bytes, so data moved by a multiple of 256 would look right. i /
  // 977 shifts the pattern as it goes: byte 977 is 158 instead of 157.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 13 + i / 977) & 0xFF);
  return bytes;
}

const std::string kOldReport = "the previous report\r\n";
// Gives others no access, so a replacement created with wider permissions shows in the judge's
// comparison.
constexpr mode_t kOldReportMode = 0640;
// Neither id is root's, so a new report left with the owner of a root run is told from one whose
// owner was given back.
constexpr uid_t kOldOwner = 4321;
constexpr gid_t kOldGroup = 8765;

std::string newReportBytes() {
  std::string bytes;
  // The size is tested before each row, so the text ends with a whole row at or just past 150000
  // bytes.
  for (int i = 0; bytes.size() < 150000; ++i)
    bytes += "  row " + std::to_string(i) + " of the list\r\n";
  return bytes;
}

// Runs in the parent before each child starts, and undoes whatever the run before it did to these
// files.
void prepareExtraFiles(const Board& board) {
  writeFile(board.rootFile("TEXT.TXT"), textFileBytes());
  writeFile(board.rootFile("LOG.TXT"), kLogText);
  writeFile(board.rootFile("COPY.SRC"), copySourceBytes());
  ::unlink(board.rootFile("COPY.DST").c_str());
  const std::string reports = board.rootFile("REPORTS");
  ::mkdir(reports.c_str(), 0777);
  // Empties the directory, so that a temporary report left by an earlier run is not charged to
  // this one.
  if (DIR* dir = ::opendir(reports.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ::unlink((reports + "/" + entry->d_name).c_str());
    }
    ::closedir(dir);
  }
  // The old report is of another owner where the run can give it back
  // (as root), so that the commit must: its owner, group and permissions
  // are what no fault may take away or widen.
  writeFile(reports + "/QUEUE.LST", kOldReport);
  ::chmod((reports + "/QUEUE.LST").c_str(), kOldReportMode);
  // Only root can give a file away. The reportCommit judge makes the same geteuid test, so an
  // ordinary user's run skips the check of owner and group.
  if (::geteuid() == 0 && ::chown((reports + "/QUEUE.LST").c_str(), kOldOwner, kOldGroup) != 0) {
    ADD_FAILURE() << "cannot give the old report to " << kOldOwner;
  }
  // A fixed, old time on the copy's source, so that a copy whose time was
  // not set shows.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, board.rootFile("COPY.SRC").c_str(), times, 0);
}

// A directory that cannot be opened gives an empty list, which the reportCommit judge then reports
// as a mismatch.
std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, and the caller compares the result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// --- Checks of the files ---------------------------------------------------------

std::string bytesOf(const void* data, std::size_t size) {
  // The explicit size keeps zero bytes, at which a string built from the pointer alone would end.
  return std::string(static_cast<const char*>(data), size);
}

// Every record of a board file is one of the versions allowed for it, whole.
void expectRecords(const Board& board, int file, std::size_t size,
                   const std::function<std::set<int>(int)>& allowed, Verdict& v) {
  const std::string bytes = readFile(board.path(file));
  // The loop below visits only whole records that are present, so a file cut short would pass it
  // unnoticed without this check of the length.
  v.expect(bytes.size() == versionedFile(file).size(),
           std::string(kBoardFiles[file]) + " changed length to " + std::to_string(bytes.size()));
  for (int r = 1; static_cast<std::size_t>(r) * size <= bytes.size(); ++r) {
    // Records count from 1: with a size of 256, record 2 is bytes 256 to 511.
    const std::string record = bytes.substr((r - 1) * size, size);
    bool matches = false;
    // Version 1 is what the board starts with and version 2 what the writing operations put there.
    // A record that is half of each equals neither and is reported as torn.
    for (int version : allowed(r)) {
      matches = matches || record == versionedRecord(file, r, version, size);
    }
    v.expect(matches, std::string(kBoardFiles[file]) + " record " + std::to_string(r) +
                          " is torn or holds foreign bytes");
  }
}

void expectUnchanged(const Board& board, int file, Verdict& v) {
  v.expect(readFile(board.path(file)) == versionedFile(file),
           std::string(kBoardFiles[file]) + " changed");
}

void expectBoardUnchanged(const Board& board, Verdict& v) {
  // Relies on the file numbers from kSysDat1 to kAliasIdx being consecutive.
  for (int file = kSysDat1; file <= kAliasIdx; ++file) expectUnchanged(board, file, v);
}

// A fatal ending is allowed only with one of `messages`, and for a single
// fault only where `singleMayEnd` says the rule makes it fatal.
void expectFatalRule(const Run& run, const std::set<std::string>& messages, bool singleMayEnd,
                     Verdict& v) {
  // A run that returned passes here unexamined, so each judge has to check the operation's result
  // itself.
  if (!run.fatal) return;
  v.expect(messages.count(run.fatalMessage) == 1,
           "unexpected fatal message \"" + run.fatalMessage + "\"");
  v.expect(!run.transparent(), "EINTR or a short transfer ended the process");
  // With a persistent fault the retries run out and a fatal end is expected. After a single fault
  // the next attempt should succeed, unless the caller says that the step is not retried.
  v.expect(run.plan.persistent || singleMayEnd,
           "a single fault ended the process: \"" + run.fatalMessage + "\"");
}

// Gives the two messages one direction of access may end with. An operation that both reads and
// writes merges two of these sets.
std::set<std::string> fileMessages(const std::string& name, bool reading) {
  return {"Unable to open: " + name, (reading ? "Disk read error: " : "Disk write error: ") + name};
}

// --- The operations --------------------------------------------------------------

void loadBoard(const Board& board) {
  // loadDataSet takes no argument and finds the board through homePath, so the path has to be set
  // first.
  dataSet.homePath = board.boardPath();
  loadDataSet();
}

// Detection belongs in the set-up, so that the calls it makes are neither counted nor failed.
void shareOnly(const Board&) { detectShare(); }

// Hands the stream from the set-up to the body. The body closes it, which is why those operations
// have -1 for streamsLeftOpen.
Stream* openedStream = nullptr;

// The results of the lock-only and open-only rules, shared by the shareio
// operations: a lock refused once costs one pause, refused for good sixty.
void expectLockRule(const Run& run, bool succeeded, Verdict& v) {
  // This branch has to come first: an EAGAIN plan whose N was never reached injected nothing and
  // must simply succeed, while the last branch would demand a failure of it. Other errors, such as
  // EIO, meet no check here and are left to the judges.
  if (run.injected == 0 || run.transparent()) {
    v.expect(succeeded && run.pauses == 0, "an interrupted or short call changed the outcome");
  } else if (run.plan.fault == Fault::eagain && run.single()) {
    v.expect(succeeded && run.pauses == 1, "a lock refused once did not cost exactly one pause");
  } else if (run.plan.fault == Fault::eagain) {
    v.expect(!succeeded && run.pauses == kRetryAttempts,
             "a lock refused for good did not give up after 60 attempts: pauses " +
                 std::to_string(run.pauses));
  }
}

const std::vector<Operation>& operations() {
  // A row gives name, set-up, body, judge and, where it is not 0, the change in open streams. The
  // judge reads what the body left in outcome.
  static const std::vector<Operation> table = {
      {"openShared", shareOnly,
       [](const Board& board) {
         Stream* s = openShared(board.path(kUsersDat).c_str(), "r+b", Sharing::denyNone);
         outcome.flag = s != nullptr;
         closeStream(s);
       },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         // At most one pause, not exactly one: a plan whose N was never reached also comes here
         // and costs none.
         if (run.plan.fault == Fault::eio && run.single()) {
           v.expect(outcome.flag && run.pauses <= 1, "one failed open was not tried again");
         }
         if (!outcome.flag) {
           // A null stream is accepted only when the fault persisted and every attempt was used
           // up.
           v.expect(run.plan.persistent && run.pauses == kRetryAttempts,
                    "openShared gave up without its 60 attempts");
         }
         if (run.plan.fault == Fault::eagain || run.transparent())
           expectLockRule(run, outcome.flag, v);
       }},

      {"lockedRead",
       [](const Board& board) {
         detectShare();
         openedStream = openShared(board.path(kUsersDat).c_str(), "r+b", Sharing::denyNone);
         // Offset 256 is the start of user 2's record, so a read or write that ignored the
         // position would meet another user's bytes.
         streamSeek(openedStream, 256, SEEK_SET);
       },
       [](const Board&) {
         char buffer[256];
         // A known filling shows afterwards whether a refused read wrote into the buffer.
         std::memset(buffer, 0xEE, sizeof buffer);
         outcome.value = lockedRead(buffer, 256, 1, openedStream);
         outcome.text = bytesOf(buffer, sizeof buffer);
         // A successful read moves the stream by one record, from 256 to 512; otherwise it should
         // still stand at 256. This has to be asked before the stream is closed.
         outcome.flag = streamTell(openedStream) == (outcome.value == 1 ? 512 : 256);
         closeStream(openedStream);
       },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         expectLockRule(run, outcome.value == 1, v);
         if (outcome.value == 1) {
           v.expect(outcome.text == versionedRecord(kUsersDat, 2, 1, 256), "wrong bytes read");
         } else if (!run.hit(kPread)) {
           // When no pread failed, it was the lock that was refused, so the read should not have
           // begun: the filling is intact and the position unmoved. After a failed pread the
           // buffer's content is left unjudged.
           v.expect(outcome.text == std::string(256, '\xEE'),
                    "a read without its lock touched the buffer");
           v.expect(outcome.flag, "a read without its lock moved the stream");
         }
         if (outcome.value != 1)
           v.expect(run.hit(kPread | kLock), "the read failed without a fault");
       },
       -1},

      {"lockedWrite",
       [](const Board& board) {
         detectShare();
         openedStream = openShared(board.path(kUsersDat).c_str(), "r+b", Sharing::denyNone);
         streamSeek(openedStream, 256, SEEK_SET);
       },
       [](const Board&) {
         const std::string record = versionedRecord(kUsersDat, 2, 2, 256);
         outcome.value = lockedWrite(record.data(), 256, 1, openedStream);
         closeStream(openedStream);
       },
       [](const Board& board, const Run& run, Verdict& v) {
         expectLockRule(run, outcome.value == 1, v);
         // The return value has to agree with the file: 1 means that record 2 is the new version,
         // anything else that it is still the old one. No other record may change in either case.
         const int written = outcome.value == 1 ? 2 : 1;
         expectRecords(
             board, kUsersDat, 256,
             [written](int r) { return r == 2 ? std::set<int>{written} : std::set<int>{1}; }, v);
         if (outcome.value != 1)
           v.expect(run.hit(kPwrite | kLock), "the write failed without a fault");
       },
       -1},

      {"lockedPrintf",
       [](const Board& board) {
         detectShare();
         openedStream = openShared(board.rootFile("LOG.TXT").c_str(), "r+b", Sharing::denyNone);
         // The stream starts at the end of the log, so the judge can expect the old line followed
         // by the new one.
         streamSeek(openedStream, 0, SEEK_END);
       },
       [](const Board&) {
         outcome.value = lockedPrintf(openedStream, "%s %d\n", "entry", 42);
         closeStream(openedStream);
       },
       [](const Board& board, const Run& run, Verdict& v) {
         const std::string log = readFile(board.rootFile("LOG.TXT"));
         // "entry 42\n" is 9 bytes, the count a full success returns.
         expectLockRule(run, outcome.value == 9, v);
         v.expect(outcome.value == 9 || outcome.value == -1,
                  "lockedPrintf returned " + std::to_string(outcome.value));
         // The log is either its first 6 bytes alone or those and the 9 new ones, 15 in all. A
         // part of the entry is accepted in neither case.
         v.expect(log == (outcome.value == 9 ? std::string(kLogText) + "entry 42\n" : kLogText),
                  "the file does not hold what lockedPrintf reported");
       },
       -1},

      {"lockedGetLine",
       [](const Board& board) {
         detectShare();
         openedStream = openShared(board.rootFile("LOG.TXT").c_str(), "rb", Sharing::denyNone);
       },
       [](const Board&) {
         char line[80];
         // The filling holds no zero byte, so the line ends in the right place only if
         // lockedGetLine wrote a terminator itself.
         std::memset(line, 'x', sizeof line);
         char* got = lockedGetLine(line, 80, openedStream);
         // As with fgets, success returns the caller's own buffer and failure gives null.
         outcome.flag = got == line;
         outcome.text = got ? std::string(line) : std::string();
         closeStream(openedStream);
       },
       [](const Board&, const Run& run, Verdict& v) {
         expectLockRule(run, outcome.flag, v);
         if (outcome.flag) v.expect(outcome.text == kLogText, "wrong line: " + outcome.text);
       },
       -1},

      {"textReader",
       [](const Board&) {
         detectShare();
         // Small chunks make the short text need several loads, and so give the faults more reads
         // to hit.
         zarn::detail::setReaderChunkSizeForTesting(64);
       },
       [](const Board& board) {
         TextReader* reader = openTextReader(board.rootFile("TEXT.TXT").c_str());
         outcome.flag = reader != nullptr;
         if (!reader) return;
         // A failed load ends the line early (or gives null) and is tried
         // again at the next call: go on until the reader has ended.
         char line[200];
         // Only failed calls count towards the limit. Under a persistent fault the reader may
         // never reach its end, and the limit of 100 stops the loop there.
         for (int misses = 0; misses < 100;) {
           if (char* got = readerGetLine(line, sizeof line, reader)) {
             outcome.text += got;
           } else if (reader->left == 0 && reader->position == reader->length &&
                      reader->pendingChar == -1 && reader->pendingCrs == 0) {
             break;
           } else {
             // The reader gave nothing but still has text to load or a character or CRs held back,
             // so this was a failed load and not the end of the file.
             ++misses;
           }
         }
         closeTextReader(reader);
       },
       [](const Board&, const Run& run, Verdict& v) {
         const std::string expected = foldedText(textFileBytes());
         if (!outcome.flag) {
           // Opening may fail at once when the length could not be measured, or after all 60
           // attempts when the fault persisted; no other reason is accepted.
           v.expect(run.hit(kFstat) || (run.plan.persistent && run.pauses == kRetryAttempts),
                    "the reader did not open");
           return;
         }
         if (run.single()) {
           v.expect(outcome.text == expected,
                    "a single fault lost or changed text: " + outcome.text);
         } else {
           // Under a persistent fault text may be missing at the end, but what was delivered must
           // be the beginning of the expected text, without gaps or changes.
           v.expect(expected.compare(0, outcome.text.size(), outcome.text) == 0,
                    "the text delivered is not the file's text");
         }
         if (run.transparent()) v.expect(run.pauses == 0, "a transparent fault cost a pause");
       }},

      {"readConference",
       [](const Board& board) {
         loadBoard(board);
         openConferences();
       },
       [](const Board&) { readConference(2); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         expectFatalRule(run, fileMessages("MCONF.DAT", true), false, v);
         if (!run.fatal) {
           // Checked only after a normal return, since a fatal end makes no promise about the
           // record in memory.
           v.expect(
               bytesOf(dataSet.conferenceRecord.bytes, 256) == versionedRecord(kMconf, 2, 1, 256),
               "wrong conference record");
         }
       }},

      {"writeConference",
       [](const Board& board) {
         loadBoard(board);
         openConferences();
         // Version 2 goes into memory only; the file holds version 1 until writeConference runs
         // under the fault.
         const std::string record = versionedRecord(kMconf, 2, 2, 256);
         std::memcpy(dataSet.conferenceRecord.bytes, record.data(), 256);
       },
       [](const Board&) { writeConference(2); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectFatalRule(run, fileMessages("MCONF.DAT", false), false, v);
         expectRecords(
             board, kMconf, 256,
             [&run](int r) {
               if (r != 2) return std::set<int>{1};
               // A fatal end may come before or after the bytes reached the file, so either whole
               // version is right then. A normal return promises the new one.
               return run.fatal ? std::set<int>{1, 2} : std::set<int>{2};
             },
             v);
       }},

      {"readUserSup", loadBoard, [](const Board&) { readUserSup(3); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         expectFatalRule(run, fileMessages("USERS.SUP", true), false, v);
         if (!run.fatal) {
           // The record is split over two tables in memory: 10 bytes for each conference, then 2
           // for each file area. Joined in that order they can be compared with the bytes in the
           // file.
           const std::string got =
               bytesOf(dataSet.conferenceTable.get(), kVersionedConferences * 10) +
               bytesOf(dataSet.fileAreaTable.get(), kVersionedFileAreas * 2);
           v.expect(got == versionedUserSup(3, 1, 1), "wrong USERS.SUP record");
         }
       }},

      {"writeUserSup",
       [](const Board& board) {
         loadBoard(board);
         const std::string record = versionedUserSup(3, 2, 2);
         std::memcpy(dataSet.conferenceTable.get(), record.data(), kVersionedConferences * 10);
         std::memcpy(dataSet.fileAreaTable.get(), record.data() + kVersionedConferences * 10,
                     kVersionedFileAreas * 2);
       },
       [](const Board&) { writeUserSup(3); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectFatalRule(run, fileMessages("USERS.SUP", false), false, v);
         // The two parts are two transfers: each is old or new, whole.
         const std::string bytes = readFile(board.path(kUsersSup));
         for (int r = 1; r <= kVersionedUsers; ++r) {
           const std::string record = bytes.substr((r - 1) * kVersionedSupSize, kVersionedSupSize);
           bool matches = false;
           for (int c : {1, 2}) {
             for (int f : {1, 2}) {
               // For user 3 a fatal end allows all four pairings, such as new conferences (c = 2)
               // with old file areas (f = 1) when the second transfer failed. A normal return
               // allows only 2 and 2, and the other users must still have 1 and 1.
               const bool allowed = r == 3 ? (run.fatal || (c == 2 && f == 2)) : (c == 1 && f == 1);
               matches = matches || (allowed && record == versionedUserSup(r, c, f));
             }
           }
           v.expect(matches, "USERS.SUP record " + std::to_string(r) + " is torn");
         }
       }},

      {"readSysDat1",
       [](const Board& board) {
         dataSet.homePath = board.boardPath();
         detectShare();
       },
       [](const Board&) { readSysDat1(); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         expectFatalRule(run, fileMessages("SYSDAT1.DAT", true), false, v);
         if (!run.fatal) {
           // SYSDAT1.DAT is a single record of 256 bytes, so the whole file is what the record in
           // memory must equal.
           v.expect(bytesOf(dataSet.sysDat1Record.bytes, 256) == versionedFile(kSysDat1),
                    "wrong SYSDAT1.DAT record");
         }
       }},

      {"incrementCounters", loadBoard,
       [](const Board&) { outcome.value = incrementCounters(1000, 3000, 2); },
       [](const Board& board, const Run& run, Verdict& v) {
         // The operation reads and writes both USERS.DAT and USERS.SUP, so it may end with a
         // message about either file in either direction.
         std::set<std::string> messages = fileMessages("USERS.DAT", true);
         for (const auto& m : {fileMessages("USERS.DAT", false), fileMessages("USERS.SUP", true),
                               fileMessages("USERS.SUP", false)}) {
           messages.insert(m.begin(), m.end());
         }
         expectFatalRule(run, messages, false, v);
         if (!run.fatal) v.expect(outcome.value == 0, "incrementCounters did not report success");
         // Each counter went up by exactly one, or (after a fatal end) not at
         // all; every other byte is as it was.
         const std::string users = readFile(board.path(kUsersDat));
         const std::string oldUser = versionedRecord(kUsersDat, 1, 1, 256);
         UserRecord user;
         std::memcpy(user.bytes, oldUser.data(), 256);
         const std::uint32_t oldCounter = user.userCounter();
         const std::uint32_t newCounter =
             loadLe32(reinterpret_cast<const std::uint8_t*>(users.data()) + 181);
         // The two counters are judged apart, because a fatal end between them leaves the first
         // raised and the second as it was.
         v.expect(newCounter == oldCounter + 1 || (run.fatal && newCounter == oldCounter),
                  "userCounter went from " + std::to_string(oldCounter) + " to " +
                      std::to_string(newCounter));
         // Puts the counter found in the file into the old record. Comparing the whole record then
         // proves that the remaining bytes are the old ones.
         user.setUserCounter(newCounter);
         v.expect(users.substr(0, 256) == bytesOf(user.bytes, 256), "USERS.DAT record 1 torn");
         const std::string sup = readFile(board.path(kUsersSup));
         std::string oldSup = versionedUserSup(3, 1, 1);
         // Two whole records lead to user 3, 10 bytes skip conference 1, and the counter lies 8
         // bytes into conference 2's entry. Within the single record read below that is offset 18.
         const std::size_t at = 2 * kVersionedSupSize + 10 + 8;
         const auto before = static_cast<std::int16_t>(
             loadLe16(reinterpret_cast<const std::uint8_t*>(oldSup.data()) + 18));
         const auto after = static_cast<std::int16_t>(
             loadLe16(reinterpret_cast<const std::uint8_t*>(sup.data()) + at));
         // The counters' rule: the exact sum, kept within 0..32767.
         const auto once =
             static_cast<std::int16_t>(std::clamp(static_cast<int>(before) + 1, 0, 32767));
         v.expect(after == once || (run.fatal && after == before),
                  "conference counter went from " + std::to_string(before) + " to " +
                      std::to_string(after));
         // The expected file takes over the two counter bytes, already judged above, so a
         // difference anywhere else in USERS.SUP fails.
         std::string expected = versionedFile(kUsersSup);
         expected[at] = sup[at];
         expected[at + 1] = sup[at + 1];
         v.expect(sup == expected, "USERS.SUP changed beyond the counter");
         v.expect(users.substr(256) == versionedFile(kUsersDat).substr(256), "other users changed");
       }},

      {"adjustConferenceCounter", loadBoard,
       [](const Board&) { outcome.value = adjustConferenceCounter(2500, 1, 7); },
       [](const Board& board, const Run& run, Verdict& v) {
         std::set<std::string> messages = fileMessages("USERS.SUP", true);
         for (const auto& m : fileMessages("USERS.SUP", false)) messages.insert(m);
         expectFatalRule(run, messages, false, v);
         if (!run.fatal)
           v.expect(outcome.value == 0, "adjustConferenceCounter did not report success");
         // Key 2500 is in the alias index only: user 3, conference 1.
         const std::string sup = readFile(board.path(kUsersSup));
         const std::string old = versionedUserSup(3, 1, 1);
         // Conference 1 is the first entry of the record, so here only the 8 bytes within the
         // entry are added to the two records before user 3.
         const std::size_t at = 2 * kVersionedSupSize + 8;
         const auto before = static_cast<std::int16_t>(
             loadLe16(reinterpret_cast<const std::uint8_t*>(old.data()) + 8));
         const auto after = static_cast<std::int16_t>(
             loadLe16(reinterpret_cast<const std::uint8_t*>(sup.data()) + at));
         // The sum is formed in 32 bits before it is limited: a counter of 32765 plus 7 gives
         // 32772 and is kept at 32767, where 16 bits would have turned negative.
         const std::int32_t sum = std::clamp<std::int32_t>(before + 7, 0, 32767);
         v.expect(after == sum || (run.fatal && after == before),
                  "counter went from " + std::to_string(before) + " to " + std::to_string(after));
         std::string expected = versionedFile(kUsersSup);
         expected[at] = sup[at];
         expected[at + 1] = sup[at + 1];
         v.expect(sup == expected, "USERS.SUP changed beyond the counter");
       }},

      {"loadDataSet", [](const Board& board) { dataSet.homePath = board.boardPath(); },
       [](const Board& board) { loadBoard(board); },
       [](const Board& board, const Run& run, Verdict& v) {
         expectBoardUnchanged(board, v);
         std::set<std::string> messages;
         // Any of the seven files may fail to open, but only the three named in the next loop may
         // end the load with a read error.
         for (const char* name : {"SYSDAT1.DAT", "MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP",
                                  "USERS.IDX", "ALIAS.IDX"}) {
           messages.insert(std::string("Unable to open: ") + name);
         }
         for (const char* name : {"SYSDAT1.DAT", "USERS.IDX", "ALIAS.IDX"}) {
           messages.insert(std::string("Disk read error: ") + name);
         }
         // The index files are read once, without a retry: a failed read of
         // one is fatal even when it fails only once.
         const bool indexRead = run.fatal && (run.fatalMessage == "Disk read error: USERS.IDX" ||
                                              run.fatalMessage == "Disk read error: ALIAS.IDX");
         // Requiring a failed pread as well keeps the exception narrow: a single failed open or
         // lock must still be survived.
         expectFatalRule(run, messages, indexRead && run.hit(kPread), v);
         if (run.fatal) return;
         // A length that could not be measured counts 0 records.
         const bool measured = !run.hit(kFstat);
         v.expect(dataSet.conferenceCount == kVersionedConferences ||
                      (!measured && dataSet.conferenceCount == 0),
                  "conferenceCount " + std::to_string(dataSet.conferenceCount));
         v.expect(dataSet.fileAreaCount == kVersionedFileAreas ||
                      (!measured && dataSet.fileAreaCount == 0),
                  "fileAreaCount " + std::to_string(dataSet.fileAreaCount));
         v.expect(dataSet.userCount == kVersionedUsers || (!measured && dataSet.userCount == 0),
                  "userCount " + std::to_string(dataSet.userCount));
         // With a count of 0 the indexes have no entries to compare. Otherwise each holds 6 bytes
         // for each user, as in its file.
         if (dataSet.userCount == kVersionedUsers) {
           v.expect(
               bytesOf(dataSet.userIndex.get(), kVersionedUsers * 6) == versionedFile(kUsersIdx),
               "userIndex");
           v.expect(
               bytesOf(dataSet.aliasIndex.get(), kVersionedUsers * 6) == versionedFile(kAliasIdx),
               "aliasIndex");
         }
       },
       2},

      {"copyFile", shareOnly,
       [](const Board& board) {
         copyFile(board.rootFile("COPY.SRC").c_str(), board.rootFile("COPY.DST").c_str());
       },
       [](const Board& board, const Run& run, Verdict& v) {
         const std::string source = copySourceBytes();
         v.expect(readFile(board.rootFile("COPY.SRC")) == source, "the source changed");
         // The copy is removed before each run, so a missing one means that copyFile gave up
         // before creating it.
         if (!fileExists(board.rootFile("COPY.DST"))) {
           v.expect(run.injected > 0, "no copy without a fault");
           return;
         }
         const std::string target = readFile(board.rootFile("COPY.DST"));
         const bool whole = target == source;
         // A target longer than the source fails here too, since the comparison then sets it
         // against the shorter source.
         v.expect(whole || source.compare(0, target.size(), target) == 0,
                  "the copy is not a prefix of the source");
         // A single failed read, write or length query may end the copy early. A single fault of
         // another kind, such as a refused lock, must not.
         if (run.single() && !run.hit(kPread | kPwrite | kFstat))
           v.expect(whole, "a single fault cut the copy");
         if (run.transparent() || run.injected == 0)
           v.expect(whole, "an interrupted copy is not whole");
         struct stat status {};
         ::stat(board.rootFile("COPY.DST").c_str(), &status);
         // The time can be right only if it could be both read from the source and set on the
         // copy, so a fault in either call lifts this demand.
         if (whole && !run.hit(kFstat | kFutimens)) {
           v.expect(status.st_mtim.tv_sec == 1000000000, "the copy did not get the source's time");
         }
         // A cut copy with the source's time would pass for a complete one wherever only the times
         // are compared.
         if (!whole)
           v.expect(status.st_mtim.tv_sec != 1000000000, "a cut copy got the source's time");
       }},

      {"reportCommit", [](const Board&) {},
       [](const Board& board) {
         ReportFile report;
         if (!openReport((board.rootFile("REPORTS") + "/QUEUE.LST").c_str(), report)) {
           outcome.text = "open failed";
           return;
         }
         reportWrite(report, newReportBytes());
         // This answer alone decides which bytes the judge expects, so a write that failed earlier
         // has to show up in it.
         outcome.flag = commitReport(report);
         outcome.text = outcome.flag ? "committed" : "not committed";
       },
       [](const Board& board, const Run& run, Verdict& v) {
         const std::string reports = board.rootFile("REPORTS");
         const std::string target = readFile(reports + "/QUEUE.LST");
         v.expect(directoryEntries(reports) == std::vector<std::string>{"QUEUE.LST"},
                  "a temporary report was left behind");
         // The target is the whole new report or the whole old one. If openReport failed, the flag
         // is still false and the old one is expected.
         v.expect(target == (outcome.flag ? newReportBytes() : kOldReport),
                  "the report does not match the outcome \"" + outcome.text + "\"");
         struct stat status {};
         // The mask 07777 drops the file type from st_mode and keeps the permissions with the
         // set-id and sticky bits.
         v.expect(::stat((reports + "/QUEUE.LST").c_str(), &status) == 0 &&
                      (status.st_mode & 07777) == kOldReportMode,
                  "the report's permissions were not kept");
         if (::geteuid() == 0) {
           v.expect(status.st_uid == kOldOwner && status.st_gid == kOldGroup,
                    "the report's owner or group was not kept");
         }
         if (run.transparent() || run.injected == 0)
           v.expect(outcome.flag, "the report was not written");
       }},
  };
  return table;
}

// --- One run in a child process ----------------------------------------------------

const Board* runBoard = nullptr;
// The fatal hook receives nothing but a message, so what finishRun needs is kept in these globals,
// set in the child by runOnce.
const Operation* runOperation = nullptr;
FaultSeam* runSeam = nullptr;
PauseCounter* runPauses = nullptr;
FaultPlan runPlan;
bool inBody = false;
// Taken after the set-up and just before the seam goes in, so streams the set-up opened belong to
// the starting count.
std::size_t descriptorsBefore = 0, streamsBefore = 0;

// The paths whose locks must all be gone after a run.
std::vector<std::string> lockedPaths(const Board& board) {
  std::vector<std::string> paths;
  for (int file = kSysDat1; file <= kAliasIdx; ++file) paths.push_back(board.path(file));
  for (const char* name : {"TEXT.TXT", "LOG.TXT", "COPY.SRC", "COPY.DST", "REPORTS/QUEUE.LST"}) {
    paths.push_back(board.rootFile(name));
  }
  return paths;
}

// Both endings meet here, the body's return and the fatal hook. It ends the process itself, so the
// operation never goes on after a fatal message.
[[noreturn]] void finishRun(bool fatal, const std::string& message) {
  // Has to come first: the checks below open files and query locks, and would otherwise meet the
  // injected faults themselves.
  runSeam->lift();
  Run run;
  run.plan = runPlan;
  run.injected = FaultSeam::injected();
  run.injectedCalls = FaultSeam::injectedCalls();
  run.pauses = runPauses->count();
  run.fatal = fatal;
  run.fatalMessage = message;
  Verdict v;
  if (!inBody) v.expect(false, "the set-up failed: " + message);
  // Descriptors: every one the run left behind belongs to a stream that is
  // still open, and a run that returned left exactly its own streams.
  const std::size_t descriptors = openDescriptors().size();
  const std::size_t streams = openStreamCount();
  // Both differences are unsigned. When the body closed a stream of the set-up, each wraps to the
  // same huge value, so the comparison still holds.
  v.expect(descriptors - descriptorsBefore == streams - streamsBefore,
           "a descriptor leaked: " + std::to_string(descriptors - descriptorsBefore) +
               " new descriptors, " + std::to_string(streams - streamsBefore) + " new streams");
  if (!fatal) {
    // A negative streamsLeftOpen works through the same wrap-around: with 1 stream before and -1,
    // the sum is 0.
    v.expect(streams == streamsBefore + static_cast<std::size_t>(runOperation->streamsLeftOpen),
             "open streams went from " + std::to_string(streamsBefore) + " to " +
                 std::to_string(streams));
  }
  for (const std::string& path : lockedPaths(*runBoard)) {
    // COPY.DST exists only when a copy was begun, so it is passed over in most operations.
    if (!fileExists(path)) continue;
    // Asked from another process, because a process is not shown its own classic record locks as
    // conflicts. The range covers the first 4 GiB of the file.
    const int held = lockSeenFromChild(path, 0, 1LL << 32);
    v.expect(held == F_UNLCK, "a lock is left on " + path);
  }
  runOperation->judge(*runBoard, run, v);
  std::printf("INJECTED %ld\nPAUSES %d\n", run.injected, run.pauses);
  if (fatal) std::printf("FATAL %s\n", message.c_str());
  for (const std::string& failure : v.failures()) std::printf("FAIL %s\n", failure.c_str());
  // _exit does not flush stdio's buffers, so without this the parent could miss the lines it reads
  // the result from.
  std::fflush(stdout);
  ::_exit(0);
}

[[noreturn]] void finishWithEnd(const char* message) { finishRun(true, message); }

struct FaultRun {
  // -1 means that the child printed no INJECTED line, and so did not reach the end of finishRun.
  long injected = -1;
  std::vector<std::string> failures;
};

// The parent restores the files, the child plays the operation and prints its findings, and the
// parent turns those lines back into a result.
FaultRun runOnce(const Board& board, const Operation& op, const FaultPlan& plan) {
  board.putVersioned();
  prepareExtraFiles(board);
  std::string out;
  const int code = runInChildCapturingStdout(
      [&] {
        // A watchdog, not a measurement: a run that never ends is reported
        // as such instead of stalling the suite.
        ::alarm(120);
        // The addresses of the parent's objects stay valid here, since the child is a copy of the
        // parent's process.
        runBoard = &board;
        runOperation = &op;
        runPlan = plan;
        fatalHandler = formattingFatal<finishWithEnd>;
        op.setup(board);
        // Created after the set-up, so that only pauses of the body are counted.
        PauseCounter pauses;
        descriptorsBefore = openDescriptors().size();
        streamsBefore = openStreamCount();
        // The seam goes in last, so that N counts from the body's first matching call and not from
        // the set-up or the counting above.
        FaultSeam seam(plan);
        runSeam = &seam;
        runPauses = &pauses;
        inBody = true;
        op.body(board);
        // Called while the seam and the pause counter are still alive, as finishRun reads both
        // through pointers.
        finishRun(false, "");
      },
      &out);
  FaultRun result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // 9 is the length of "INJECTED " and 5 below that of "FAIL ". The PAUSES and FATAL lines are
    // not parsed; they show up only when the whole output is quoted.
    if (line.rfind("INJECTED ", 0) == 0) result.injected = std::stol(line.substr(9));
    if (line.rfind("FAIL ", 0) == 0) result.failures.push_back(line.substr(5));
  }
  // An exit code of 0 is not enough: a child that ended early without its INJECTED line counts as
  // crashed too.
  if (code != 0 || result.injected < 0) {
    result.failures.push_back("the run crashed or hung (exit " + std::to_string(code) +
                              "): " + out);
  }
  return result;
}

class EveryOperation : public testing::TestWithParam<Operation> {};

// Every operation ends by its rule under every injected fault.
TEST_P(EveryOperation, EndsByItsRule) {
  const Operation& op = GetParam();
  Board board;
  board.mapDrive('R');
  long runs = 0;
  const Fault faults[] = {Fault::eio,    Fault::eacces, Fault::eperm,  Fault::einval,
                          Fault::enospc, Fault::eintr,  Fault::eagain, Fault::shortTransfer};
  for (Fault fault : faults) {
    for (bool persistent : {false, true}) {
      // If the body makes three matching calls, N = 1, 2 and 3 each hit one and N = 4 hits none,
      // which ends the series after four runs.
      for (long n = 1;; ++n) {
        const FaultPlan plan{fault, n, persistent};
        const FaultRun result = runOnce(board, op, plan);
        ++runs;
        for (const std::string& failure : result.failures) {
          ADD_FAILURE() << op.name << " with " << describe(plan) << ": " << failure;
        }
        // Includes the -1 of a crashed run, whose failure is already reported, so that an
        // operation that always crashes is not run thousands of times.
        if (result.injected <= 0) break;
        // A limit for an operation that makes new calls however many have failed. It ends the
        // whole test for this operation, with the remaining faults untried.
        ASSERT_LT(n, 5000) << op.name << " still meets faults after 5000 calls";
      }
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
  std::printf("fault injection: %s: %ld runs\n", op.name, runs);
}

// gtest finds this by its name and prints the operation's name where it would otherwise dump the
// bytes of the structure.
void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

// The name becomes part of the test's name, so gtest requires it to be unique in the table and
// made of letters, digits and underscores only.
std::string operationName(const testing::TestParamInfo<Operation>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Faults, EveryOperation, testing::ValuesIn(operations()), operationName);

}  // namespace
}  // namespace zarn::test
