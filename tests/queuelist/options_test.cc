// Golden tests of the zarn command line: for each case the arguments, the
// exit code, standard output and standard error byte for byte, and every
// file of the board and the node directory that the run created, changed or
// removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "options.h"
#include "run_zarn.h"
#include "testutil.h"

namespace zarn::test {
namespace {

const char kHelp[] =
    "Usage: zarn [OPTION]... [--] [CONFIG-FILE]\n"
    "\n"
    "Counts for every conference of the board how many users have it queued\n"
    "and writes the Queue List report (QUEUE.LST, or the name that line 2 of\n"
    "CONFIG-FILE gives). Run it in the directory that holds the board's\n"
    "SYSDAT2.DAT. Without CONFIG-FILE it shows how it is called, waits a\n"
    "second and uses the defaults.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "      --json FILE  also write the counts as JSON to FILE ('-': standard output)\n"
    "  -q, --quiet      no screen and no lines unless the run fails or warns\n"
    "      --user USER  as root, run as USER (default: the node directory's owner)\n"
    "  --               ends the options; a CONFIG-FILE after it may begin with '-'\n"
    "\n"
    "A record that a node holds locked is tried 60 times a second apart, for\n"
    "each of at most 10 attempts of one record operation, and a file that a\n"
    "node holds deny-read or deny-all 60 times a second apart; the wait names\n"
    "what it waits for and who holds it. ZARN_DOSEMU_LOCKS names the lock\n"
    "directory of the board's dosemu2 nodes (unset: /tmp/dosemu2_UID and a\n"
    "setuid install's /tmp/dosemu2_UID_SUID of each file's owner UID; empty:\n"
    "none).\n"
    "\n"
    "From cron, quiet and dated in the system log (journalctl -t zarn):\n"
    "  cd NODE-DIRECTORY && zarn -q CONFIG-FILE 2>&1 | logger -t zarn\n"
    "\n"
    "A large board is read by up to 8 threads at once; ZARN_SCAN_THREADS=N in\n"
    "the environment sets the number (1: one thread, as on a small board).\n"
    "Where dosemu2 nodes have USERS.SUP or MCONF.DAT open (their locks keep\n"
    "others' plain reads and writes out), each record is locked on its own\n"
    "instead of about 1 MiB at a time; ZARN_LOCKS=record or ZARN_LOCKS=window\n"
    "sets the rule whatever the nodes have open.\n"
    "\n"
    "Run as root, zarn reads the board with the rights of its user (--user, or\n"
    "the owner of the current directory), never with root's; the report then\n"
    "belongs to that user.\n"
    "\n"
    "Exit status: 0 after a run; 1 when the report cannot be written or the\n"
    "board's data set cannot be read; 2 for a usage error, when nothing is\n"
    "read or written.\n";

// The plain transcript of a successful run on the test board, `beforeEnd`
// (such as the notes of ignored arguments) before its summary line, whose
// seconds show as "T" (withoutSeconds). "@NODE@" stands for the node
// directory's absolute path.
std::string transcript(const std::string& settingsPart, const std::string& reportName,
                       const std::string& beforeEnd = "", const std::string& counts = "") {
  return "Queue List\n" + settingsPart + "\n" + reportName +
         " created, ZARN will write the list into it.\n\n"
         "Scanning User 5\n\n"
         "Writing queue list\n\n" +
         beforeEnd + "zarn: queue list written to @NODE@/" + reportName + counts +
         ": 5 users, 2 conferences, T s\n";
}

// "@NODE@" and "@ROOT@" in an expected text stand for the node directory's
// and the test root's absolute paths.
std::string withPaths(std::string text, const std::string& root) {
  for (const auto& [token, path] : {std::pair<std::string, std::string>{"@NODE@", root + "/NODE"},
                                    std::pair<std::string, std::string>{"@ROOT@", root}}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
      text.replace(at, token.size(), path);
    }
  }
  return text;
}

// The transcript of a run with ZARN.CFG up to the data set's fatal message,
// which follows on standard error as well, its explanation and the summary
// line with what became of the list.
std::string failedRun(const std::string& message, const std::string& explanation,
                      const std::string& outcome = "no queue list was written") {
  return "Queue List\n\nOUT.LST created, ZARN will write the list into it.\n\n" + message +
         "\nzarn: " + explanation + "\nzarn: failed: " + message + "; " + outcome + "\n";
}

void remove(const std::string& path) { ::unlink(path.c_str()); }

const char kUsageText[] =
    "ZARN <config file>\n\n"
    "Where <config file> is the configuration file you want to run ZARN with.\n\n"
    "It is not neccessary to use a config file.  If no config file is used,\n"
    "the program will create the lise as QUEUE.LST\n\n";

struct GoldenCase {
  std::vector<std::string> args;  // after the program's name
  int exitCode;
  std::string out, err;
  std::set<std::string> changed;  // relative to the test's root
  // Changes the board before the run (given the test's root).
  std::function<void(const std::string& root)> setup = nullptr;
};

std::string describe(const std::vector<std::string>& args) {
  std::string text = "zarn";
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

TEST(ZarnCommandLine, GoldenCases) {
  const std::string unknownHelp = "; try 'zarn --help'\n";
  const GoldenCase cases[] = {
      {{"--help"}, 0, kHelp, "", {}},
      {{"-h"}, 0, kHelp, "", {}},
      {{"--version"}, 0, "zarn " ZARN_VERSION "\n", "", {}},
      // A configuration operand before or after does not matter: the option
      // is answered and nothing is read.
      {{"ZARN.CFG", "--help"}, 0, kHelp, "", {}},
      {{"--version", "-x"}, 0, "zarn " ZARN_VERSION "\n", "", {}},
      // Mistyped options: one line on standard error, exit 2, nothing touched.
      {{"-V"}, 2, "", "zarn: unknown option '-V'" + unknownHelp, {}},
      {{"-x"}, 2, "", "zarn: unknown option '-x'" + unknownHelp, {}},
      {{"--frobnicate"}, 2, "", "zarn: unknown option '--frobnicate'" + unknownHelp, {}},
      {{"--frob=1"}, 2, "", "zarn: unknown option '--frob'" + unknownHelp, {}},
      {{"-"}, 2, "", "zarn: unknown option '-'" + unknownHelp, {}},
      {{"-hx"}, 2, "", "zarn: unknown option '-hx'" + unknownHelp, {}},
      {{"--help=yes"}, 2, "", "zarn: option '--help' takes no value" + unknownHelp, {}},
      {{"-x", "--help"}, 2, "", "zarn: unknown option '-x'" + unknownHelp, {}},
      {{"ZARN.CFG", "--bad\x1b[2J"}, 2, "", "zarn: unknown option '--bad?[2J'" + unknownHelp, {}},
      // Operands after the first are ignored, and named once the run ends.
      {{"ZARN.CFG", "OTHER.CFG", "3"},
       0,
       "",
       transcript("", "OUT.LST",
                  "zarn: ignored the argument 'OTHER.CFG': only the first names the "
                  "configuration file\n"
                  "zarn: ignored the argument '3': only the first names the configuration file\n"),
       {"NODE/OUT.LST"}},
      {{"--", "ZARN.CFG", "-b"},
       0,
       "",
       transcript("", "OUT.LST",
                  "zarn: ignored the argument '-b': only the first names the configuration "
                  "file\n"),
       {"NODE/OUT.LST"}},
      // "--" ends the options: alone it is a run without a configuration.
      {{"--"},
       0,
       "",
       "Queue List\n" + std::string(kUsageText) + transcript("", "QUEUE.LST").substr(11),
       {"NODE/QUEUE.LST"}},
      // After it a name may begin with a dash, or be an option's name.
      {{"--", "-odd.cfg"}, 0, "", transcript("", "ODD.LST"), {"NODE/ODD.LST"}},
      {{"--", "--help"},
       0,
       "",
       transcript("Unable to open ZARN.CFG, will use defaults\n"
                  "zarn: no configuration file @NODE@/--help (No such file or directory), so the "
                  "defaults hold and the report goes to @NODE@/QUEUE.LST\n",
                  "QUEUE.LST"),
       {"NODE/QUEUE.LST"}},
      {{"ZARN.CFG"}, 0, "", transcript("", "OUT.LST"), {"NODE/OUT.LST"}},
      // --json FILE (or --json=FILE) adds the counts and nothing to the
      // screen; without its FILE it is a usage error.
      {{"--json", "C.JSON", "ZARN.CFG"},
       0,
       "",
       transcript("", "OUT.LST", "", " and the counts to @NODE@/C.JSON"),
       {"NODE/OUT.LST", "NODE/C.JSON"}},
      {{"--json=C.JSON", "ZARN.CFG"},
       0,
       "",
       transcript("", "OUT.LST", "", " and the counts to @NODE@/C.JSON"),
       {"NODE/OUT.LST", "NODE/C.JSON"}},
      {{"ZARN.CFG", "--json"}, 2, "", "zarn: option '--json' needs a FILE" + unknownHelp, {}},
      {{"--json=", "ZARN.CFG"}, 2, "", "zarn: option '--json' needs a FILE" + unknownHelp, {}},
      {{"--json", "", "ZARN.CFG"}, 2, "", "zarn: option '--json' needs a FILE" + unknownHelp, {}},
      {{"--json", "A.JSON", "--json=B.JSON"},
       2,
       "",
       "zarn: option '--json' given twice" + unknownHelp,
       {}},
      // A reporting run creates nothing in the board: a missing list counts
      // 0 records, a missing index fails without being left behind empty.
      {{"ZARN.CFG"},
       0,
       "",
       transcript("", "OUT.LST"),
       {"NODE/OUT.LST"},
       [](const std::string& root) { remove(root + "/BBS/MWORK/FAREA.DAT"); }},
      {{"ZARN.CFG"},
       1,
       "Unable to open: USERS.IDX\n",
       failedRun("Unable to open: USERS.IDX",
                 "no USERS.IDX at @ROOT@/BBS/MWORK/USERS.IDX, the index of the 5 users of "
                 "USERS.DAT",
                 "the previous queue list in @NODE@/OUT.LST was kept"),
       {},
       [](const std::string& root) {
         remove(root + "/BBS/MWORK/USERS.IDX");
         writeFile(root + "/NODE/OUT.LST", "previous\r\n");
       }},
      // Failures say where the run looked and what to do.
      {{"ZARN.CFG"},
       1,
       "Unable to open: SYSDAT2.DAT\n",
       failedRun("Unable to open: SYSDAT2.DAT",
                 "no SYSDAT2.DAT in @NODE@: run zarn in the board's node directory"),
       {},
       [](const std::string& root) { remove(root + "/NODE/SYSDAT2.DAT"); }},
      {{"ZARN.CFG"},
       1,
       "Unable to open: SYSDAT1.DAT\n",
       failedRun("Unable to open: SYSDAT1.DAT",
                 "no SYSDAT1.DAT at @ROOT@/BBS/SYSDAT1.DAT (the home path C:\\BBS from "
                 "SYSDAT2.DAT); drive C: is @ROOT@, inferred as the nearest directory above "
                 "@NODE@ that holds the path; ZARN_DRIVE_C sets it"),
       {},
       [](const std::string& root) {
         remove(root + "/BBS/SYSDAT1.DAT");
         std::string sysDat2(256, '\0');
         std::memcpy(sysDat2.data(), "C:\\BBS", 6);
         writeFile(root + "/NODE/SYSDAT2.DAT", sysDat2);
       }},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(describe(c.args));
    TempDir dir;
    BoardLayout layout;
    layout.names = {"Main Board", "Pascal Forum"};
    layout.users = 5;
    const std::string node = Board(dir.path()).putLayout(layout);
    writeFile(node + "/ZARN.CFG", "Title\nOUT.LST\n");
    writeFile(node + "/-odd.cfg", "Odd\nODD.LST\n");
    if (c.setup) c.setup(dir.path());
    const Tree before = treeOf(dir.path());
    std::vector<std::string> args = {"zarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = runZarnHere(args, node);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(withoutSeconds(result.err), withPaths(c.err, realPath(dir.path())));
    EXPECT_EQ(changedPaths(before, treeOf(dir.path())), c.changed);
    // Only the run without a configuration pauses (after its usage text).
    EXPECT_EQ(result.pauses.size(), c.args == std::vector<std::string>{"--"} ? 1u : 0u);
  }
}

// A report or JSON target that is one of the board's files (or the
// configuration) is refused once the data set is loaded, before anything is
// counted; a JSON target that cannot be had, at once. Nothing changes, the
// run ends with exit code 1 after its abort pause, and standard error says
// which file and why.
TEST(ZarnCommandLine, ATargetThatCannotTakeTheListEndsTheRunAndChangesNothing) {
  const std::string abort = "Aborting program\n\n";
  // The summary: nothing was written, whatever stands at the name.
  auto failed = [](const std::string& message) {
    return "zarn: failed: " + message + "; no queue list was written\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string lineTwo;  // of ZARN.CFG
    std::string err;
  } cases[] = {
      {{"ZARN.CFG"},
       "C:\\BBS\\MWORK\\USERS.DAT",
       "Queue List\n\nC:\\BBS\\MWORK\\USERS.DAT created, ZARN will write the list into "
       "it.\n\nUnable to write C:\\BBS\\MWORK\\USERS.DAT\n" +
           abort +
           "zarn: the report @ROOT@/BBS/MWORK/USERS.DAT is the board's USERS.DAT; name another "
           "file\n" +
           failed("Unable to write C:\\BBS\\MWORK\\USERS.DAT")},
      {{"ZARN.CFG"},
       "sysdat2.dat",  // found ignoring case, as every board name is
       "Queue List\n\nsysdat2.dat created, ZARN will write the list into it.\n\nUnable to "
       "write sysdat2.dat\n" +
           abort +
           "zarn: the report @NODE@/SYSDAT2.DAT is the board's SYSDAT2.DAT; name another file\n" +
           failed("Unable to write sysdat2.dat")},
      {{"--json", "../BBS/MWORK/MCONF.DAT", "ZARN.CFG"},
       "OUT.LST",
       "Queue List\n\nOUT.LST created, ZARN will write the list into it.\n\nUnable to write "
       "../BBS/MWORK/MCONF.DAT\n" +
           abort +
           "zarn: the counts' file @NODE@/../BBS/MWORK/MCONF.DAT is the board's MCONF.DAT; name "
           "another file\n" +
           failed("Unable to write ../BBS/MWORK/MCONF.DAT")},
      {{"--json", "ZARN.CFG", "ZARN.CFG"},
       "OUT.LST",
       "Queue List\n\nOUT.LST created, ZARN will write the list into it.\n\nUnable to write "
       "ZARN.CFG\n" +
           abort +
           "zarn: the counts' file @NODE@/ZARN.CFG is the board's configuration file; name "
           "another file\n" +
           failed("Unable to write ZARN.CFG")},
      // Refused at once, before the data set: the counts over the report, or
      // in a directory that is not there.
      {{"--json", "OUT.LST", "ZARN.CFG"},
       "OUT.LST",
       "Queue List\nUnable to open OUT.LST\n" + abort +
           "zarn: the counts' file OUT.LST is the report @NODE@/OUT.LST itself; name another "
           "file\n" +
           failed("Unable to open OUT.LST")},
      {{"--json", "NO/C.JSON", "ZARN.CFG"},
       "OUT.LST",
       "Queue List\nUnable to open NO/C.JSON\n" + abort +
           "zarn: cannot create the counts' file NO/C.JSON: the directory @NODE@/NO does not "
           "exist\n" +
           failed("Unable to open NO/C.JSON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args) + " with line 2 " + c.lineTwo);
    TempDir dir;
    BoardLayout layout;
    layout.names = {"Main Board"};
    layout.users = 3;
    const std::string node = Board(dir.path()).putLayout(layout);
    writeFile(node + "/ZARN.CFG", "Title\n" + c.lineTwo + "\n");
    const Tree before = treeOf(dir.path());
    std::vector<std::string> args = {"zarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = runZarnHere(args, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(withoutSeconds(result.err), withPaths(c.err, realPath(dir.path())));
    EXPECT_EQ(changedPaths(before, treeOf(dir.path())), std::set<std::string>{});
    EXPECT_EQ(result.pauses, (std::vector<unsigned>{3000}));
  }
}

// The parser alone, for what the golden cases cannot show: which operand
// becomes the configuration name.
TEST(ZarnCommandLine, TheOneOperandNamesTheConfiguration) {
  struct {
    std::vector<const char*> argv;
    const char* configName;  // nullptr: none
  } cases[] = {
      {{"zarn"}, nullptr},
      {{"zarn", "--"}, nullptr},
      {{"zarn", "ZARN.CFG"}, "ZARN.CFG"},
      {{"zarn", "--", "-odd.cfg"}, "-odd.cfg"},
      {{"zarn", "--", "--"}, "--"},
      {{"zarn", ""}, ""},
      {{"zarn", "C:\\BBS\\ZARN.CFG"}, "C:\\BBS\\ZARN.CFG"},
      {{"zarn", "A.CFG", "B.CFG"}, "A.CFG"},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed =
        parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_EQ(parsed.action, CommandAction::run) << parsed.error;
    if (c.configName == nullptr) {
      EXPECT_FALSE(parsed.options.configName.has_value());
    } else {
      ASSERT_TRUE(parsed.options.configName.has_value());
      EXPECT_EQ(*parsed.options.configName, c.configName);
    }
  }
}

}  // namespace
}  // namespace zarn::test
