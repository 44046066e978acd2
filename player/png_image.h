// PNG output of rendered frames: one frame as a PNG file, and the contact
// sheet that gathers scaled-down frames of a render in a grid.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kSheetColumns = 4;  // a 4 x 4 grid of quarter-size frames fills one frame
constexpr int kSheetTiles = 16;
constexpr int kSheetScale = 4;    // a tile is the frame shrunk 4 times each way

// The RGB bytes a frame is packed into before it is compressed; one a
// thread, kept between frames of one size.
struct PngBuffer {
  uint8_t* rgb;
  size_t size;
};

// Writes width x height 0x00RRGGBB pixels, rows pitch pixels apart, as an
// RGB PNG file, by way of a temporary file beside it that the stop handler
// knows in its slot: 0, or -1 when the file cannot be written. writePng
// uses the player's own buffer and slot, for one thread.
[[nodiscard]] int writePngWith(PngBuffer* buffer, int slot, const char* path,
                               const uint32_t* pixels, int width, int height, int pitch);
[[nodiscard]] int writePng(const char* path, const uint32_t* pixels, int width, int height,
                           int pitch);
// The two halves of writePngWith, for writers that must put their files in
// place in a given order: the PNG into a temporary file beside path, whose
// name goes into temp, then the rename over path. 0 or -1; on failure
// nothing is left behind.
[[nodiscard]] int writeTemporaryPngWith(PngBuffer* buffer, int slot, const char* path,
                                        const uint32_t* pixels, int width, int height, int pitch,
                                        char* temp, size_t tempSize);
[[nodiscard]] int publishPng(int slot, const char* temp, const char* path);
void releasePngBuffer(PngBuffer* buffer);
// The mode a file the player makes is given: 0666 less the umask, read once
// (reading it means setting it), so threads may ask at any time.
mode_t newFileMode();
// Sets up a sheet of tiles for frames of the size given: 0, or -1 when out
// of memory. The sheet's size is then tileWidth * columns by tileHeight * rows.
[[nodiscard]] int beginContactSheet(int frameWidth, int frameHeight, int tiles);
// Shrinks the frame into tile number tile (0 first, row by row).
void addSheetTile(int tile, const uint32_t* pixels, int pitch);
// The frame that tile number tile shows in a render of frames frames.
int64_t sheetTileFrame(int tile, int tiles, int64_t frames);
// Writes the sheet: 0 or -1.
[[nodiscard]] int writeContactSheet(const char* path);
// The sheet's own thread, so that a render's frames never wait for it: it
// shrinks each tile from a copy of its frame and, once the last of the
// sheet's tiles is in, compresses the sheet into a temporary file beside
// path while the render goes on. The bytes are writeContactSheet's. Start
// it after beginContactSheet: 0 or -1.
[[nodiscard]] int startSheetWriter(const char* path);
// Copies the frame for the tile and returns; the tile before is waited for
// first. 0, or -1 when the thread is not running.
int queueSheetTile(int tile, const uint32_t* pixels, int pitch);
// Waits for the thread. With keep, and every tile in, the sheet takes
// path's place; otherwise its temporary file goes and path stays as it
// was. 0, or -1 when the sheet was not written.
[[nodiscard]] int finishSheetWriter(bool keep);
void sheetSize(int* width, int* height);
// Releases the sheet (also for tests).
void resetContactSheet();

}  // namespace gloam
