// The wait's status line: the holder of a classic lock named by its process
// id and command name, in plain output whole and on the terminal shortened
// step by step so that it always fits 79 columns.
#include "waitstatus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testutil.h"

namespace zarn::test {
namespace {

// Gives the place of a run of records numbered from 1, as one lock would cover it. Record 5000
// starts at 4999 * 34 = 169966, and 877 records from 123 on are shown as 123-999, since the last
// one is first + records - 1.
WaitContext recordsContext(std::int64_t first, std::int64_t records) {
  WaitContext context;
  std::strcpy(context.name, "USERS.SUP");
  context.firstRecord = first;
  context.records = records;
  context.recordSize = 34;
  context.firstOffset = (first - 1) * 34;
  context.attempt = 1;
  context.attempts = 10;
  return context;
}

// The event keeps only the pointer, so the context must outlive it. With a context the status
// names the context's file, USERS.SUP; with null it falls back to the last part of the path,
// MCONF.DAT, and has no attempt to show. A pid of 0 stands for a holder that was not found.
WaitEvent lockEvent(const WaitContext* context, int pid, int tryNumber) {
  WaitEvent event;
  event.kind = WaitKind::lock;
  event.path = "/srv/bbs/MWORK/MCONF.DAT";
  event.error = EAGAIN;
  event.conflictPid = pid;
  event.tryNumber = tryNumber;
  event.tries = 60;
  event.context = context;
  return event;
}

// No context is set here, so the expected texts take USERS.DAT from the path and count tries
// without attempts. With pid 0, `ofd` decides the plain wording: true tells of an open file
// description lock whose holder cannot be seen.
WaitEvent openEvent(SharingHold hold, int pid, bool ofd, int tryNumber) {
  WaitEvent event;
  event.kind = WaitKind::open;
  event.path = "/srv/bbs/MWORK/USERS.DAT";
  event.error = kSharingViolation;
  event.sharingHold = hold;
  event.conflictPid = pid;
  event.conflictOfd = ofd;
  event.tryNumber = tryNumber;
  event.tries = 60;
  return event;
}

// Differs from lockEvent in the flag alone, which changes the text only while the pid is 0; once a
// holder is found, both kinds of lock read the same.
WaitEvent ofdLockEvent(const WaitContext* context, int pid, int tryNumber) {
  WaitEvent event = lockEvent(context, pid, tryNumber);
  event.conflictOfd = true;
  return event;
}

TEST(WaitStatusText, NamesTheHolderAndFitsTheTerminalsLineStepByStep) {
  const WaitContext one = recordsContext(5000, 1);
  const WaitContext small = recordsContext(5, 1);
  const WaitContext range = recordsContext(123, 877);
  // Two digits in the attempt make this the widest case. With the pid 4194303 and try 60 of 60, a
  // command name of 15 characters would take the line to 88 columns; cut to six it is exactly 79.
  WaitContext last = range;
  last.attempt = 10;
  const struct {
    const char* behaviour;
    WaitEvent event;
    // Handed in instead of being looked up from the pid, so the pids in the table need not belong
    // to running processes.
    std::string holder;
    // The compact text gives up only what it must. For record 5 the long form would be 84 columns,
    // and "try 1/60, attempt 1/10" brings it to 77. For record 5000 held by dosemu.bin even the
    // short tries leave 87, so "waiting for " goes too, leaving 75.
    std::string compact, plain;
  } cases[] = {
      {"a lock whose holder was not found", lockEvent(&one, 0, 12), "",
       "waiting for USERS.SUP record 5000: locked (try 12 of 60, attempt 1 of 10)",
       "waiting for USERS.SUP record 5000, locked by another process (try 12 of 60, attempt 1 of "
       "10)"},
      {"the long form where it fits", lockEvent(nullptr, 7, 1), "x",
       "waiting for MCONF.DAT: locked by 7 (x) (try 1 of 60)",
       "waiting for MCONF.DAT, locked by process 7 (x) (try 1 of 60)"},
      {"the tries shortened", lockEvent(&small, 42, 1), "dosemu",
       "waiting for USERS.SUP record 5: locked by 42 (dosemu), try 1/60, attempt 1/10",
       "waiting for USERS.SUP record 5, locked by process 42 (dosemu) (try 1 of 60, attempt 1 of "
       "10)"},
      {"without 'waiting for'", lockEvent(&one, 4711, 12), "dosemu.bin",
       "USERS.SUP record 5000: locked by 4711 (dosemu.bin), try 12/60, attempt 1/10",
       "waiting for USERS.SUP record 5000, locked by process 4711 (dosemu.bin) (try 12 of 60, "
       "attempt 1 of 10)"},
      {"the command name cut", lockEvent(&last, 4194303, 60), "abcdefghijklmno",
       "USERS.SUP records 123-999: locked by 4194303 (abcdef), try 60/60, attempt 10/10",
       "waiting for USERS.SUP records 123-999, locked by process 4194303 (abcdefghijklmno) (try "
       "60 of 60, attempt 10 of 10)"},
      {"an open file description lock whose holder cannot be seen", ofdLockEvent(&one, 0, 12), "",
       "USERS.SUP record 5000: locked (holder unseen), try 12/60, attempt 1/10",
       "waiting for USERS.SUP record 5000, locked: an open file description lock (the holder "
       "cannot be seen) (try 12 of 60, attempt 1 of 10)"},
      {"an open file description lock's holder found", ofdLockEvent(&one, 4711, 12), "dosemu2.bin",
       "USERS.SUP record 5000: locked by 4711 (dosemu2.bin), try 12/60, attempt 1/10",
       "waiting for USERS.SUP record 5000, locked by process 4711 (dosemu2.bin) (try 12 of 60, "
       "attempt 1 of 10)"},
      {"a DOSBox-X node's deny-read or deny-all",
       openEvent(SharingHold::denyReadOrAll, 4711, false, 3), "dosbox-x",
       "waiting for USERS.DAT: open deny-read/all by 4711 (dosbox-x) (try 3 of 60)",
       "waiting for USERS.DAT, open deny-read or deny-all by process 4711 (dosbox-x) (try 3 of "
       "60)"},
      {"a dosemu2 node's deny-all", openEvent(SharingHold::denyAll, 4242, false, 1), "dosemu2.bin",
       "waiting for USERS.DAT: open deny-all by 4242 (dosemu2.bin) (try 1 of 60)",
       "waiting for USERS.DAT, open deny-all by process 4242 (dosemu2.bin) (try 1 of 60)"},
      {"a board tool's deny-write, its holder unseen",
       openEvent(SharingHold::denyWrite, 0, true, 1), "",
       "waiting for USERS.DAT: open deny-write (holder unseen) (try 1 of 60)",
       "waiting for USERS.DAT, open deny-write: an open file description lock (the holder cannot "
       "be seen) (try 1 of 60)"},
      {"a sharing mode not told", openEvent(SharingHold::unknown, 0, false, 1), "",
       "waiting for USERS.DAT: held open by another process (try 1 of 60)",
       "waiting for USERS.DAT, held open by another process in a conflicting sharing mode (try 1 "
       "of 60)"},
      {"a command name that cannot be read", lockEvent(&one, 4711, 12), "",
       "waiting for USERS.SUP record 5000: locked by 4711, try 12/60, attempt 1/10",
       "waiting for USERS.SUP record 5000, locked by process 4711 (try 12 of 60, attempt 1 of "
       "10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string compact = waitStatusText(c.event, true, c.holder);
    EXPECT_EQ(compact, c.compact);
    // Checked apart from the expected text, so that a new case whose text was typed too long fails
    // as well. The plain text has no such limit.
    EXPECT_LE(compact.size(), 79u);
    EXPECT_EQ(waitStatusText(c.event, false, c.holder), c.plain);
  }
}

// A plain line on a narrow terminal: the status within one column less
// than the window, step by step, the holder kept longer than the attempt;
// what still does not fit is cut between two words.
TEST(WaitStatusText, FitsANarrowWindowStepByStep) {
  const WaitContext one = recordsContext(5000, 1);
  WaitContext failed = recordsContext(123, 877);
  failed.attempt = 3;
  // A failed attempt has no path and no holder of its own: the file and the records come from the
  // context, and the holder's name passed in the loop below must not appear.
  WaitEvent attempt;
  attempt.kind = WaitKind::attempt;
  attempt.tryNumber = 3;
  attempt.tries = 10;
  failed.lastError = EAGAIN;
  attempt.context = &failed;
  const struct {
    const char* behaviour;
    WaitEvent event;
    // The most characters the text may have, with nothing more taken off: the first case fills all
    // 59. At 49 even one letter of the command name would need 52, so the name goes entirely and
    // 48 remain. At 20 the cut falls before "5000:", which would end at 22.
    std::size_t width;
    std::string fitted;
  } cases[] = {
      {"the holder without the attempt, its command name cut", lockEvent(&one, 4711, 12), 59,
       "USERS.SUP record 5000: locked by 4711 (dosemu.b), try 12/60"},
      {"the holder without its command name", lockEvent(&one, 4711, 12), 49,
       "USERS.SUP record 5000: locked by 4711, try 12/60"},
      {"the try alone", lockEvent(&one, 4711, 12), 39, "USERS.SUP record 5000: try 12/60"},
      {"a failed attempt alone", attempt, 46, "USERS.SUP records 123-999: attempt 3/10 failed"},
      {"cut between two words", lockEvent(&one, 4711, 12), 20, "USERS.SUP record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string fitted = fittedWaitStatus(c.event, c.width, "dosemu.bin");
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(fitted.size(), c.width);
  }
}

TEST(WaitStatusText, TheHoldersCommandNameComesFromProc) {
  std::string own = readFile("/proc/self/comm");
  // The kernel ends comm with a line feed, which processName leaves out.
  own.pop_back();
  EXPECT_EQ(processName(::getpid()), own);
  // Zero and negative numbers name no single process, so an event without a known holder gets an
  // empty name.
  EXPECT_EQ(processName(0), "");
  EXPECT_EQ(processName(-1), "");
  EXPECT_EQ(processName(0x3fffffff), "");  // above any pid the kernel gives
}

}  // namespace
}  // namespace zarn::test
