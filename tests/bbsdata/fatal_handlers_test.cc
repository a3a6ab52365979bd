// The two ready fatal handlers, as a tool uses them. fatalToStderr ends the
// process with the board's message and the reason on standard error;
// fatalToException gives control back: it throws DataSetError with the
// failure's record, after which the library holds no lock, no stream, no
// reader slot and no lock of the fatal hook, and the same board loads and
// reads again. Every case runs in a child process with its pauses counted;
// the unreadable USERS.SUP is read by a child that runs as a user of its
// own when the tests run as root (root reads every file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/textreader.h"

namespace zarn::test {
namespace {

constexpr int kConferences = 3, kFileAreas = 2, kUsers = 5;

// The board: patterned records under ROOT/BBS, and ROOT/NODE with a
// SYSDAT2.DAT that names the home directory by its host path.
std::string putBoard(const Board& board) {
  board.putPatterned(kConferences, kFileAreas, kUsers);
  const std::string node = board.rootFile("NODE");
  ::mkdir(node.c_str(), 0755);
  std::string sysDat2(256, '\0');
  std::memcpy(sysDat2.data(), board.home().c_str(), board.home().size());
  writeFile(node + "/SYSDAT2.DAT", sysDat2);
  writeFile(node + "/NEWS.TXT", "news\r\n");
  return node;
}

// What a tool does: SYSDAT2.DAT here, the home path from it, the load.
void loadHere(Access access) {
  setDataSetAccess(access);
  readSysDat2();
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  loadDataSetWith(LoadOptions{});
}

// Every record of the board read through the data set, against the files'
// own bytes.
std::string readEverything(const Board& board) {
  const std::string users = readFile(board.workFile("USERS.DAT"));
  const std::string sup = readFile(board.workFile("USERS.SUP"));
  const std::string conferences = readFile(board.workFile("MCONF.DAT"));
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  int wrong = 0;
  for (std::int32_t n = 1; n <= dataSet.userCount; ++n) {
    const auto k = static_cast<std::size_t>(n - 1);
    readUsers(n);
    readUserSup(n);
    wrong += std::memcmp(dataSet.userRecord.bytes, users.data() + k * 256, 256) != 0;
    wrong += std::memcmp(dataSet.conferenceTable.get(), sup.data() + k * size,
                         kConferences * ConferenceEntry::kSize) != 0;
    wrong += std::memcmp(dataSet.fileAreaTable.get(),
                         sup.data() + k * size + kConferences * ConferenceEntry::kSize,
                         kFileAreas * FileAreaWord::kSize) != 0;
  }
  openConferences();
  for (std::int32_t c = 1; c <= dataSet.conferenceCount; ++c) {
    readConference(c);
    wrong += std::memcmp(dataSet.conferenceRecord.bytes,
                         conferences.data() + static_cast<std::size_t>(c - 1) * 256, 256) != 0;
  }
  return std::to_string(dataSet.userCount) + " users, " + std::to_string(dataSet.conferenceCount) +
         " conferences, " + std::to_string(wrong) + " records wrong";
}

// What another process sees locked on each of the board's files: the
// conflicting lock's type, or none.
std::string locksSeen(const Board& board) {
  std::string seen;
  for (const char* file : kBoardFiles) {
    if (!fileExists(board.homeFile(file))) continue;
    if (lockSeenFromChild(board.homeFile(file), 0, 1 << 30) != F_UNLCK) {
      seen += std::string(seen.empty() ? "" : ", ") + file;
    }
  }
  return seen.empty() ? "none" : seen;
}

// How many text readers can be opened now (at most 20 ever are).
int readersToBeHad(const std::string& path) {
  int opened = 0;
  while (opened <= static_cast<int>(readerSlotCount) && openTextReader(path.c_str()) != nullptr) {
    ++opened;
  }
  closeAllTextReaders();
  return opened;
}

struct FailureCase {
  const char* what;
  Access access;
  // Breaks the board; in the child, before the first load.
  std::function<void(const Board&)> damage;
  // Mends it again, in the child, after the failure was caught.
  std::function<void(const Board&)> mend;
  const char* message;
  FailureKind kind;
  DataFile file;
  int error;  // 0: EAGAIN or EACCES, a lock not had
  int pauses;
  const char* detail;  // failureDetail's line, after the host path
  bool asOtherUser = false;
};

std::unique_ptr<Holder>& lockHolder() {
  static std::unique_ptr<Holder> holder;
  return holder;
}

std::vector<FailureCase> failureCases() {
  return {
      {"a missing SYSDAT2.DAT", Access::readWrite,
       [](const Board& b) {
         ::rename(b.rootFile("NODE/SYSDAT2.DAT").c_str(), b.rootFile("SYSDAT2.SAVED").c_str());
       },
       [](const Board& b) {
         ::rename(b.rootFile("SYSDAT2.SAVED").c_str(), b.rootFile("NODE/SYSDAT2.DAT").c_str());
       },
       "Unable to open: SYSDAT2.DAT", FailureKind::open, DataFile::sysDat2, ENOENT, 0,
       "SYSDAT2.DAT: No such file or directory"},
      {"an unreadable USERS.SUP", Access::readOnly,
       [](const Board& b) { ::chmod(b.workFile("USERS.SUP").c_str(), 0); },
       [](const Board& b) { ::chmod(b.workFile("USERS.SUP").c_str(), 0644); },
       "Unable to open: USERS.SUP", FailureKind::open, DataFile::userSup, EACCES, 0,
       "/BBS/MWORK/USERS.SUP: Permission denied", true},
      {"a record a node holds locked past its attempts", Access::readWrite,
       [](const Board& b) {
         lockHolder() = holdRegion(b.workFile("USERS.DAT"), 2 * 256 + 10, 1, LockKind::classic);
       },
       [](const Board&) { lockHolder().reset(); }, "Disk read error: USERS.DAT", FailureKind::read,
       DataFile::users, 0, kRecordAttempts * kRetryAttempts + kRecordAttempts - 1,
       "/BBS/MWORK/USERS.DAT: locked by another process through every attempt (10 attempts of "
       "60 tries a second apart)"},
  };
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class FatalHandlers : public testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    node_ = putBoard(board_);
    const FailureCase& c = GetParam();
    if (c.asOtherUser && ::geteuid() == 0) {
      // A user who owns the board and nothing else: the owner may still
      // take its read permission away and give it back.
      uid_ = unusedId();
      ASSERT_EQ(std::system(("chown -R " + std::to_string(uid_) + ":" + std::to_string(uid_) +
                             " '" + board_.root() + "'")
                                .c_str()),
                0);
    }
  }
  // Runs `body` in a child in the node directory, as the case's user, with
  // its pauses counted; standard error goes to a file of its own.
  int runCase(const std::function<void()>& body, std::string* out) {
    const std::string errPath = board_.rootFile("stderr.txt");
    const unsigned uid = uid_;
    const std::string node = node_;
    return runInChildCapturingStdout(
        [&] {
          const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
          if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(97);
          if (uid != 0 && !dropPrivileges(uid, uid)) ::_exit(98);
          if (::chdir(node.c_str()) != 0) ::_exit(99);
          body();
          std::fflush(stdout);
          ::_exit(0);
        },
        out);
  }
  std::string childStderr() const { return readFile(board_.rootFile("stderr.txt")); }

  Board board_;
  std::string node_;
  unsigned uid_ = 0;
};

// The stderr handler: the board's message and the reason, each on a line of
// its own after the program's name, on standard error; nothing on standard
// output; exit code 1.
TEST_P(FatalHandlers, ToStderrWritesTheMessageAndTheReasonAndExits1) {
  const FailureCase& c = GetParam();
  std::string out;
  const Board& board = board_;
  const int exitCode = runCase(
      [&] {
        static PauseCounter pauses;
        fatalHandler = fatalToStderr;
        c.damage(board);
        loadHere(c.access);
        readEverything(board);
        std::printf("returned");
      },
      &out);
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(out, "");
  const std::string program = "bbsdata_fatal_handlers_test: ";
  const std::string expected = program + c.message + "\n";
  const std::string err = childStderr();
  ASSERT_EQ(err.substr(0, expected.size()), expected) << err;
  const std::string detail = err.substr(expected.size());
  EXPECT_EQ(detail.substr(0, program.size()), program) << err;
  EXPECT_TRUE(detail.ends_with(std::string(c.detail) + "\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// The throwing handler: the failure comes back as DataSetError with its
// record, and once it is caught nothing of the library is held; after the
// damage is mended, the same board loads again and reads as its files are.
TEST_P(FatalHandlers, ToExceptionGivesControlBackAndTheBoardLoadsAgain) {
  const FailureCase& c = GetParam();
  std::string out;
  const Board& board = board_;
  const int exitCode = runCase(
      [&] {
        static PauseCounter pauses;
        fatalHandler = fatalToException;
        c.damage(board);
        const std::vector<int> descriptors = openDescriptors();
        try {
          loadHere(c.access);
          readEverything(board);
          std::printf("returned\n");
          return;
        } catch (const DataSetError& error) {
          const Failure& failure = error.failure();
          // A lock not had is EAGAIN or EACCES, whichever the kernel says.
          const bool locked = c.error == 0 && (failure.error == EAGAIN || failure.error == EACCES);
          std::printf("caught \"%s\": kind %d, file %d, error %s, %d pauses\n", error.what(),
                      static_cast<int>(failure.kind), static_cast<int>(failure.file),
                      locked ? "locked" : std::strerror(failure.error), pauses.count());
        }
        // Nothing of the library outlives the failure.
        std::printf("streams %zu, descriptors %s, home \"%s\"\n", openStreamCount(),
                    openDescriptors() == descriptors ? "as before" : "left open",
                    dataSet.homePath.c_str());
        c.mend(board);
        std::printf("locks seen: %s\n", locksSeen(board).c_str());
        std::printf("readers: %d\n", readersToBeHad("NEWS.TXT"));
        std::thread other(
            [] { std::printf("other thread: %s\n", lastFailure().fileName.c_str()); });
        other.join();
        // The same board again, and every record as the files hold it.
        releaseDataSet();
        loadHere(c.access);
        std::printf("reloaded: %s\n", readEverything(board).c_str());
      },
      &out);
  EXPECT_EQ(exitCode, 0) << childStderr();
  const std::string error = c.error == 0 ? "locked" : std::strerror(c.error);
  const std::string fileName = c.file == DataFile::sysDat2   ? "SYSDAT2.DAT"
                               : c.file == DataFile::userSup ? "USERS.SUP"
                                                             : "USERS.DAT";
  EXPECT_EQ(out, std::string("caught \"") + c.message + "\": kind " +
                     std::to_string(static_cast<int>(c.kind)) + ", file " +
                     std::to_string(static_cast<int>(c.file)) + ", error " + error + ", " +
                     std::to_string(c.pauses) +
                     " pauses\n"
                     "streams 0, descriptors as before, home \"\"\n"
                     "locks seen: none\n"
                     "readers: 20\n"
                     "other thread: " +
                     fileName +
                     "\n"
                     "reloaded: 5 users, 3 conferences, 0 records wrong\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, FatalHandlers, testing::ValuesIn(failureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// A handler called by other code than the data set's, with a format of its
// own: the message is formed, the record is of kind none, and the data set
// is released all the same.
TEST(FatalToException, CalledByAToolCarriesItsMessageAndNoRecord) {
  std::string out;
  const int exitCode = runInChildCapturingStdout(
      [] {
        dataSet.homePath = "SOMEWHERE";
        try {
          fatalToException("tool step %d failed", 3);
        } catch (const DataSetError& error) {
          std::printf("%s, kind %d, home \"%s\"", error.what(),
                      static_cast<int>(error.failure().kind), dataSet.homePath.c_str());
        }
      },
      &out);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out, "tool step 3 failed, kind 0, home \"\"");
}

// The reason line of each kind of failure, as fatalToStderr writes it.
TEST(FailureDetail, SaysWhyForEveryKind) {
  const auto failure = [](FailureKind kind, int error, const char* host, const char* reason = "") {
    Failure f;
    f.kind = kind;
    f.error = error;
    f.fileName = "USERS.SUP";
    f.boardPath = "C:\\BBS\\MWORK\\USERS.SUP";
    f.hostPath = host;
    f.reason = reason;
    return f;
  };
  const struct {
    Failure failure;
    std::string detail;
  } cases[] = {
      {failure(FailureKind::open, EACCES, "/b/USERS.SUP"), "/b/USERS.SUP: Permission denied"},
      {failure(FailureKind::open, kSharingViolation, "/b/USERS.SUP"),
       "/b/USERS.SUP: held open by another process in a conflicting sharing mode (60 tries a "
       "second apart)"},
      {failure(FailureKind::open, ENOENT, ""),
       "C:\\BBS\\MWORK\\USERS.SUP: a directory of that path does not exist on the host"},
      {failure(FailureKind::read, EAGAIN, "/b/USERS.SUP"),
       "/b/USERS.SUP: locked by another process through every attempt (10 attempts of 60 tries "
       "a second apart)"},
      {failure(FailureKind::write, ENOSPC, "/b/USERS.SUP"),
       "/b/USERS.SUP: No space left on device"},
      {failure(FailureKind::read, kPastEndOfFile, "/b/USERS.SUP", "/b/USERS.SUP: record 9 lies"),
       "/b/USERS.SUP: record 9 lies"},
      {failure(FailureKind::tooManyRecords, 0, "/b/USERS.SUP"),
       "/b/USERS.SUP: more than 32767 records"},
      {failure(FailureKind::noMemory, 0, ""), ""},
      {Failure{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failureDetail(c.failure), c.detail);
}

}  // namespace
}  // namespace zarn::test
