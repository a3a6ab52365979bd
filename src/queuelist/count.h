// The scan's count: for one user's conference table, which entries are
// queued. It runs over every byte of USERS.SUP, so it has to keep pace with
// copying the file from the page cache.
#pragma once

#include <cstdint>

namespace zarn {

// Adds to counts[j] one for every entry j (0 .. conferenceCount - 1) of a
// user's conference table (ConferenceEntry values, 10 bytes each) whose
// queued word is exactly 1. Nothing past counts[conferenceCount - 1] is
// touched, and no byte past the table's end is read.
void countQueued(const std::uint8_t* conferenceTable, std::int32_t conferenceCount,
                 std::uint16_t* counts);

// The loops countQueued can run, fastest first; `automatic` (the default)
// takes the fastest this processor has. Tests pin each loop in turn, so every
// loop is checked on whatever machine they run on. Returns false, and changes
// nothing, for a loop this build or processor lacks.
enum class CountLoop { automatic, avx2, sse41, sse2, scalar };
bool pinCountLoop(CountLoop loop);

}  // namespace zarn
