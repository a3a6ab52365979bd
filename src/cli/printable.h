// The one filter for text that the programs show but did not write: a host
// path, an argument, a file's name from the board, a system's message. Such
// text may hold bytes that a terminal takes as commands.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// `text` with every byte that would move the cursor or start an escape
// sequence shown as '?': control characters, DEL, C1 controls and bytes
// that are not part of a whole UTF-8 character.
std::string printable(std::string_view text);

}  // namespace zarn
