// Whose rights a run reads the board with.
#include "privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "cmdline.h"
#include "printable.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

// The password entry of `uid` or of `name`, its strings copied out.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  bool listed = true;  // in the user database (else a bare number)
};

template <typename Key, typename Lookup>
bool accountBy(Lookup lookup, Key key, Account& account) {
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return false;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.name = entry.pw_name != nullptr ? entry.pw_name : std::to_string(entry.pw_uid);
    return true;
  }
}

// The user of a password entry, with every group that lists it.
RunUser userOf(const Account& account) {
  RunUser user;
  user.uid = account.uid;
  user.gid = account.gid;
  user.name = account.name;
  if (!account.listed) return user;
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    user.groups.assign(static_cast<std::size_t>(count), 0);
    int found = count;
    if (::getgrouplist(account.name.c_str(), account.gid, user.groups.data(), &found) >= 0) {
      user.groups.resize(static_cast<std::size_t>(found));
      return user;
    }
    count = found > count ? found : count * 2;
  }
  user.groups = {account.gid};
  return user;
}

// "bbs (uid 1000)".
std::string named(const RunUser& user) {
  return printable(user.name) + " (uid " + std::to_string(user.uid) + ")";
}

// The canonical path of `path`, or `path` itself.
std::string canonical(const std::string& path) {
  char* resolved = systemCalls().realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string text = resolved;
  std::free(resolved);
  return text;
}

// Why another user could change what root reads under `directory`: it, or
// a directory above it, belongs to that user, or a group or every user may
// write it (a sticky directory of root's, such as /tmp, lets none of them
// move root's entries, and passes). "" when root alone may.
std::string othersMayChange(const std::string& directory) {
  std::string path = canonical(directory);
  while (!path.empty()) {
    struct stat status {};
    if (systemCalls().stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      const std::string shown = printable(path);
      if (status.st_uid != 0) return shown + " belongs to " + printable(userName(status.st_uid));
      const bool sticky = (status.st_mode & S_ISVTX) != 0;
      if (!sticky && (status.st_mode & S_IWOTH) != 0)
        return shown + " may be written by every user";
      if (!sticky && (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0) {
        return shown + " may be written by the group " + printable(groupName(status.st_gid));
      }
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return "";
}

constexpr const char* kHowToRun =
    ": run zarn as the board's user (zarn --user USER as root, a crontab of that user, or the "
    "zarn@ service)";

// Why a run as root is refused: `change`, what another user may change.
std::string rootRefusal(const std::string& change) {
  return "as root, zarn reads only a board that no other user may change, and " + change +
         kHowToRun;
}

// A run that stays root, on a node directory of root's own: refused when
// another user may change what it reads there.
RunIdentity stayingRoot() {
  RunIdentity identity;
  const std::string change = othersMayChange(".");
  if (change.empty()) {
    identity.root = true;
    return identity;
  }
  identity.unable = "Unable to read the board as ";
  identity.unableName = "root";
  identity.refusal = rootRefusal(change);
  return identity;
}

}  // namespace

bool userFromOption(const std::string& value, RunUser& user, std::string& error) {
  Account account;
  bool found = accountBy(::getpwnam_r, value.c_str(), account);
  const bool number = !value.empty() && value.size() <= 10 &&
                      value.find_first_not_of("0123456789") == std::string::npos &&
                      std::strtoull(value.c_str(), nullptr, 10) < static_cast<uid_t>(-1);
  if (!found && number) {
    const auto uid = static_cast<uid_t>(std::strtoull(value.c_str(), nullptr, 10));
    found = accountBy(::getpwuid_r, uid, account);
    if (!found) {
      // A uid that names nobody (a board of a container's user): the group
      // of the same number, and no others.
      account.uid = uid;
      account.gid = static_cast<gid_t>(uid);
      account.name = value;
      account.listed = false;
      found = true;
    }
  }
  if (!found) {
    error = "no user " + quotedArgument(value) + " (--user)";
    return false;
  }
  if (systemCalls().geteuid() != 0 && account.uid != systemCalls().geteuid()) {
    error = "--user " + quotedArgument(value) +
            ": only root may run zarn as another user; run it as " + printable(account.name) +
            " instead";
    return false;
  }
  user = userOf(account);
  return true;
}

bool becomeUser(const RunUser& user) {
  if (systemCalls().setgroups(user.groups.size(),
                              user.groups.empty() ? nullptr : user.groups.data()) != 0 ||
      systemCalls().setresgid(user.gid, user.gid, user.gid) != 0 ||
      systemCalls().setresuid(user.uid, user.uid, user.uid) != 0) {
    return false;
  }
  uid_t real = 0, effective = 0, saved = 0;
  gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
  if (systemCalls().getresuid(&real, &effective, &saved) != 0 ||
      systemCalls().getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0 || real != user.uid ||
      effective != user.uid || saved != user.uid || realGroup != user.gid ||
      effectiveGroup != user.gid || savedGroup != user.gid) {
    errno = EPERM;
    return false;
  }
  // Gone for good: root cannot be had back.
  if (user.uid != 0 && systemCalls().setuid(0) == 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

RunIdentity takeRunUser(const std::optional<RunUser>& wanted) {
  RunIdentity identity;
  if (systemCalls().geteuid() != 0) return identity;  // --user named this user, if anyone
  RunUser user;
  std::string why;
  if (wanted) {
    user = *wanted;
  } else {
    struct stat node {};
    if (systemCalls().stat(".", &node) != 0) {
      // The load names what is wrong with the node directory; root reads
      // nothing through a directory it cannot even look at.
      identity.root = true;
      return identity;
    }
    if (node.st_uid == 0) return stayingRoot();
    Account account;
    if (!accountBy(::getpwuid_r, node.st_uid, account)) {
      // An owner without a name: the directory's group, and no others.
      account.uid = node.st_uid;
      account.gid = node.st_gid;
      account.name = std::to_string(node.st_uid);
      account.listed = false;
    }
    user = userOf(account);
    why = ", the owner of the node directory " + printable(canonical("."));
  }
  // --user root: root's rules, as for a board of root's own.
  if (user.uid == 0) return stayingRoot();
  if (!becomeUser(user)) {
    const int error = errno;
    identity.unable = "Unable to run as ";
    identity.unableName = user.name;
    identity.refusal = "cannot take on the rights of " + named(user) + why + ": " +
                       std::strerror(error) +
                       "; run zarn as that user (a crontab of that user, or the zarn@ service)";
  }
  return identity;
}

std::string rootBoardRefusal(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    if (directory.empty()) continue;
    const std::string change = othersMayChange(directory);
    if (!change.empty()) return rootRefusal(change);
  }
  return "";
}

}  // namespace zarn
