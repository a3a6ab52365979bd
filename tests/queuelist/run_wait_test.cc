// The run while a node holds what it needs: a line as each wait begins and
// one as it ends, and, when the wait or the attempts never end, the data
// set's message with a line that says what stayed held and for how long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "run_zarn.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// A node holds user 3's USERS.SUP record with a classic lock, as an emulator
// holds a node's record lock, for the first three tries of the run's scan.
// Plain output shows one line as the wait begins, naming the holder by its
// process id and command name, and one as it ends; the count before it is
// the record waited for.
TEST(QueueListWait, PlainOutputHasALineWhenAWaitBeginsAndWhenItEnds) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  const off_t recordSize = 3 * 10 + 2 * 2;
  const auto holder =
      holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 2 * recordSize, recordSize, LockKind::classic);
  ASSERT_TRUE(holder->held());
  auto result = runZarnHere({"zarn", "NONE.CFG"}, node, [&holder](int pause) {
    if (pause == 3) holder->end();
  });
  // The holder is a fork of this test: its command name is ours.
  std::string holderCommand = readFile("/proc/self/comm");
  holderCommand.pop_back();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.pauses, (std::vector<unsigned>{1000, 1000, 1000}));
  EXPECT_TRUE(
      sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, Codes{})));
  EXPECT_EQ(withoutSeconds(result.err),
            "Queue List\nUnable to open ZARN.CFG, will use defaults\n"
            "zarn: no configuration file " +
                realPath(node) + "/NONE.CFG (No such file or directory), so the defaults hold " +
                "and the report goes to " + realPath(node) +
                "/QUEUE.LST\n\n"
                "QUEUE.LST created, ZARN will write the list into it.\n\n"
                "Scanning User 3\n"
                "waiting for USERS.SUP record 3, locked by process " +
                std::to_string(holder->pid()) + " (" + holderCommand +
                ") (try 1 of 60, attempt 1 of 10)\n"
                "waited 3 s for USERS.SUP record 3\n"
                "Scanning User 5\n\n"
                "Writing queue list\n\n"
                "zarn: queue list written to " +
                realPath(node) + "/QUEUE.LST: 5 users, 3 conferences, T s\n");
  EXPECT_EQ(result.out, "");
}

// A node holds MCONF.DAT open in deny-write mode (its sentinel byte above
// 4 GiB), so the run's open for update is refused and retried: a line as
// the wait begins, one as it ends; held for the whole minute, the open's
// message and what held it.
// A run only reads, so no node's sharing mode refuses its opens (the tests
// of the read-only board show that); a refusal the kernel's open gives as a
// sharing conflict is still waited for by the rule and explained. The
// refusal is made at the open itself, two tries or every try.
int mconfRefusals = 0;
int refusingOpen(const char* path, int flags, mode_t mode) {
  const std::string name(path);
  if (mconfRefusals != 0 && name.size() >= 9 && name.substr(name.size() - 9) == "MCONF.DAT") {
    if (mconfRefusals > 0) --mconfRefusals;
    errno = kSharingViolation;
    return -1;
  }
  return defaultSystemCalls().open(path, flags, mode);
}

TEST(QueueListWait, OpenRefusedByASharingModeIsWaitedForAndExplained) {
  for (bool forGood : {false, true}) {
    SCOPED_TRACE(forGood ? "held for good" : "held for two tries");
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    const std::string conferences = dir.file("BBS/MWORK/MCONF.DAT");
    ScopedSystemCalls restore;
    mconfRefusals = forGood ? -1 : 2;
    systemCalls().open = refusingOpen;
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    const std::string begins =
        "\nwaiting for MCONF.DAT, held open by another process in a conflicting sharing mode "
        "(try 1 of 60)\n";
    EXPECT_NE(result.err.find(begins), std::string::npos) << result.err;
    if (!forGood) {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.pauses.size(), 2u);
      EXPECT_NE(result.err.find(begins + "waited 2 s for MCONF.DAT\n"), std::string::npos)
          << result.err;
      continue;
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.pauses.size(), 60u);
    EXPECT_EQ(result.out, "Unable to open: MCONF.DAT\n");
    const std::string tail = "Unable to open: MCONF.DAT\nzarn: " + realPath(conferences) +
                             " stayed held open by another process in a conflicting sharing mode "
                             "(60 tries a second apart)\n"
                             "zarn: failed: Unable to open: MCONF.DAT; no queue list was written\n";
    ASSERT_GE(result.err.size(), tail.size());
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  }
}

// The same lock held for the whole bound: 10 attempts of 60 tries, each
// try followed by a pause, and a pause before every attempt after the first.
// The data set's message stays as it is; the line after it says what stayed
// locked, by whom and for how long, and so does the summary.
TEST(QueueListWait, LockHeldForTheWholeBoundEndsWithHowLongTheRecordStayedLocked) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/QUEUE.LST", "the previous list\r\n");
  const off_t recordSize = 3 * 10 + 2 * 2;
  const auto holder =
      holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 2 * recordSize, recordSize, LockKind::classic);
  ASSERT_TRUE(holder->held());
  auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.pauses, std::vector<unsigned>(10 * 60 + 9, 1000));
  EXPECT_EQ(result.out, "Disk read error: USERS.SUP\n");
  // The holder is a fork of this test: its command name is ours.
  std::string command = readFile("/proc/self/comm");
  command.pop_back();
  const std::string holderName = "process " + std::to_string(holder->pid()) + " (" + command + ")";
  const std::string tail =
      "\nDisk read error: USERS.SUP\n"
      "zarn: USERS.SUP record 3 stayed locked by " +
      holderName +
      " for 609 s (10 attempts of 60 tries a second apart)\n"
      "zarn: failed: Disk read error: USERS.SUP (record 3 stayed locked by " +
      holderName + " for 609 s); the previous queue list in " + realPath(node) +
      "/QUEUE.LST was kept\n";
  ASSERT_GE(result.err.size(), tail.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  // One line as the wait began, none for each of its 609 pauses.
  EXPECT_NE(result.err.find("\nwaiting for USERS.SUP record 3, locked by process "),
            std::string::npos);
  EXPECT_EQ(result.err.find("try 2 of 60"), std::string::npos);
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
}

// A USERS.SUP that gives out before the users do ends at once, without
// attempts, with its message, and the line after it says why: the records
// lie beyond the end of the file, or the file is missing (a reporting run
// does not create it, and its load ends there).
TEST(QueueListWait, AUsersSupThatCannotBeReadSaysWhyAtOnce) {
  const struct {
    const char* what;
    void (*damage)(const std::string& path);
    const char* message;
    const char* why;  // after the file's host path
  } cases[] = {
      {"cut short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); },
       "Disk read error: USERS.SUP",
       ": records 1 to 5 reach beyond the end of the file, which holds 0 records of 34 bytes"},
      {"missing", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       "Unable to open: USERS.SUP", ", the conference records of the 5 users of USERS.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string node = Board(dir.path()).putLayout(smallBoard());
    c.damage(dir.file("BBS/MWORK/USERS.SUP"));
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.pauses, std::vector<unsigned>{});
    EXPECT_EQ(result.out, c.message + std::string("\n"));
    const std::string host = realPath(dir.path()) + "/BBS/MWORK/USERS.SUP";
    const std::string tail =
        std::string("\n") + c.message +
        "\nzarn: " + (std::string(c.what) == "missing" ? "no USERS.SUP at " : "") + host + c.why +
        "\nzarn: failed: " + c.message + "; no queue list was written\n";
    ASSERT_GE(result.err.size(), tail.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
    // Nothing was created in its place.
    const bool there = ::access(dir.file("BBS/MWORK/USERS.SUP").c_str(), F_OK) == 0;
    EXPECT_EQ(there, std::string(c.what) != "missing");
  }
}

}  // namespace
}  // namespace zarn::test
