// zarn --json FILE: the texts as JSON strings, the time stamp, and whole
// runs whose JSON is read back by an independent parser (python3's json and
// its cp437 codec) and checked against the report's rows, on a board whose
// conference names hold quotes, backslashes, control bytes and every other
// byte value; then the ways the JSON file can fail without harming the
// report or the board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "jsoncounts.h"
#include "run_zarn.h"
#include "testutil.h"

namespace zarn::test {
namespace {

TEST(JsonText, DecodesCodePage437TrimsTheEndAndEscapes) {
  struct {
    const char* behaviour;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain text", "Main Board", "\"Main Board\""},
      {"empty", "", "\"\""},
      {"quotes and backslashes", "Say \"hi\" \\o/", "\"Say \\\"hi\\\" \\\\o/\""},
      {"control characters, short forms where JSON has them",
       std::string("\b\f\n\r\t\x01\x1b[2J\x1f\x7f|", 13),
       "\"\\b\\f\\n\\r\\t\\u0001\\u001b[2J\\u001f\\u007f|\""},
      {"code page 437 letters, boxes and the last byte", "Caf\x82 \xc9\xcd\xbb \xe1\xff!",
       "\"Caf\u00e9 \u2554\u2550\u2557 \u00df\u00a0!\""},
      {"trailing spaces and NULs go, leading and inner ones stay",
       std::string("  a \0b \0 \0\0", 11), "\"  a \\u0000b\""},
      {"only spaces", "     ", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(jsonText(c.bytes), c.json);
  }
}

TEST(JsonTime, IsLocalTimeWithItsOffset) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  struct {
    const char* zone;
    std::time_t when;
    const char* stamp;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"XYZ-1:30", 0, "1970-01-01T01:30:00+01:30"},
      {"XYZ5", 1798000000, "2026-12-22T23:26:40-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(jsonTime(c.when), c.stamp);
  }
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Reads the JSON with python3 and checks it against the report: the rows'
// number, name and network columns (decoded from code page 437, trailing
// spaces removed) and count column, the title and the users. Prints "ok N"
// or what differs.
const char kChecker[] = R"(
import json, sys
data = json.load(open(sys.argv[1], encoding='utf-8'))
lines = open(sys.argv[2], 'rb').read().split(b'\r\n')
rows = lines[lines.index(b'-' * 80) + 1:]
rows = rows[:rows.index(b'')]
def text(b):
    return b.decode('cp437').rstrip(' \0')
problems = []
if set(data) != {'title', 'time', 'users', 'conferences'}:
    problems.append('keys %r' % sorted(data))
if data['title'] != sys.argv[3]:
    problems.append('title %r' % data['title'])
if data['users'] != int(sys.argv[4]):
    problems.append('users %r' % data['users'])
if len(rows) != len(data['conferences']):
    problems.append('%d rows, %d conferences' % (len(rows), len(data['conferences'])))
for row, c in zip(rows, data['conferences']):
    want = {'number': int(row[2:8]), 'name': text(row[12:52]),
            'network': text(row[53:72]), 'queued': int(row[73:78])}
    if c != want:
        problems.append('%r != %r' % (c, want))
print('\n'.join(problems) if problems else 'ok %d' % len(rows))
)";

// Every byte value but NUL, 40 to a name, and names a caller's tool must
// not choke on.
BoardLayout trickyBoard() {
  BoardLayout layout;
  for (int first = 1; first < 256; first += 40) {
    std::string name;
    for (int b = first; b < first + 40 && b < 256; ++b) name.push_back(static_cast<char>(b));
    layout.names.push_back(name);
    layout.networks.push_back("Net \"" + std::to_string(first) + "\"\\");
  }
  layout.names.push_back("Say \"hi\" \\o/ \x1b[2J\x07");
  layout.networks.push_back("Ctl\x01\x7f\x08   ");
  layout.names.push_back("");
  layout.networks.push_back("");
  layout.names.push_back(" lead and trail   ");
  layout.networks.push_back("\x82\xc9\xcd\xbb");
  layout.users = 17;
  return layout;
}

std::string checkWithPython(const std::string& jsonPath, const std::string& reportPath,
                            const std::string& title, int users) {
  TempDir scratch;
  writeFile(scratch.file("check.py"), kChecker);
  auto result = runProgram({"/usr/bin/env", "python3", scratch.file("check.py"), jsonPath,
                            reportPath, title, std::to_string(users)},
                           "");
  if (result.exitCode == 127) return "no python3";
  return result.out + result.err;
}

TEST(JsonCounts, ARunsJsonReadsBackAsTheReportsRows) {
  struct {
    const char* behaviour;
    BoardLayout layout;
    std::string config;
    std::string title;  // line 1 of the configuration
  } cases[] = {
      {"every byte value, quotes, backslashes and control bytes in names", trickyBoard(),
       "A \"quoted\" \\ title\x01   \nREPORT.LST\n", "A \"quoted\" \\ title\x01   "},
      {"no conferences at all", BoardLayout{{}, {}, 2, 4}, "Empty\nREPORT.LST\n", "Empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    const std::string node = Board(dir.path()).putLayout(c.layout);
    writeFile(node + "/ZARN.CFG", c.config);
    const std::time_t before = std::time(nullptr);
    auto result = runZarnHere({"zarn", "--json", dir.file("counts.json"), "ZARN.CFG"}, node);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // The report is the one a run without --json writes.
    EXPECT_TRUE(
        sameBytes(readFile(node + "/REPORT.LST"), expectedReport(dir.file("BBS"), true, [&] {
                    Codes codes;
                    codes.title = c.title;
                    return codes;
                  }())));
    // The JSON's title has no trailing spaces.
    const std::string title = c.title.substr(0, c.title.find_last_not_of(' ') + 1);
    const std::string checked =
        checkWithPython(dir.file("counts.json"), node + "/REPORT.LST", title, c.layout.users);
    if (checked == "no python3") GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(checked, "ok " + std::to_string(c.layout.names.size()) + "\n");
    // The time of the run, as local time with its offset.
    const std::string json = readFile(dir.file("counts.json"));
    const std::size_t at = json.find("\"time\": \"");
    ASSERT_NE(at, std::string::npos);
    const std::string stamp = json.substr(at + 9, 25);
    EXPECT_TRUE(stamp == jsonTime(before) || stamp == jsonTime(after)) << stamp;
  }
}

TEST(JsonCounts, IsReplacedOnlyByACompleteRunAndNeverOverTheReport) {
  struct {
    const char* behaviour;
    std::string jsonName;  // relative to the node directory
    int indexEntries;      // -1: a sound board; fewer than the users: a fatal load
    int exitCode;
    std::string message;  // on standard error, after "Queue List\n"
    bool reportReplaced;
  } cases[] = {
      {"a JSON file in a directory that does not exist", "NO/SUCH/counts.json", -1, 1,
       "Unable to open NO/SUCH/counts.json\nAborting program\n\nzarn: cannot create the counts' "
       "file NO/SUCH/counts.json: the directory @NODE@/NO/SUCH does not exist\nzarn: failed: "
       "Unable to open NO/SUCH/counts.json; the previous queue list in @NODE@/REPORT.LST was "
       "kept\n",
       false},
      {"the JSON named as the report itself", "REPORT.LST", -1, 1,
       "Unable to open REPORT.LST\nAborting program\n\nzarn: the counts' file REPORT.LST is the "
       "report @NODE@/REPORT.LST itself; name another file\nzarn: failed: Unable to open "
       "REPORT.LST; the previous queue list in @NODE@/REPORT.LST was kept\n",
       false},
      {"the report by another name", "./REPORT.LST", -1, 1,
       "Unable to open ./REPORT.LST\nAborting program\n\nzarn: the counts' file ./REPORT.LST is "
       "the report @NODE@/REPORT.LST itself; name another file\nzarn: failed: Unable to open "
       "./REPORT.LST; the previous queue list in @NODE@/REPORT.LST was kept\n",
       false},
      {"a data set that fails while loading", "counts.json", 2, 1, "", false},
      {"a sound run", "counts.json", -1, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    BoardLayout layout;
    layout.names = {"Main Board"};
    layout.users = 4;
    layout.indexEntries = c.indexEntries;
    const std::string node = Board(dir.path()).putLayout(layout);
    writeFile(node + "/ZARN.CFG", "Title\nREPORT.LST\n");
    writeFile(node + "/REPORT.LST", "previous report\r\n");
    writeFile(node + "/counts.json", "previous counts\n");
    const Tree before = treeOf(dir.path());
    auto result = runZarnHere({"zarn", "--json", c.jsonName, "ZARN.CFG"}, node);
    EXPECT_EQ(result.exitCode, c.exitCode);
    if (!c.message.empty()) {
      // "@NODE@" stands for the node directory's absolute path.
      std::string message = c.message;
      const std::string token = "@NODE@";
      for (std::size_t at; (at = message.find(token)) != std::string::npos;) {
        message.replace(at, token.size(), realPath(node));
      }
      EXPECT_EQ(result.err, "Queue List\n" + message);
      EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
    }
    const auto changed = changedPaths(before, treeOf(dir.path()));
    if (c.reportReplaced) {
      EXPECT_EQ(changed, (std::set<std::string>{"NODE/REPORT.LST", "NODE/counts.json"}));
      EXPECT_EQ(readFile(node + "/counts.json").rfind("{\n  \"title\": \"Title\",\n", 0), 0u);
    } else {
      // Nothing changed, no temporary file left: the previous report and
      // counts stand.
      EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
    }
  }
}

}  // namespace
}  // namespace zarn::test
