// The start screen's banner: the block art and its frame, as the 80 x 8
// cells of a PC text screen, and the screen the run starts with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn {

// The banner: 80 columns by 8 rows, row by row, each cell a code page 437
// character byte followed by a PC text attribute byte.
inline constexpr int kBannerColumns = 80;
inline constexpr int kBannerRows = 8;
inline constexpr std::size_t kBannerBytes = std::size_t{kBannerColumns} * kBannerRows * 2;
extern const std::array<std::uint8_t, kBannerBytes> bannerCells;

class Console;

// Hides the cursor and draws the banner.
void startScreen(Console& console);
// Clears the screen, puts the banner on rows 1 to 8 and writes "Queue List"
// in light magenta at column 35 of row 10.
void drawBanner(Console& console);

}  // namespace zarn
