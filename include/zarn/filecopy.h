// File copy that keeps the file's last-write time, for the board's tools.
#pragma once

#include <cstddef>

namespace zarn {

// The copy's unit of transfer: every chunk but the last is this long.
inline constexpr std::size_t copyChunkSize = 61440;

// Copies sourcePath to targetPath (board or host paths) and gives the copy
// the source's last-write time. Success and failure are not reported.
//
// Both files are held deny-write for the whole copy (source "rb", target
// "wb", each through openShared); each chunk is one lockedRead from the
// source and one lockedWrite to the target. The length is taken once, after
// both files are open: bytes appended later are not copied, and a source
// that became shorter ends the copy.
//
// - A missing source (or one refused for openShared's minute) creates
//   nothing. So does a target that names the source file itself (same
//   device and inode, through any path or link): the source is never
//   emptied by being opened as the target.
// - A target that cannot be opened: nothing else happens.
// - A failed chunk, or a source whose length cannot be measured: the
//   target stays as far as it was written, with the time of its last write.
// - A source whose time cannot be read: the copy is made and the target
//   keeps the time of its last write.
void copyFile(const char* sourcePath, const char* targetPath);

}  // namespace zarn
