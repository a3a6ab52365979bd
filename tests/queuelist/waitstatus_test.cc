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

TEST(WaitStatusText, NamesTheHolderAndFitsTheTerminalsLineStepByStep) {
  const WaitContext one = recordsContext(5000, 1);
  const WaitContext small = recordsContext(5, 1);
  const WaitContext range = recordsContext(123, 877);
  WaitContext last = range;
  last.attempt = 10;
  const struct {
    const char* behaviour;
    WaitEvent event;
    std::string holder;
    std::string compact, plain;
  } cases[] = {
      {"an open-file-description lock has no holder to name", lockEvent(&one, 0, 12), "",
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
      {"a command name that cannot be read", lockEvent(&one, 4711, 12), "",
       "waiting for USERS.SUP record 5000: locked by 4711, try 12/60, attempt 1/10",
       "waiting for USERS.SUP record 5000, locked by process 4711 (try 12 of 60, attempt 1 of "
       "10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string compact = waitStatusText(c.event, true, c.holder);
    EXPECT_EQ(compact, c.compact);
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
  WaitEvent attempt;
  attempt.kind = WaitKind::attempt;
  attempt.tryNumber = 3;
  attempt.tries = 10;
  failed.lastError = EAGAIN;
  attempt.context = &failed;
  const struct {
    const char* behaviour;
    WaitEvent event;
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
  own.pop_back();
  EXPECT_EQ(processName(::getpid()), own);
  EXPECT_EQ(processName(0), "");
  EXPECT_EQ(processName(-1), "");
  EXPECT_EQ(processName(0x3fffffff), "");  // above any pid the kernel gives
}

}  // namespace
}  // namespace zarn::test
