// The installed service, zarn@.service, run as far as a test can without
// systemd: the unit's ExecStart, in the node directory its instance names,
// as an unprivileged user in the board's group, with the unit's umask and
// environment, in private mount, network and IPC namespaces in which the
// whole file system is read-only (ProtectSystem=strict) but for the unit's
// ReadWritePaths=, with its ReadOnlyPaths= laid over those (the host's
// /tmp read-only, where dosemu2's lock directories are), no capabilities
// and no new privileges. The settings are read from the
// unit file itself, so a change to the unit is what the test runs.
//
// Every board file here is writable by the board's group, as on a board
// whose nodes write through that group: only the sandbox, and zarn's own
// read-only use of the board, keep the board as it was.
//
// Needs root (namespaces, another uid); skipped otherwise, and where no
// private mount namespace can be made.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "node_peer.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The unit file.

// The [Service] settings of the unit in order, with the instance's node
// directory for %f and the program's directory for @ZARN_BINDIR@ (what the
// install writes there).
struct Unit {
  std::vector<std::pair<std::string, std::string>> settings;

  // Every value given for `key`, each split at white space (ReadOnlyPaths=
  // and the like take lists); an empty assignment resets the list.
  std::vector<std::string> list(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : settings) {
      if (k != key) continue;
      if (v.empty()) values.clear();
      std::istringstream words(v);
      for (std::string word; words >> word;) values.push_back(word);
    }
    return values;
  }
  // The last value given for `key` ("" when none).
  std::string value(const std::string& key) const {
    std::string found;
    for (const auto& [k, v] : settings)
      if (k == key) found = v;
    return found;
  }
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

Unit readUnit(const std::string& nodeDirectory, const std::string& bindir) {
  std::ifstream in(ZARN_SERVICE_UNIT);
  EXPECT_TRUE(in) << "cannot read " << ZARN_SERVICE_UNIT;
  Unit unit;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = replaceAll(line.substr(eq + 1), "@ZARN_BINDIR@", bindir);
    // The specifiers the unit uses; any other would need the test to learn it.
    std::string expanded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '%' || i + 1 == value.size()) {
        expanded += value[i];
      } else if (value[++i] == 'f') {
        expanded += nodeDirectory;
      } else if (value[i] == '%') {
        expanded += '%';
      } else {
        ADD_FAILURE() << "the test does not know the specifier %" << value[i] << " in " << line;
      }
    }
    unit.settings.emplace_back(line.substr(0, eq), expanded);
  }
  return unit;
}

// ---------------------------------------------------------------------------
// The sandbox.

// Who runs, and what a drop-in adds.
struct Sandbox {
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t boardGroup = 0;
  std::vector<std::string> moreWritable;  // a drop-in's ReadWritePaths=
  std::vector<std::string> moreReadOnly;  // and its ReadOnlyPaths=
};

struct Outcome {
  int exitCode = -1;  // or 128 + signal
  std::string out, err;
  double seconds = 0;
};

// Exit codes of a child whose sandbox could not be set up.
constexpr int kNoNamespace = 124;
constexpr int kSetupFailed = 125;

[[noreturn]] void setupFailed(const std::string& what) {
  const std::string line = "sandbox: " + what + ": " + std::strerror(errno) + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(kSetupFailed);
}

// The mount points of this namespace, as /proc/self/mountinfo lists them
// (octal escapes decoded).
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.push_back(decoded);
  }
  return points;
}

bool under(const std::string& path, const std::string& directory) {
  return path == directory || path.starts_with(directory == "/" ? directory : directory + "/");
}

// Binds `path` onto itself and sets it read-only or writable; `optional`
// (the unit's "-" prefix) lets a missing path pass.
void bindOver(std::string path, bool readOnly) {
  const bool optional = path.starts_with('-');
  if (optional) path.erase(0, 1);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (optional && errno == ENOENT) return;
    setupFailed("no " + path);
  }
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    setupFailed("bind " + path);
  struct statvfs vfs;
  unsigned long flags = MS_BIND | MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  if (::statvfs(path.c_str(), &vfs) == 0) {
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  }
  if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) setupFailed("remount " + path);
}

// In a forked child: sets up the unit's sandbox around `body`, whose result
// is the child's exit code. Standard output and error go to files.
Outcome runSandboxed(const Unit& unit, const Sandbox& who, const std::string& workDirectory,
                     const std::function<int()>& body) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  const auto start = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 ||
        ::dup2(err, 2) != 2)
      ::_exit(kSetupFailed);
    // A run that retries what it cannot get ends here, not minutes later.
    ::alarm(30);

    int namespaces = CLONE_NEWNS;
    if (unit.value("PrivateNetwork") == "yes") namespaces |= CLONE_NEWNET;
    if (unit.value("PrivateIPC") == "yes") namespaces |= CLONE_NEWIPC;
    if (::unshare(namespaces) != 0) ::_exit(kNoNamespace);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      setupFailed("private mounts");

    // ProtectSystem=strict: every mount read-only but the kernel's API
    // file systems. ProtectHome=read-only and =yes are within it for the
    // board, which the test keeps outside /home.
    if (unit.value("ProtectSystem") == "strict") {
      for (const std::string& point : mountPoints()) {
        if (under(point, "/proc") || under(point, "/sys") || under(point, "/dev")) continue;
        struct statvfs vfs;
        if (::statvfs(point.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) continue;
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
        if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 &&
            under(workDirectory, point))
          setupFailed("read-only " + point);
      }
    }
    if (unit.value("PrivateTmp") == "yes") {
      for (const char* tmp : {"/tmp", "/var/tmp"}) {
        if (::access(tmp, F_OK) != 0) continue;
        if (::mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
          setupFailed(std::string("tmpfs on ") + tmp);
      }
    }
    std::vector<std::string> writable = unit.list("ReadWritePaths");
    writable.insert(writable.end(), who.moreWritable.begin(), who.moreWritable.end());
    for (const std::string& path : writable) bindOver(path, false);
    std::vector<std::string> readOnly = unit.list("ReadOnlyPaths");
    readOnly.insert(readOnly.end(), who.moreReadOnly.begin(), who.moreReadOnly.end());
    for (const std::string& path : readOnly) bindOver(path, true);

    // The user: its own group and the board's; no capability left to gain.
    if (unit.value("CapabilityBoundingSet").empty()) {
      for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) setupFailed("bounding set");
    }
    const gid_t groups[] = {who.boardGroup};
    if (::setgroups(1, groups) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0)
      setupFailed("user");
    if (unit.value("NoNewPrivileges") == "yes" && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      setupFailed("no new privileges");
    const std::string umask = unit.value("UMask");
    if (!umask.empty()) ::umask(static_cast<mode_t>(std::stoul(umask, nullptr, 8)));
    if (::chdir(unit.value("WorkingDirectory").c_str()) != 0) setupFailed("working directory");
    // The environment systemd gives a system service of a user without a
    // home or a shell.
    ::clearenv();
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("USER", unit.value("User").c_str(), 1);
    ::setenv("LOGNAME", unit.value("User").c_str(), 1);
    ::setenv("HOME", "/", 1);
    ::setenv("SHELL", "/usr/sbin/nologin", 1);
    for (const std::string& setting : unit.list("Environment")) ::putenv(::strdup(setting.c_str()));
    ::_exit(body());
  }
  Outcome outcome;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  return outcome;
}

// The unit's ExecStart, run in its sandbox.
Outcome runService(const Unit& unit, const Sandbox& who, const std::string& workDirectory) {
  std::vector<std::string> words;
  std::istringstream line(unit.value("ExecStart"));
  for (std::string word; line >> word;) words.push_back(word);
  return runSandboxed(unit, who, workDirectory, [&words] {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), environ);
    return 127;
  });
}

// ---------------------------------------------------------------------------
// The board.

// Every file and directory under a root, but those left out: a file with
// its mode, owner, modification time and bytes, a directory with its mode
// and owner (its time changes with every entry made in it).
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshotOf(const std::string& root, const std::vector<std::string>& leaveOut = {}) {
  Snapshot shot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    bool skipped = false;
    for (const std::string& name : leaveOut) skipped = skipped || path == name;
    if (skipped) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid << ' ';
    if (S_ISREG(st.st_mode))
      line << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << readFile(path);
    shot[path] = line.str();
  }
  return shot;
}

// A uid (or gid) that names nobody on this machine.
uid_t unusedUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}
gid_t unusedGid(gid_t from) {
  while (::getgrgid(from) != nullptr) ++from;
  return from;
}

RunResult makeBoard(const std::string& out) {
  return runProgram({ZARN_MAKEBOARD_EXE, "--quiet", "--users", "60", "--conferences", "14",
                     "--messages", "2", out},
                    "");
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and other uids";
    const int probe = runInChild([] {
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0) ::_exit(1);
    });
    if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0)
      GTEST_SKIP() << "no private mount, network and IPC namespaces here (unshare refused)";

    // The board lies in the test's working directory (the build tree),
    // which the run user must reach, and outside /tmp where the unit makes
    // it private (it sees the host's, where dosemu2's lock directories are).
    const std::string here = fs::current_path().string();
    if (readUnit("/", "/").value("PrivateTmp") == "yes" &&
        (under(here, "/tmp") || under(here, "/var/tmp")))
      GTEST_SKIP() << "the working directory " << here << " is under the unit's private /tmp";
    std::string pattern = here + "/service-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
    work_ = pattern;
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
    for (fs::path up = fs::path(work_).parent_path(); up != up.root_path(); up = up.parent_path()) {
      struct stat st;
      if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << up << " is closed to other users: the run user cannot reach the board";
    }
    // The program as installed: a copy where the run user may execute it,
    // whatever the build tree's permissions.
    bindir_ = work_ + "/bin";
    fs::create_directory(bindir_);
    fs::copy_file(ZARN_EXE, bindir_ + "/zarn");
    ASSERT_EQ(::chmod(bindir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((bindir_ + "/zarn").c_str(), 0755), 0);
    drive_ = work_ + "/drive_c";
    home_ = drive_ + "/BBS";
    node_ = home_ + "/NODE1";
    ASSERT_EQ(makeBoard(drive_).exitCode, 0);
    ASSERT_EQ(makeBoard(work_ + "/expected").exitCode, 0);

    owner_ = unusedUid(61000);
    who_.boardGroup = unusedGid(61000);
    who_.uid = unusedUid(owner_ + 1);
    who_.gid = unusedGid(who_.boardGroup + 1);
    // The board's owner is another user; the board's group may write all
    // of it; the report's directory (the node directory) is the group's to
    // write, as the sysop's first step makes it.
    for (const auto& entry : fs::recursive_directory_iterator(drive_)) {
      const std::string path = entry.path().string();
      ASSERT_EQ(::lchown(path.c_str(), owner_, who_.boardGroup), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), entry.is_directory() ? 0770 : 0660), 0) << path;
    }
    ASSERT_EQ(::chown(drive_.c_str(), owner_, who_.boardGroup), 0);
    ASSERT_EQ(::chmod(drive_.c_str(), 0750), 0);
    unit_ = readUnit(node_, bindir_);
  }

  void TearDown() override {
    if (!work_.empty()) {
      std::error_code ignored;
      fs::remove_all(work_, ignored);
    }
  }

  // The configuration in the node directory, line 2 naming the report.
  void configure(const std::string& directory, const std::string& report) {
    writeFile(directory + "/ZARN.CFG", "Sandbox Board\r\n" + report + "\r\n");
  }

  // The report a root run outside any sandbox writes on the same board.
  std::string expectedReport(const std::string& report, const std::string& where) {
    const std::string node = work_ + "/expected/BBS/NODE1";
    configure(node, report);
    EXPECT_EQ(runProgram({ZARN_EXE, "ZARN.CFG"}, node).exitCode, 0);
    return readFile(work_ + "/expected/BBS/" + where);
  }

  std::string work_, drive_, home_, node_, bindir_;
  uid_t owner_ = 0;
  Sandbox who_;
  Unit unit_;
};

TEST_F(Service, TheUnitRunsAnUnprivilegedUserWithTheBoardReadOnly) {
  // What the rest of the file relies on, stated once.
  EXPECT_NE(unit_.value("User"), "");
  EXPECT_NE(unit_.value("User"), "root");
  EXPECT_EQ(unit_.value("WorkingDirectory"), node_);
  EXPECT_EQ(unit_.value("ProtectSystem"), "strict");
  EXPECT_EQ(unit_.value("NoNewPrivileges"), "yes");
  EXPECT_EQ(unit_.value("PrivateTmp"), "no");  // dosemu2's lock directories are seen
  EXPECT_EQ(unit_.value("PrivateNetwork"), "yes");
  EXPECT_EQ(unit_.value("CapabilityBoundingSet"), "");
  EXPECT_EQ(unit_.list("ReadWritePaths"), std::vector<std::string>{node_});
  EXPECT_EQ(unit_.value("ExecStart"), bindir_ + "/zarn ZARN.CFG");
}

TEST_F(Service, WritesTheReportInTheNodeDirectoryAndChangesNothingElse) {
  const std::string expected = expectedReport("QUEUE.LST", "NODE1/QUEUE.LST");
  configure(node_, "QUEUE.LST");
  ASSERT_EQ(::chown((node_ + "/ZARN.CFG").c_str(), owner_, who_.boardGroup), 0);
  const Snapshot before = snapshotOf(drive_);

  const Outcome run = runService(unit_, who_, work_);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(node_ + "/QUEUE.LST"), expected);
  EXPECT_NE(run.err.find("zarn: queue list written to " + node_ + "/QUEUE.LST: "),
            std::string::npos)
      << run.err;
  // A first report: the run user's, 0666 less the unit's umask.
  struct stat st;
  ASSERT_EQ(::stat((node_ + "/QUEUE.LST").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, who_.uid);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~std::stoul(unit_.value("UMask"), nullptr, 8));
  // The board's files byte for byte, with their modes, owners and times;
  // only the node directory itself (its new entry) and the report differ.
  Snapshot after = snapshotOf(drive_, {node_ + "/QUEUE.LST"});
  Snapshot expectedAfter = before;
  expectedAfter.erase(node_ + "/QUEUE.LST");
  EXPECT_EQ(after, expectedAfter);
}

// The sysop's steps alone (the run user in the board's group, the node
// directory writable by that group) replace a report that the nodes' user
// made and the run user may not write: the replace is a rename, which
// needs the directory alone. The new report keeps the old one's mode and
// group; its owner becomes the run user, and a line says so.
TEST_F(Service, ReplacesAReportTheNodesUserMadeThatItMayNotWrite) {
  const std::string expected = expectedReport("QUEUE.LST", "NODE1/QUEUE.LST");
  configure(node_, "QUEUE.LST");
  ASSERT_EQ(::chown((node_ + "/ZARN.CFG").c_str(), owner_, who_.boardGroup), 0);
  const std::string report = node_ + "/QUEUE.LST";
  writeFile(report, "the nodes' own list\r\n");
  ASSERT_EQ(::chown(report.c_str(), owner_, who_.boardGroup), 0);
  ASSERT_EQ(::chmod(report.c_str(), 0644), 0);

  const Outcome run = runService(unit_, who_, work_);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(report), expected);
  struct stat st;
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_gid, who_.boardGroup);
  EXPECT_EQ(st.st_uid, who_.uid);
  EXPECT_NE(
      run.err.find("zarn: the report " + report + " now belongs to " + std::to_string(who_.uid) +
                   ":" + std::to_string(who_.boardGroup) + ", not to " + std::to_string(owner_) +
                   ":" + std::to_string(who_.boardGroup)),
      std::string::npos)
      << run.err;
  EXPECT_EQ(entriesOf(node_).count("QUEUE.LST"), 1u);
  for (const std::string& name : entriesOf(node_)) EXPECT_NE(name[0], '.') << name;
}

// What the sandbox itself allows: the probes run as the unit's user in its
// sandbox, on a board whose every file that user's group may write.
TEST_F(Service, OnlyTheReportsDirectoryIsWritableAndNotTheNodesFilesInIt) {
  struct Probe {
    std::string path;
    int flags;
    int error;  // 0: the open succeeds
  };
  const std::vector<Probe> probes = {
      {node_ + "/NEW.LST", O_WRONLY | O_CREAT | O_EXCL, 0},
      {node_ + "/SYSDAT2.DAT", O_WRONLY, EROFS},
      {node_ + "/NODE.DAT", O_RDWR, EROFS},
      {node_ + "/DOORS.TMP", O_WRONLY | O_TRUNC, EROFS},
      {home_ + "/SYSDAT1.DAT", O_WRONLY, EROFS},
      {home_ + "/MWORK/USERS.SUP", O_RDWR, EROFS},
      {home_ + "/MWORK/M0001.TXT", O_WRONLY | O_APPEND, EROFS},
      {home_ + "/QUEUE.LST", O_WRONLY | O_CREAT | O_EXCL, EROFS},
      {"/tmp/zarn-service-probe", O_WRONLY | O_CREAT | O_EXCL, EROFS},
  };
  const Snapshot before = snapshotOf(home_ + "/MWORK");
  for (const Probe& probe : probes) {
    const Outcome opened = runSandboxed(unit_, who_, work_, [&probe] {
      const int fd = ::open(probe.path.c_str(), probe.flags | O_CLOEXEC, 0644);
      return fd >= 0 ? 0 : errno;
    });
    EXPECT_EQ(opened.exitCode, probe.error)
        << probe.path << ": " << std::strerror(opened.exitCode) << opened.err;
  }
  EXPECT_EQ(snapshotOf(home_ + "/MWORK"), before);
  // The host's /tmp is seen, and read-only.
  EXPECT_FALSE(fileExists("/tmp/zarn-service-probe"));
  ::unlink("/tmp/zarn-service-probe");
}

// A dosemu2 node of the board's owner keeps its sharing modes in its lock
// directory under the host's /tmp. The service sees it: the node's deny-all
// keeps the run's reading open out (a sharing violation, which the run
// waits for), and since the run is another user than the nodes' it enters
// nothing there and says so.
TEST_F(Service, SeesADosemuNodesDenyAllInTheHostsTmp) {
  std::string locks = "/tmp/zarn-service-dosemu2.XXXXXX";
  ASSERT_NE(::mkdtemp(locks.data()), nullptr);
  ASSERT_EQ(::chown(locks.c_str(), owner_, who_.boardGroup), 0);
  ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
  const std::string peer = reachableCopy(ZARN_EMULATOR_PEER_EXE, bindir_);
  const std::string users = home_ + "/MWORK/USERS.DAT";
  {
    NodePeer node(peer, "dosemu2", locks,
                  [&] { return dropPrivileges(owner_, who_.boardGroup, {who_.boardGroup}); });
    ASSERT_GT(node.open(users, "rw", "deny-all"), 0);
    const Outcome looked = runSandboxed(unit_, who_, work_, [&] {
      ::setenv("ZARN_DOSEMU_LOCKS", locks.c_str(), 1);
      int error = 0;
      Stream* stream = openStream(users.c_str(), "rb", Sharing::denyNone, &error);
      for (const std::string& line : sharingNotices()) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return stream == nullptr && error == kSharingViolation ? 0 : 1;
    });
    EXPECT_EQ(looked.exitCode, 0) << looked.out << looked.err;
    EXPECT_NE(looked.out.find("dosemu2's sharing directories in " + locks + " are not entered"),
              std::string::npos)
        << looked.out;
  }
  std::error_code ignored;
  fs::remove_all(locks, ignored);
}

// A report configured outside the node directory: refused at once with its
// reason (no minute of retries), the board kept; the drop-in that the unit
// describes makes the home directory writable and the report is written.
TEST_F(Service, AReportElsewhereNeedsTheDropInThatNamesItsDirectory) {
  const std::string expected = expectedReport("C:\\BBS\\QUEUE.LST", "QUEUE.LST");
  configure(node_, "C:\\BBS\\QUEUE.LST");
  const Snapshot before = snapshotOf(drive_);

  const Outcome refused = runService(unit_, who_, work_);
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(home_), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Read-only file system"), std::string::npos) << refused.err;
  EXPECT_LT(refused.seconds, 20) << "retried what waiting cannot mend";
  EXPECT_EQ(snapshotOf(drive_), before);

  Sandbox withDropIn = who_;
  withDropIn.moreWritable = {home_};
  const Outcome written = runService(unit_, withDropIn, work_);
  ASSERT_EQ(written.exitCode, 0) << written.out << written.err;
  EXPECT_EQ(readFile(home_ + "/QUEUE.LST"), expected);
}

// The sysop's steps of the docs with the shipped sample configuration,
// whose line 2 is C:\BBS\QUEUE.LST: the board's home directory takes the
// report only once it is the group's to write and the drop-in of the docs
// names it; with that drop-in the board's data beside it stays read-only.
TEST_F(Service, TheShippedSampleNeedsAWritableHomeAndTheDocumentedDropIn) {
  const std::string sample = readFile(ZARN_EXAMPLE_CONFIG);
  ASSERT_NE(sample.find("C:\\BBS\\QUEUE.LST"), std::string::npos);
  writeFile(work_ + "/expected/BBS/NODE1/ZARN.CFG", sample);
  ASSERT_EQ(runProgram({ZARN_EXE, "ZARN.CFG"}, work_ + "/expected/BBS/NODE1").exitCode, 0);
  const std::string expected = readFile(work_ + "/expected/BBS/QUEUE.LST");
  // cp .../examples/ZARN.CFG . (as root: root's, readable to all).
  writeFile(node_ + "/ZARN.CFG", sample);
  ASSERT_EQ(::chmod((node_ + "/ZARN.CFG").c_str(), 0644), 0);
  // The board's directories as the docs take them: 0750, the group's to
  // read.
  ASSERT_EQ(::chmod(home_.c_str(), 0750), 0);
  Sandbox withDropIn = who_;
  withDropIn.moreWritable = {home_};
  withDropIn.moreReadOnly = {"-" + home_ + "/MWORK", "-" + home_ + "/SYSDAT1.DAT"};
  const Snapshot before = snapshotOf(drive_);

  // Without the chmod the drop-in alone does not do: the report cannot be
  // made there (zarn's refusal, after its abort pause, is the test above).
  auto createInHome = [this] {
    const int fd =
        ::open((home_ + "/QUEUE.LST").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 ? 0 : errno;
  };
  EXPECT_EQ(runSandboxed(unit_, withDropIn, work_, createInHome).exitCode, EACCES);
  EXPECT_EQ(snapshotOf(drive_), before);

  ASSERT_EQ(::chmod(home_.c_str(), 0770), 0);  // chmod g+w ..
  const Outcome written = runService(unit_, withDropIn, work_);
  ASSERT_EQ(written.exitCode, 0) << written.out << written.err;
  EXPECT_EQ(readFile(home_ + "/QUEUE.LST"), expected);
  EXPECT_EQ(written.err.find("Unable to open"), std::string::npos) << written.err;

  // What the drop-in leaves writable: the home directory, not the data.
  const struct {
    std::string path;
    int flags;
    int error;
  } probes[] = {
      {home_ + "/NEW.LST", O_WRONLY | O_CREAT | O_EXCL, 0},
      {home_ + "/SYSDAT1.DAT", O_WRONLY, EROFS},
      {home_ + "/MWORK/USERS.SUP", O_RDWR, EROFS},
      {home_ + "/MWORK/NEW.DAT", O_WRONLY | O_CREAT | O_EXCL, EROFS},
      {node_ + "/SYSDAT2.DAT", O_WRONLY, EROFS},
  };
  for (const auto& probe : probes) {
    const Outcome opened = runSandboxed(unit_, withDropIn, work_, [&probe] {
      const int fd = ::open(probe.path.c_str(), probe.flags | O_CLOEXEC, 0644);
      return fd >= 0 ? 0 : errno;
    });
    EXPECT_EQ(opened.exitCode, probe.error)
        << probe.path << ": " << std::strerror(opened.exitCode) << opened.err;
  }
  const Snapshot after = snapshotOf(drive_, {home_ + "/QUEUE.LST", home_ + "/NEW.LST", home_});
  Snapshot expectedAfter = before;
  expectedAfter.erase(home_);
  EXPECT_EQ(after, expectedAfter);
}

}  // namespace
}  // namespace zarn::test
