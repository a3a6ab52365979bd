// Test hooks of the board-path resolution (zarn/paths.h). Not installed.
#pragma once

namespace zarn {

// Forgets the drive directories kept so far, and the directories found on
// the way to earlier paths (for tests that change the current directory or
// the environment).
void resetDriveMap();

}  // namespace zarn
