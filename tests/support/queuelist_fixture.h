// Fixtures of the zarn program's tests: tiny boards written byte by byte,
// an independent oracle of the report a board must give, and a runner that
// runs the whole program in a forked child with its pauses recorded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "testutil.h"
#include "zarn/syscalls.h"

namespace zarn::qltest {

inline void putLe16(std::string& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xff);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

struct BoardLayout {
  std::vector<std::string> names;
  std::vector<std::string> networks;
  int fileAreas = 2;
  int users = 3;
  // The queued word of conference `conference` (from 1) for user `user`.
  std::function<std::uint16_t(int user, int conference)> queued = [](int user, int conference) {
    return static_cast<std::uint16_t>((user + conference) % 3 == 0 ? 1 : 0);
  };
  int indexEntries = -1;    // entries in USERS.IDX; -1: one per user
  int userSupRecords = -1;  // records in USERS.SUP; -1: one per user
};

// Writes ROOT/BBS (SYSDAT1.DAT and MWORK) and ROOT/NODE (SYSDAT2.DAT naming
// ROOT/BBS by its host path). Returns ROOT/NODE, where zarn runs.
inline std::string writeBoard(const std::string& root, const BoardLayout& layout) {
  const std::string home = root + "/BBS", work = home + "/MWORK", node = root + "/NODE";
  ::mkdir(home.c_str(), 0777);
  ::mkdir(work.c_str(), 0777);
  ::mkdir(node.c_str(), 0777);
  test::writeFile(home + "/SYSDAT1.DAT", std::string(256, '\0'));
  std::string sysDat2(256, '\0');
  std::memcpy(sysDat2.data(), home.c_str(), home.size());
  test::writeFile(node + "/SYSDAT2.DAT", sysDat2);

  std::string conferences;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    std::string record(256, '\x7f');  // opaque bytes that must not show
    const std::string network = i < layout.networks.size() ? layout.networks[i] : "";
    // The network first: a name longer than its field runs over it.
    std::memcpy(record.data() + 61, network.c_str(), network.size() + 1);
    std::memcpy(record.data() + 20, layout.names[i].c_str(), layout.names[i].size() + 1);
    conferences += record;
  }
  test::writeFile(work + "/MCONF.DAT", conferences);
  test::writeFile(work + "/FAREA.DAT", std::string(1280u * layout.fileAreas, 'F'));
  test::writeFile(work + "/USERS.DAT", std::string(256u * layout.users, 'U'));

  const int conferenceCount = static_cast<int>(layout.names.size());
  const std::size_t recordSize = 10u * conferenceCount + 2u * layout.fileAreas;
  const int supRecords = layout.userSupRecords < 0 ? layout.users : layout.userSupRecords;
  std::string sup(recordSize * supRecords, '\xee');
  for (int user = 1; user <= supRecords; ++user) {
    for (int c = 1; c <= conferenceCount; ++c) {
      putLe16(sup, (user - 1) * recordSize + 10u * (c - 1), layout.queued(user, c));
    }
  }
  test::writeFile(work + "/USERS.SUP", sup);

  const int entries = layout.indexEntries < 0 ? layout.users : layout.indexEntries;
  std::string index(6u * entries, '\0');
  for (int i = 0; i < entries; ++i) {
    putLe16(index, 6u * i, static_cast<std::uint16_t>(7 * (i + 1)));
    putLe16(index, 6u * i + 4, static_cast<std::uint16_t>(i + 1));
  }
  test::writeFile(work + "/USERS.IDX", index);
  return node;
}

// The settings as the oracle knows them.
struct Codes {
  std::string title, clear = "@CLS@", pause = "@PAUSE@";
  std::string colour[9];  // colour[1] .. colour[8]
};

// The report that a board's files must give, computed from the files alone.
inline std::string expectedReport(const std::string& home, bool configGiven, const Codes& codes) {
  const std::string work = home + "/MWORK";
  const std::string conferences = test::readFile(work + "/MCONF.DAT");
  const std::string sup = test::readFile(work + "/USERS.SUP");
  const long conferenceCount = static_cast<long>(conferences.size() / 256);
  const long fileAreas = static_cast<long>(test::readFile(work + "/FAREA.DAT").size() / 1280);
  const long users = static_cast<long>(test::readFile(work + "/USERS.DAT").size() / 256);
  const long recordSize = conferenceCount * 10 + fileAreas * 2;

  auto centred = [](const std::string& text) {
    return std::string(static_cast<std::size_t>(39 - static_cast<long>(text.size()) / 2), ' ') +
           text + "\r\n";
  };
  auto text = [&](long record, long offset) {
    const char* start = conferences.data() + record * 256 + offset;
    return std::string(start, strnlen(start, static_cast<std::size_t>(256 - offset)));
  };
  std::string out;
  char line[1024];
  if (configGiven) out += codes.clear + "\r\n" + codes.colour[1];
  out += centred("Queue List");
  if (configGiven) out += codes.colour[2] + centred("for") + codes.colour[3] + centred(codes.title);
  out += "\r\n";
  std::snprintf(line, sizeof line, " %sConf #     %sConference%31s%sNetwork%12s%s# Users\r\n",
                codes.colour[5].c_str(), codes.colour[6].c_str(), "", codes.colour[7].c_str(), "",
                codes.colour[8].c_str());
  out += line;
  out += codes.colour[4] + std::string(80, '-') + "\r\n";
  for (long c = 0; c < conferenceCount; ++c) {
    long count = 0;
    for (long u = 0; u < users; ++u) {
      const unsigned char* entry =
          reinterpret_cast<const unsigned char*>(sup.data()) + u * recordSize + c * 10;
      if (entry[0] + 256 * entry[1] == 1) ++count;
    }
    std::snprintf(line, sizeof line, "  %s%-6ld    %s%-40s %s%-19s %s%-5ld\r\n",
                  codes.colour[5].c_str(), c + 1, codes.colour[6].c_str(), text(c, 20).c_str(),
                  codes.colour[7].c_str(), text(c, 61).c_str(), codes.colour[8].c_str(), count);
    out += line;
  }
  out += "\r\n\r\n";
  if (configGiven) out += codes.pause;
  return out;
}

// Compares two reports and, when they differ, shows where instead of both
// files whole.
inline ::testing::AssertionResult sameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   ..." << ::testing::PrintToString(actual.substr(from, 120))
         << "\n  expected: ..." << ::testing::PrintToString(expected.substr(from, 120));
}

struct RunResult {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  std::string out, err;
  std::vector<unsigned> pauses;  // milliseconds of every pause, in order
};

namespace detail {
inline int pauseFd = -1;
inline std::function<void(int)> onPause;
inline int pauseCount = 0;
inline void recordPause(unsigned milliseconds) {
  ssize_t ignored = ::write(pauseFd, &milliseconds, sizeof milliseconds);
  (void)ignored;
  if (onPause) onPause(++pauseCount);
}
}  // namespace detail

// Runs the program with `args` (args[0] is the program's name) in a forked
// child in `directory`, standard output and error going to files. Pauses go
// through the seam and are recorded, never slept; `onPause` runs in the
// child at each one, with its number.
inline RunResult runZarn(const std::vector<std::string>& args, const std::string& directory,
                         std::function<void(int)> onPause = {},
                         const std::vector<std::string>& environment = {}) {
  test::TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  int pauses[2];
  if (::pipe(pauses) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pauses[0]);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    detail::pauseFd = pauses[1];
    detail::onPause = std::move(onPause);
    systemCalls().pause = detail::recordPause;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    queueListMain(static_cast<int>(args.size()), argv.data());
  }
  ::close(pauses[1]);
  RunResult result;
  unsigned milliseconds;
  while (::read(pauses[0], &milliseconds, sizeof milliseconds) == sizeof milliseconds) {
    result.pauses.push_back(milliseconds);
  }
  ::close(pauses[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = test::readFile(outPath);
  result.err = test::readFile(errPath);
  return result;
}

// A second process that holds a lock on `length` bytes from `start` of
// `path` until it is killed: by default a classic (process-owned) fcntl
// write lock, as a DOS emulator holds a node's record lock; with F_OFD_SETLK
// and F_RDLCK, for instance, a sharing mark as another tool's open holds
// it. The constructor returns once the lock is held. The run under test
// ends the hold from its pause seam with end() (a forked copy of this
// object there knows the holder's pid); the destructor ends it too and
// reaps it.
class LockHolder {
 public:
  LockHolder(const std::string& path, off_t start, off_t length, int command = F_SETLK,
             short type = F_WRLCK) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      const char held = fd >= 0 && ::fcntl(fd, command, &lock) == 0 ? 'y' : 'n';
      ssize_t ignored = ::write(ready[1], &held, 1);
      (void)ignored;
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    end();
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Ends the hold; the lock goes with the process. Safe in a forked copy.
  // Returns once the process is gone (a zombie holds no locks), so the next
  // try finds the record free.
  void end() const {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
    for (int wait = 0; wait < 5000; ++wait) {
      const std::string text = test::readFile(stat);
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return;
      ::usleep(1000);
    }
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace zarn::qltest
