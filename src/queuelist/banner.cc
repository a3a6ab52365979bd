// The start screen's banner.
#include "banner.h"

#include "console.h"
#include "cp437.h"

namespace zarn {
namespace {

// The banner's block art, columns 5 to 76 of rows 2 to 8:
//   '#' full block, '_' lower half and '^' upper half, red on black;
//   'b' upper half and 'p' lower half, black on red (showing red below and
//   above); ' ' nothing, where the frame's line shows through on rows 4
//   and 6.
constexpr const char* kArt[7] = {
    "###############       b#######b       ############b      ####        ###",
    "         _###p       ###     ###      ###        ###     #####       ###",
    "       _###p        ###       ###     ###        ###     ### ###     ###",
    "     _###p          #############     ###########^       ###   ###   ###",
    "   _###p            ###       ###     ###    ###         ###     ### ###",
    " _###p              ###       ###     ###      ###       ###       #####",
    "###############     ###       ###     ###        ###     ###        ####",
};
constexpr int kArtLeft = 5;  // column of the art's first character
constexpr int kArtTop = 2;   // row of its first line

constexpr std::uint8_t kRedOnBlack = cellAttribute(kRed, kBlack);
constexpr std::uint8_t kBlackOnRed = cellAttribute(kBlack, kRed);
constexpr std::uint8_t kLightBlueOnBlack = cellAttribute(kLightBlue, kBlack);
constexpr std::uint8_t kWhiteOnBlack = cellAttribute(kWhite, kBlack);
static_assert(kRedOnBlack == 4 && kBlackOnRed == 64 && kLightBlueOnBlack == 9 &&
              kWhiteOnBlack == 15);

constexpr std::array<std::uint8_t, kBannerBytes> buildBanner() {
  std::array<std::uint8_t, kBannerBytes> cells{};
  auto set = [&cells](int column, int row, std::uint8_t c, std::uint8_t attribute) {
    const std::size_t at = (static_cast<std::size_t>(row - 1) * kBannerColumns +
                            static_cast<std::size_t>(column - 1)) *
                           2;
    cells[at] = c;
    cells[at + 1] = attribute;
  };
  for (int row = 1; row <= kBannerRows; ++row) {
    for (int column = 1; column <= kBannerColumns; ++column)
      set(column, row, cp437::kSpace, kWhiteOnBlack);
  }
  // The frame: rows 4 to 6 across the full width.
  for (int column = 2; column < kBannerColumns; ++column) {
    set(column, 4, cp437::kHorizontal, kLightBlueOnBlack);
    set(column, 6, cp437::kHorizontal, kLightBlueOnBlack);
  }
  set(1, 4, cp437::kTopLeft, kLightBlueOnBlack);
  set(kBannerColumns, 4, cp437::kTopRight, kLightBlueOnBlack);
  set(1, 5, cp437::kVertical, kLightBlueOnBlack);
  set(kBannerColumns, 5, cp437::kVertical, kLightBlueOnBlack);
  set(1, 6, cp437::kBottomLeft, kLightBlueOnBlack);
  set(kBannerColumns, 6, cp437::kBottomRight, kLightBlueOnBlack);
  // The art over it.
  for (int line = 0; line < 7; ++line) {
    for (int i = 0; kArt[line][i] != '\0'; ++i) {
      int column = kArtLeft + i, row = kArtTop + line;
      switch (kArt[line][i]) {
        case '#':
          set(column, row, cp437::kFullBlock, kRedOnBlack);
          break;
        case '_':
          set(column, row, cp437::kLowerHalf, kRedOnBlack);
          break;
        case '^':
          set(column, row, cp437::kUpperHalf, kRedOnBlack);
          break;
        case 'b':
          set(column, row, cp437::kUpperHalf, kBlackOnRed);
          break;
        case 'p':
          set(column, row, cp437::kLowerHalf, kBlackOnRed);
          break;
        default:
          break;
      }
    }
  }
  return cells;
}

}  // namespace

const std::array<std::uint8_t, kBannerBytes> bannerCells = buildBanner();

void drawBanner(Console& console) {
  console.clearScreen();
  console.putCells(bannerCells.data(), 1, 1, kBannerColumns, kBannerRows);
  console.gotoXY(35, 10);
  console.setTextColour(kLightMagenta);
  console.write("Queue List");
}

void startScreen(Console& console) {
  console.hideCursor();
  drawBanner(console);
}

}  // namespace zarn
