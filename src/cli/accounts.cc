// Users and groups by name.
#include "accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zarn {
namespace {

// A re-entrant look-up, its buffer grown while it asks for more (ERANGE).
template <typename Entry, typename Key, typename Lookup>
bool lookUp(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    // The size doubles from 16384 (2^14) to at most 2^24 bytes, ten doublings; ERANGE at that size
    // falls through and counts as a failed look-up.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An id without an entry gives error 0 and a null `found`, so both are tested.
    return error == 0 && found != nullptr;
  }
}

}  // namespace

std::string userName(uid_t uid) {
  struct passwd user {};
  // `user.pw_name` points into this buffer, so it must live until the name is copied into the
  // returned string.
  std::vector<char> buffer;
  if (lookUp(::getpwuid_r, uid, user, buffer) && user.pw_name != nullptr) return user.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group entry {};
  std::vector<char> buffer;
  if (lookUp(::getgrgid_r, gid, entry, buffer) && entry.gr_name != nullptr) return entry.gr_name;
  return std::to_string(gid);
}

std::string ownerAndGroup(uid_t uid, gid_t gid) { return userName(uid) + ":" + groupName(gid); }

std::string modeText(mode_t mode) {
  char text[16];
  // The mask drops the file type but keeps setuid, setgid and sticky: 0100640 gives "0640".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace zarn
