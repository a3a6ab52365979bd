// Hostile data sets against the built zarn: each case damages one thing of
// a sound sample board and runs the program in the node directory. Every
// case must give the expected result, or a clear message and exit code 1,
// and end by itself (the slowest cases are the bounded record retries: ten
// attempts with nine one-second pauses, then "Disk read error: NAME"; a
// record that is not there ends at once),
// without a sanitizer report, without a half-written or stray report file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

// The sample board: 5 users, 3 conferences, 2 file areas, aliases on.
constexpr int kUsers = 5, kConferences = 3, kFileAreas = 2;
constexpr std::size_t kSupSize = kConferences * 10 + kFileAreas * 2;

// A file of the sample board's node directory, BBS/NODE1.
std::string nodeFile(const Board& board, const std::string& name) {
  return board.homeFile("NODE1/" + name);
}

void resize(const std::string& path, std::size_t size) { fs::resize_file(path, size); }

void fill(const std::string& path, char byte) {
  writeFile(path, std::string(fs::file_size(path), byte));
}

void patch(const std::string& path, std::size_t at, const std::string& bytes) {
  std::string content = readFile(path);
  content.replace(at, bytes.size(), bytes);
  writeFile(path, content);
}

// What a run must give.
enum class Expect {
  kReport,  // exit 0 and a complete report, with `rows` conference rows
  kFatal,   // `message` on standard output, exit 1, and no report at all
};

struct HostileCase {
  std::string name;
  std::function<void(const Board&)> damage;
  Expect expect;
  std::string message;  // kFatal: the exact message
  int rows = kConferences;
  // kReport: further checks on the report's rows (the lines after the rule).
  std::function<void(const std::vector<std::string>& rows)> checkRows;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// One case per damage of one data file.
void addFileCases(std::vector<HostileCase>& cases, const std::string& label,
                  const std::function<std::string(const Board&)>& path,
                  const std::function<void(HostileCase&, const std::string& how)>& expectFor) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> damages = {
      {"Missing", [](const std::string& p) { fs::remove(p); }},
      {"Empty", [](const std::string& p) { resize(p, 0); }},
      {"CutInARecord",
       [](const std::string& p) { resize(p, fs::file_size(p) > 3 ? fs::file_size(p) - 3 : 1); }},
      {"OneByte", [](const std::string& p) { resize(p, 1); }},
      {"AllZero", [](const std::string& p) { fill(p, '\0'); }},
      {"AllFF", [](const std::string& p) { fill(p, '\xFF'); }},
  };
  for (const auto& [how, damage] : damages) {
    HostileCase c;
    c.name = label + how;
    c.damage = [path, damage = damage](const Board& board) { damage(path(board)); };
    expectFor(c, how);
    cases.push_back(c);
  }
}

void fatal(HostileCase& c, const std::string& message) {
  c.expect = Expect::kFatal;
  c.message = message;
}

void report(HostileCase& c, int rows = kConferences) {
  c.expect = Expect::kReport;
  c.rows = rows;
}

// The count column of every row.
void allCountsAre(const std::vector<std::string>& rows, const std::string& count) {
  for (const std::string& row : rows) {
    const std::string end = " " + count + "    \r";
    EXPECT_EQ(row.substr(row.size() >= end.size() ? row.size() - end.size() : 0), end) << row;
  }
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  // SYSDAT2.DAT in the node directory: the home path.
  addFileCases(
      cases, "SysDat2", [](const Board& b) { return nodeFile(b, "SYSDAT2.DAT"); },
      [](HostileCase& c, const std::string& how) {
        if (how == "Missing") return fatal(c, "Unable to open: SYSDAT2.DAT");
        if (how == "AllZero" || how == "AllFF") return fatal(c, "Unable to open: SYSDAT1.DAT");
        fatal(c, "Disk read error: SYSDAT2.DAT");
      });
  addFileCases(
      cases, "SysDat1", [](const Board& b) { return b.home() + "/SYSDAT1.DAT"; },
      [](HostileCase& c, const std::string& how) {
        if (how == "Missing") return fatal(c, "Unable to open: SYSDAT1.DAT");
        if (how == "AllZero" || how == "AllFF") return report(c);
        fatal(c, "Disk read error: SYSDAT1.DAT");
      });
  // MCONF.DAT: a missing file is created empty; the counts follow the length.
  addFileCases(
      cases, "Mconf", [](const Board& b) { return b.workFile("MCONF.DAT"); },
      [](HostileCase& c, const std::string& how) {
        if (how == "Missing" || how == "Empty" || how == "OneByte") return report(c, 0);
        if (how == "CutInARecord") return report(c, kConferences - 1);
        report(c);
        if (how == "AllZero") {
          c.checkRows = [](const std::vector<std::string>& rows) {
            for (const std::string& row : rows) EXPECT_EQ(row.substr(12, 41), std::string(41, ' '));
          };
        }
      });
  addFileCases(
      cases, "Farea", [](const Board& b) { return b.workFile("FAREA.DAT"); },
      [](HostileCase& c, const std::string&) { report(c); });
  addFileCases(
      cases, "UsersDat", [](const Board& b) { return b.workFile("USERS.DAT"); },
      [](HostileCase& c, const std::string& how) {
        report(c);
        if (how == "Missing" || how == "Empty" || how == "OneByte") {
          c.checkRows = [](const std::vector<std::string>& rows) { allCountsAre(rows, "0"); };
        }
      });
  addFileCases(
      cases, "UsersSup", [](const Board& b) { return b.workFile("USERS.SUP"); },
      [](HostileCase& c, const std::string& how) {
        if (how == "AllZero" || how == "AllFF") {
          report(c);
          // Neither 0 nor 0xFFFF is "queued".
          c.checkRows = [](const std::vector<std::string>& rows) { allCountsAre(rows, "0"); };
          return;
        }
        // A reporting run creates nothing, so it checks at its load that
        // what it will read is there.
        if (how == "Missing") return fatal(c, "Unable to open: USERS.SUP");
        fatal(c, "Disk read error: USERS.SUP");
      });
  addFileCases(
      cases, "UsersIdx", [](const Board& b) { return b.workFile("USERS.IDX"); },
      [](HostileCase& c, const std::string& how) {
        if (how == "AllZero" || how == "AllFF") return report(c);
        if (how == "Missing") return fatal(c, "Unable to open: USERS.IDX");
        fatal(c, "Disk read error: USERS.IDX");
      });
  addFileCases(
      cases, "AliasIdx", [](const Board& b) { return b.workFile("ALIAS.IDX"); },
      [](HostileCase& c, const std::string& how) {
        if (how == "AllZero" || how == "AllFF") return report(c);
        if (how == "Missing") return fatal(c, "Unable to open: ALIAS.IDX");
        fatal(c, "Disk read error: ALIAS.IDX");
      });

  // The indexes are loaded but not searched by the run: damage there must
  // not reach the report.
  cases.push_back(
      {"UnsortedIndex",
       [](const Board& b) {
         b.putWork("USERS.IDX", indexBytes({{50, 1}, {40, 2}, {30, 3}, {20, 4}, {10, 5}}));
       },
       Expect::kReport,
       "",
       kConferences,
       {}});
  cases.push_back(
      {"IndexRecordNumbersZeroMinusOneAndBeyondTheEnd",
       [](const Board& b) {
         b.putWork("USERS.IDX",
                   indexBytes({{10, 0}, {20, -1}, {30, kUsers + 1}, {40, 32767}, {50, -32768}}));
       },
       Expect::kReport,
       "",
       kConferences,
       {}});
  cases.push_back({"AliasesEnabledWithAliasIdxMissing",
                   [](const Board& b) {
                     patch(b.home() + "/SYSDAT1.DAT", 157, std::string("\x01\x00", 2));
                     fs::remove(b.workFile("ALIAS.IDX"));
                   },
                   Expect::kFatal,
                   "Unable to open: ALIAS.IDX",
                   0,
                   {}});
  cases.push_back(
      {"HomePathOf255CharactersAndItsNul",
       [](const Board& b) { writeFile(nodeFile(b, "SYSDAT2.DAT"), std::string(255, 'H') + '\0'); },
       Expect::kFatal,
       "Unable to open: SYSDAT1.DAT",
       0,
       {}});
  cases.push_back(
      {"HomePathWithoutAnyNul",
       [](const Board& b) { writeFile(nodeFile(b, "SYSDAT2.DAT"), std::string(256, 'H')); },
       Expect::kFatal,
       "Unable to open: SYSDAT1.DAT",
       0,
       {}});
  // A home path that names a file, not a directory.
  cases.push_back({"HomePathNamesAFile",
                   [](const Board& b) {
                     writeFile(nodeFile(b, "SYSDAT2.DAT"),
                               "C:\\BBS\\SYSDAT1.DAT" + std::string(238, '\0'));
                   },
                   Expect::kFatal,
                   "Unable to open: SYSDAT1.DAT",
                   0,
                   {}});
  cases.push_back({"WorkDirectoryIsAFile",
                   [](const Board& b) {
                     fs::remove_all(b.home() + "/MWORK");
                     writeFile(b.home() + "/MWORK", "not a directory");
                   },
                   Expect::kFatal,
                   "Unable to open: MCONF.DAT",
                   0,
                   {}});
  HostileCase noNul{"ConferenceNameAndNetworkWithoutNul",
                    [](const Board& b) {
                      patch(b.workFile("MCONF.DAT"), 256 + 20, std::string(41, 'N'));
                      patch(b.workFile("MCONF.DAT"), 256 + 61, std::string(195, 'W'));
                    },
                    Expect::kReport,
                    "",
                    kConferences,
                    {}};
  noNul.checkRows = [](const std::vector<std::string>& rows) {
    // Both texts are read up to their NUL or the record's end, never
    // beyond: the name runs on into the network, as a name of more than 41
    // characters does on the board, and the network stops at byte 255.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].substr(12), std::string(41, 'N') + std::string(195, 'W') + " " +
                                      std::string(195, 'W') + " 0    \r")
        << rows[1];
  };
  cases.push_back(noNul);
  cases.push_back({"UserSupShorterThanUsersDatByOneRecord",
                   [](const Board& b) { resize(b.workFile("USERS.SUP"), (kUsers - 1) * kSupSize); },
                   Expect::kFatal,
                   "Disk read error: USERS.SUP",
                   0,
                   {}});
  cases.push_back({"UserSupLongerThanUsersDat",
                   [](const Board& b) {
                     patch(b.workFile("USERS.SUP"), kUsers * kSupSize,
                           std::string(kSupSize * 3, '\x01'));
                   },
                   Expect::kReport,
                   "",
                   kConferences,
                   {}});
  return cases;
}

// The sample board is made once; each case works on a copy of it.
class HostileDataSet : public testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir;
    const RunResult made = runProgram(
        {ZARN_MAKEBOARD_EXE, "--quiet", "--users", std::to_string(kUsers), "--conferences",
         std::to_string(kConferences), "--file-areas", std::to_string(kFileAreas), "--aliases",
         "--queued", "40", "--seed", "7", pristine_->path()},
        "");
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }
  static TempDir* pristine_;
};
TempDir* HostileDataSet::pristine_ = nullptr;

const char kConfig[] = "Hostile\nQUEUE.LST\n@CLS@\n@PAUSE@\n\n\n\n\n\n\n\n\n";

// Every damaged board gives the expected result or a clear message, and the
// run ends by itself.
TEST_P(HostileDataSet, EndsClearly) {
  const HostileCase& c = GetParam();
  TempDir work;
  fs::copy(pristine_->path(), work.path(), fs::copy_options::recursive);
  const Board board(work.path());
  writeFile(nodeFile(board, "ZARN.CFG"), kConfig);
  c.damage(board);
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(board.home() + "/NODE1")) {
    before.push_back(entry.path().filename());
  }
  // Every file of the board (damaged or not), with its bytes, mode, owner
  // and times: a run, whatever it meets, changes none of them.
  const auto boardBefore = fileStatesOf(board.home());

  const RunResult run = runProgram({ZARN_EXE, "ZARN.CFG"}, board.home() + "/NODE1");
  auto boardAfter = fileStatesOf(board.home());
  boardAfter.erase("NODE1/QUEUE.LST");
  EXPECT_EQ(boardAfter, boardBefore);

  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(board.home() + "/NODE1")) {
    after.push_back(entry.path().filename());
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (c.expect == Expect::kFatal) {
    EXPECT_EQ(run.exitCode, 1);
    // The message on standard output with its line end, and on standard
    // error too, which is another file here.
    EXPECT_EQ(run.out, c.message + "\n");
    EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
    // A failed run leaves no report, whole or half, and no temporary file.
    EXPECT_EQ(after, before);
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  before.push_back("QUEUE.LST");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
  const std::string report = readFile(nodeFile(board, "QUEUE.LST"));
  const std::size_t rule = report.find(std::string(80, '-') + "\r\n");
  ASSERT_NE(rule, std::string::npos) << report;
  std::vector<std::string> rows;
  std::size_t at = rule + 82;
  for (std::size_t end; (end = report.find('\n', at)) != std::string::npos && end > at + 1;
       at = end + 1) {
    rows.push_back(report.substr(at, end - at));
  }
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows)) << report;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].substr(0, 12), "  " + std::to_string(i + 1) + std::string(9, ' ')) << rows[i];
  }
  EXPECT_EQ(report.substr(report.size() - 11), "\r\n\r\n@PAUSE@") << report;
  if (c.checkRows) c.checkRows(rows);
}

std::string caseName(const testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Damaged, HostileDataSet, testing::ValuesIn(hostileCases()), caseName);

}  // namespace
}  // namespace zarn::test
