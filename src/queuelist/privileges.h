// Whose rights a run reads the board with.
//
// A run by an ordinary user (the service's user zarn, a crontab of the
// board's user) reads and writes with that user's rights, and nothing here
// changes them. A run as root must not read the board with root's: anyone
// who may write a board directory (the nodes' user) could put a symbolic
// link where a board file stands, and root would read whatever it names
// into the report. So a run as root, before it opens any file of the board
// or the configuration, takes on the rights of the board's user: the user
// --user names, or else the owner of the node directory (the current one),
// with that user's group and supplementary groups, for good (real, effective
// and saved ids). Only a node directory of root's own keeps the run root,
// and then every directory of the board, and each above it, must be one that
// no other user may change; otherwise the run is refused with the reason and
// how to run it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zarn {

// A user the run may take on: its ids and, for messages, its name (or its
// number, for a uid that names nobody).
struct RunUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;
};

// The user that --user names (a login name, or a number), with its primary
// group and the groups that list it. False, with the line (without "zarn: ")
// in `error`, for a name that is nobody's, and for a user other than the
// caller when the caller is not root.
bool userFromOption(const std::string& value, RunUser& user, std::string& error);

// What the start of a run decided.
struct RunIdentity {
  // The run goes on as root, on a node directory of root's own that no one
  // else may change; the board's other directories are checked once they
  // are known (rootBoardRefusal).
  bool root = false;
  // The run must end before it touches anything: "Unable to ..." for the
  // console (without the name) and the name, and the line that explains it
  // (without "zarn: ").
  std::string unable;
  std::string unableName;
  std::string refusal;
};

// Takes on the board's user as the run starts (see above): the user that
// --user named, if any; as root without it, the node directory's owner.
// Changes nothing when the run is not root's.
RunIdentity takeRunUser(const std::optional<RunUser>& named);

// For a run that stayed root: the refusal line (without "zarn: ") when one
// of these host directories of the board (the home directory, MWORK), or
// one above it, belongs to another user or may be written by one; "" when
// root alone may change them. Directories that cannot be looked at are left
// to the load, which names them.
std::string rootBoardRefusal(const std::vector<std::string>& directories);

// Sets the supplementary groups, then the group, then the user, real,
// effective and saved alike, and checks that root cannot be had back. False
// with errno set when any step fails (a user namespace that does not map
// the ids, say); the process may then be part way.
bool becomeUser(const RunUser& user);

}  // namespace zarn
