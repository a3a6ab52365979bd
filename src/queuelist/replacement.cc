// What the replace of the report could not keep, or changed, in words.
#include "replacement.h"

#include <unistd.h>

#include <cstring>

#include "accounts.h"
#include "printable.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

// The name for messages: shownPath when there is one, else targetPath. Either goes through
// printable before it reaches the console.
std::string pathOf(const AtomicFile& file) {
  return printable(file.shownPath.empty() ? file.targetPath : file.shownPath);
}

}  // namespace

// The step recorded in failedStep picks the sentence. `error` must be the errno saved right after
// the failed commit, since later calls may change it.
std::string explainReplaceFailure(const std::string& what, const AtomicFile& file, int error) {
  const std::string path = pathOf(file);
  // Copied into a string at once, because a later strerror call may overwrite the text it
  // returned.
  const std::string reason = std::strerror(error);
  const AtomicOwnership& own = file.ownership;
  const std::string kept = ", so " + what + " is kept as it was";
  switch (file.failedStep) {
    case AtomicStep::readOld:
      return "cannot read the owner and permissions of " + what + " " + path + " (" + reason + ")" +
             kept + ": the new one could not keep them";
    case AtomicStep::keepOwner: {
      const std::string old = printable(ownerAndGroup(own.oldOwner, own.oldGroup));
      const std::string now = printable(ownerAndGroup(own.newOwner, own.newGroup));
      if (systemCalls().geteuid() == 0) {
        // Drops the first word: "the report" becomes "report", giving "the new report". With no
        // space in `what`, find returns npos, npos + 1 wraps to 0 and the whole text stays.
        return "cannot give the new " + what.substr(what.find(' ') + 1) + " " + path +
               " the owner and group " + old + " of the one it replaces (" + reason + ")" + kept;
      }
      return "the new " + what.substr(what.find(' ') + 1) + " " + path + " would belong to " + now +
             " instead of " + old + " (" + reason +
             ": only root can give a file away, and only a member of a group give it that "
             "group), and with its mode " +
             modeText(own.mode) + " someone who reads the old one could not read it" + kept +
             "; run zarn as " + printable(userName(own.oldOwner)) +
             ", or let every user read it (chmod a+r " + path + ")";
    }
    case AtomicStep::keepMode:
      return "cannot give the new " + what.substr(what.find(' ') + 1) + " " + path +
             " the permissions " + modeText(own.mode) + " of the one it replaces (" + reason + ")" +
             kept;
    // These steps leave the switch for the shorter message below, which doesn't add that the old
    // file is kept.
    case AtomicStep::none:
    case AtomicStep::write:
    case AtomicStep::rename:
      break;
  }
  // A write, the sync, the close or the rename itself.
  return (what == "the report" ? "cannot write the report " : "cannot write the counts to ") +
         path + ": " + reason;
}

// Also "" when the ownership isn't known, so callers must test for an empty result before printing
// it.
std::string explainOwnerChange(const std::string& what, const AtomicFile& file) {
  const AtomicOwnership& own = file.ownership;
  if (!own.known || !own.changed()) return "";
  // The parenthesis opened here stays open until the return, so whatever is added between must
  // continue the same sentence.
  std::string line = what + " " + pathOf(file) + " now belongs to " +
                     printable(ownerAndGroup(own.newOwner, own.newGroup)) + ", not to " +
                     printable(ownerAndGroup(own.oldOwner, own.oldGroup)) +
                     " as before (only root can give a file away";
  // A change of owner alone skips this. For a changed group, a nonzero ownerError supplies the
  // reason, and zero gives the general rule.
  if (own.newGroup != own.oldGroup) {
    line += own.ownerError != 0
                ? std::string(", and its group could not be kept: ") + std::strerror(own.ownerError)
                : ", and only a member of a group give it that group";
  }
  return line + "); its permissions " + modeText(own.mode) + " are kept";
}

}  // namespace zarn
