// PNG output of rendered frames: one frame as a PNG file, and the contact
// sheet that gathers scaled-down frames of a render in a grid.
#include "player/png_image.h"

#include <fcntl.h>
#include <limits.h>
#include <png.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/stop.h"

namespace gloam {

constexpr int kPngTemporarySlot = 0;  // the slot of the stop handler's temporary files

static struct {
  uint32_t* pixels;
  int tileWidth;
  int tileHeight;
  int columns;
  int rows;
} sheet;

static PngBuffer packed;  // the sheet's and writePng's buffer

// Packs the frame as RGB bytes into the buffer, kept between frames of one
// size: 0, or -1 when out of memory.
static int packFrame(PngBuffer* buffer, const uint32_t* pixels, int width, int height,
                     int pitch) {
  size_t need = static_cast<size_t>(width) * height * 3;
  if (need > buffer->size) {
    free(buffer->rgb);
    buffer->rgb = static_cast<uint8_t*>(malloc(need));
    buffer->size = buffer->rgb ? need : 0;
    if (!buffer->rgb) return -1;
  }
  png_byte* out = buffer->rgb;
  for (int y = 0; y < height; y++) {
    const uint32_t* row = pixels + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < width; x++) {
      *out++ = static_cast<png_byte>(row[x] >> 16);
      *out++ = static_cast<png_byte>(row[x] >> 8);
      *out++ = static_cast<png_byte>(row[x]);
    }
  }
  return 0;
}

static mode_t creationMask;
static pthread_once_t creationMaskRead = PTHREAD_ONCE_INIT;

// The process's umask, read once: reading it means setting it, which must
// not happen while frame writers on other threads create files.
static void readCreationMask() {
  creationMask = umask(0);
  umask(creationMask);
}

mode_t newFileMode() {
  pthread_once(&creationMaskRead, readCreationMask);
  return 0666 & ~creationMask;
}

// Writes the packed frame as a PNG into a temporary file beside path, named
// in temp and noted in the stop handler's slot: 0, or -1 with nothing left
// behind.
static int writeTemporaryPng(const PngBuffer* buffer, int slot, const char* path, int width,
                             int height, bool durable, char* temp, size_t tempSize) {
  int n = snprintf(temp, tempSize, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= tempSize) return -1;
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return -1;
  noteTemporaryFile(slot, temp);
  FILE* file = fchmod(fd, newFileMode()) == 0 ? fdopen(fd, "wb") : nullptr;
  if (!file) close(fd);
  int result = file ? 0 : -1;
  if (file) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;  // speed over size: renders write many frames
    if (!png_image_write_to_stdio(&image, file, 0, buffer->rgb, width * 3, nullptr)) result = -1;
    png_image_free(&image);
    if (fflush(file) != 0 || (durable && fsync(fileno(file)) != 0)) result = -1;
    if (fclose(file) != 0) result = -1;
  }
  if (result != 0) {
    unlink(temp);
    noteTemporaryFile(slot, nullptr);
  }
  return result;
}

int publishPng(int slot, const char* temp, const char* path) {
  int result = rename(temp, path) == 0 ? 0 : -1;
  if (result != 0) unlink(temp);
  noteTemporaryFile(slot, nullptr);
  return result;
}

// Writes the packed frame as a PNG into a temporary file beside path and
// renames it over path, so a full disk or a stop leaves the file that was
// there whole: 0 or -1, with nothing left behind on failure.
static int replaceWithPng(const PngBuffer* buffer, int slot, const char* path, int width,
                          int height, bool durable) {
  char temp[PATH_MAX];
  if (writeTemporaryPng(buffer, slot, path, width, height, durable, temp, sizeof temp) != 0)
    return -1;
  return publishPng(slot, temp, path);
}

int writeTemporaryPngWith(PngBuffer* buffer, int slot, const char* path, const uint32_t* pixels,
                          int width, int height, int pitch, char* temp, size_t tempSize) {
  if (width <= 0 || height <= 0 || packFrame(buffer, pixels, width, height, pitch) != 0)
    return -1;
  return writeTemporaryPng(buffer, slot, path, width, height, false, temp, tempSize);
}

int writePngWith(PngBuffer* buffer, int slot, const char* path, const uint32_t* pixels,
                 int width, int height, int pitch) {
  if (width <= 0 || height <= 0 || packFrame(buffer, pixels, width, height, pitch) != 0)
    return -1;
  return replaceWithPng(buffer, slot, path, width, height, false);
}

int writePng(const char* path, const uint32_t* pixels, int width, int height, int pitch) {
  return writePngWith(&packed, kPngTemporarySlot, path, pixels, width, height, pitch);
}

void releasePngBuffer(PngBuffer* buffer) {
  free(buffer->rgb);
  *buffer = {};
}

int beginContactSheet(int frameWidth, int frameHeight, int tiles) {
  resetContactSheet();
  if (tiles < 1) tiles = 1;
  sheet.tileWidth = frameWidth / kSheetScale > 0 ? frameWidth / kSheetScale : 1;
  sheet.tileHeight = frameHeight / kSheetScale > 0 ? frameHeight / kSheetScale : 1;
  sheet.columns = tiles < kSheetColumns ? tiles : kSheetColumns;
  sheet.rows = (tiles + sheet.columns - 1) / sheet.columns;
  size_t count = static_cast<size_t>(sheet.tileWidth) * sheet.columns * sheet.tileHeight *
                 sheet.rows;
  sheet.pixels = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
  return sheet.pixels ? 0 : -1;
}

void addSheetTile(int tile, const uint32_t* pixels, int pitch) {
  if (!sheet.pixels || tile < 0 || tile >= sheet.columns * sheet.rows) return;
  int sheetWidth = sheet.tileWidth * sheet.columns;
  int left = (tile % sheet.columns) * sheet.tileWidth;
  int top = (tile / sheet.columns) * sheet.tileHeight;
  constexpr int kArea = kSheetScale * kSheetScale;
  for (int ty = 0; ty < sheet.tileHeight; ty++) {
    uint32_t* out = sheet.pixels + static_cast<size_t>(top + ty) * sheetWidth + left;
    for (int tx = 0; tx < sheet.tileWidth; tx++) {
      uint32_t r = 0, g = 0, b = 0;
      for (int dy = 0; dy < kSheetScale; dy++) {
        const uint32_t* in = pixels + static_cast<size_t>(ty * kSheetScale + dy) * pitch +
                             tx * kSheetScale;
        for (int dx = 0; dx < kSheetScale; dx++) {
          r += (in[dx] >> 16) & 0xff;
          g += (in[dx] >> 8) & 0xff;
          b += in[dx] & 0xff;
        }
      }
      out[tx] = (r / kArea) << 16 | (g / kArea) << 8 | (b / kArea);
    }
  }
}

int64_t sheetTileFrame(int tile, int tiles, int64_t frames) {
  // The middle of each of tiles equal spans, so the title screen of frame 0
  // does not take a tile of its own.
  return (2 * tile + 1) * frames / (2 * static_cast<int64_t>(tiles));
}

int writeContactSheet(const char* path) {
  if (!sheet.pixels) return -1;
  int width, height;
  sheetSize(&width, &height);
  // One file, written to last: it is on the disk before it takes the old one's place.
  if (packFrame(&packed, sheet.pixels, width, height, width) != 0) return -1;
  return replaceWithPng(&packed, kPngTemporarySlot, path, width, height, true);
}

static struct {
  pthread_t thread;
  bool running;
  pthread_mutex_t lock;
  pthread_cond_t wake;  // a tile is waiting, or the thread is to end
  pthread_cond_t taken; // the waiting tile is in the sheet
  uint32_t* frame;      // the copy of the tile's frame
  size_t frameCount;
  int framePitch;
  int pending;  // the tile waiting in frame, or -1
  int added;    // tiles in the sheet
  bool quit;
  int result;   // the temporary file's: 0 written, -1 not (yet)
  char path[PATH_MAX];
  char temp[PATH_MAX];
} sheetWriter = {{}, false, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                 PTHREAD_COND_INITIALIZER, nullptr, 0, 0, -1, 0, false, -1, {0}, {0}};

// The sheet thread: each tile as it comes, then the sheet into its
// temporary file once the last is in.
static void* runSheetWriter(void*) {
  int tiles = sheet.columns * sheet.rows;
  pthread_mutex_lock(&sheetWriter.lock);
  for (;;) {
    while (sheetWriter.pending < 0 && !sheetWriter.quit)
      pthread_cond_wait(&sheetWriter.wake, &sheetWriter.lock);
    if (sheetWriter.pending < 0) break;  // told to end
    pthread_mutex_unlock(&sheetWriter.lock);
    addSheetTile(sheetWriter.pending, sheetWriter.frame, sheetWriter.framePitch);
    pthread_mutex_lock(&sheetWriter.lock);
    sheetWriter.pending = -1;
    pthread_cond_signal(&sheetWriter.taken);
    if (++sheetWriter.added < tiles) continue;
    pthread_mutex_unlock(&sheetWriter.lock);
    int width, height;
    sheetSize(&width, &height);
    int result = packFrame(&packed, sheet.pixels, width, height, width) == 0
                     ? writeTemporaryPng(&packed, kPngTemporarySlot, sheetWriter.path, width,
                                         height, true, sheetWriter.temp, sizeof sheetWriter.temp)
                     : -1;
    pthread_mutex_lock(&sheetWriter.lock);
    sheetWriter.result = result;
    break;
  }
  pthread_mutex_unlock(&sheetWriter.lock);
  return nullptr;
}

int startSheetWriter(const char* path) {
  if (sheetWriter.running || !sheet.pixels) return -1;
  if (snprintf(sheetWriter.path, sizeof sheetWriter.path, "%s", path) >=
      static_cast<int>(sizeof sheetWriter.path))
    return -1;
  sheetWriter.pending = -1;
  sheetWriter.added = 0;
  sheetWriter.quit = false;
  sheetWriter.result = -1;
  sheetWriter.temp[0] = '\0';
  if (pthread_create(&sheetWriter.thread, nullptr, runSheetWriter, nullptr) != 0) return -1;
  sheetWriter.running = true;
  return 0;
}

int queueSheetTile(int tile, const uint32_t* pixels, int pitch) {
  if (!sheetWriter.running) return -1;
  size_t count = static_cast<size_t>(pitch) * static_cast<size_t>(sheet.tileHeight) * kSheetScale;
  pthread_mutex_lock(&sheetWriter.lock);
  while (sheetWriter.pending >= 0) pthread_cond_wait(&sheetWriter.taken, &sheetWriter.lock);
  if (count > sheetWriter.frameCount) {
    free(sheetWriter.frame);
    sheetWriter.frame = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t)));
    sheetWriter.frameCount = sheetWriter.frame ? count : 0;
  }
  int result = sheetWriter.frame ? 0 : -1;
  if (result == 0) {
    memcpy(sheetWriter.frame, pixels, count * sizeof(uint32_t));  // the rows the tile reads
    sheetWriter.framePitch = pitch;
    sheetWriter.pending = tile;
    pthread_cond_signal(&sheetWriter.wake);
  }
  pthread_mutex_unlock(&sheetWriter.lock);
  return result;
}

int finishSheetWriter(bool keep) {
  if (!sheetWriter.running) return -1;
  pthread_mutex_lock(&sheetWriter.lock);
  sheetWriter.quit = true;
  pthread_cond_signal(&sheetWriter.wake);
  pthread_mutex_unlock(&sheetWriter.lock);
  pthread_join(sheetWriter.thread, nullptr);
  sheetWriter.running = false;
  free(sheetWriter.frame);
  sheetWriter.frame = nullptr;
  sheetWriter.frameCount = 0;
  if (sheetWriter.result != 0) return -1;  // nothing was left behind
  if (keep) return publishPng(kPngTemporarySlot, sheetWriter.temp, sheetWriter.path);
  unlink(sheetWriter.temp);
  noteTemporaryFile(kPngTemporarySlot, nullptr);
  return -1;
}

void sheetSize(int* width, int* height) {
  *width = sheet.tileWidth * sheet.columns;
  *height = sheet.tileHeight * sheet.rows;
}

void resetContactSheet() {
  if (sheetWriter.running) (void)finishSheetWriter(false);
  free(sheet.pixels);
  sheet = {};
  releasePngBuffer(&packed);
}

}  // namespace gloam
