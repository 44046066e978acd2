// PNG output of rendered frames: one frame as a PNG file, and the contact
// sheet that gathers scaled-down frames of a render in a grid.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kSheetColumns = 4;  // a 4 x 4 grid of quarter-size frames fills one frame
constexpr int kSheetTiles = 16;
constexpr int kSheetScale = 4;    // a tile is the frame shrunk 4 times each way

// Writes width x height 0x00RRGGBB pixels, rows pitch pixels apart, as an
// RGB PNG file: 0, or -1 when the file cannot be written.
[[nodiscard]] int writePng(const char* path, const uint32_t* pixels, int width, int height,
                           int pitch);
// Sets up a sheet of tiles for frames of the size given: 0, or -1 when out
// of memory. The sheet's size is then tileWidth * columns by tileHeight * rows.
[[nodiscard]] int beginContactSheet(int frameWidth, int frameHeight, int tiles);
// Shrinks the frame into tile number tile (0 first, row by row).
void addSheetTile(int tile, const uint32_t* pixels, int pitch);
// The frame that tile number tile shows in a render of frames frames.
int64_t sheetTileFrame(int tile, int tiles, int64_t frames);
// Writes the sheet: 0 or -1.
[[nodiscard]] int writeContactSheet(const char* path);
void sheetSize(int* width, int* height);
// Releases the sheet (also for tests).
void resetContactSheet();

}  // namespace gloam
