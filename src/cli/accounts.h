// Users and groups as messages name them, and what a replace of a file did
// to its owner, group and permissions, in words: the programs that replace
// a file (zarn's report, zarn-view's page) tell their user the same way.
#pragma once

#include <sys/types.h>

#include <string>

namespace zarn {

// The login name of `uid`, or its number when it names nobody.
std::string userName(uid_t uid);

// The name of the group `gid`, or its number.
std::string groupName(gid_t gid);

// "OWNER:GROUP", by name where there is one.
std::string ownerAndGroup(uid_t uid, gid_t gid);

// Permissions as chmod takes them: "0640".
std::string modeText(mode_t mode);

}  // namespace zarn
