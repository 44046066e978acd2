// The frame state: the letter box and the row table worked out at the start
// of every render call, the two guarded 8-bit pictures the layers draw into,
// the palette the colormap fills, and the output into the host's pixels.
#include "engine/frame.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "platform/large_block.h"
#include "platform/worker_pool.h"

namespace gloam {

namespace {

struct FrameState {
  FrameGeometry geometry;
  int32_t* rows;        // the row table, rowCapacity entries
  int32_t rowCapacity;
  int32_t rowsWidth;    // width and height at the last row-table rebuild
  int32_t rowsHeight;
  PictureBuffer pictures[2];
  int32_t current;      // index of the current picture, the other is spare
  int32_t pictureWidth;   // picture size at the last allocation
  int32_t pictureRows;
  uint32_t palette[kPaletteSize];
  bool presented;  // the host pixels show the current picture already
};

}  // namespace

static FrameState state = {{}, nullptr, 0, -1, -1, {{nullptr, nullptr}, {nullptr, nullptr}}, 0,
                           -1, -1, {}, false};

// Rebuilds the row table for the geometry's size; 0, or -1 when the table
// could not be allocated (the table is then gone and the next call retries).
static int rebuildRows(int32_t width, int32_t height) {
  if (height > state.rowCapacity) {
    std::free(state.rows);
    state.rows = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(height)));
    state.rowCapacity = state.rows ? height : 0;
    if (!state.rows) return -1;
  }
  for (int32_t i = 0; i < height; i++)
    state.rows[i] = static_cast<int32_t>(static_cast<int64_t>(i) * width);
  return 0;
}

FrameGeometry& frameGeometry() { return state.geometry; }

void setupFrame(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch) {
  FrameGeometry& g = state.geometry;
  state.presented = false;
  g.hostPixels = pixels;
  g.width = width < 0 ? 0 : width;  // a negative size draws nothing rather than wrapping
  g.height = height < 0 ? 0 : height;
  g.pitch = pitch;

  // The percentage sets the picture's height as a share of the width.
  int64_t picture = static_cast<int64_t>(g.width) * setting(LetterBoxPercent) / 100;
  if (picture > g.height) picture = g.height;
  if (picture < 0) picture = 0;
  g.pictureHeight = static_cast<int32_t>(picture);
  g.topBar = (g.height - g.pictureHeight) / 2;
  g.bottomStart = g.topBar + g.pictureHeight;

  if (g.width != state.rowsWidth || g.height != state.rowsHeight) {
    if (rebuildRows(g.width, g.height) == 0) {
      state.rowsWidth = g.width;
      state.rowsHeight = g.height;
    } else {
      state.rowsWidth = -1;
      state.rowsHeight = -1;
    }
  }
}

const int32_t* rowOffsetTable() { return state.rowsWidth < 0 ? nullptr : state.rows; }

PictureBuffer& currentPicture() { return state.pictures[state.current]; }
PictureBuffer& sparePicture() { return state.pictures[1 - state.current]; }

static void releasePicture(PictureBuffer* p) {
  releaseLargeBlock(p->block);
  p->block = nullptr;
  p->pixels = nullptr;
}

int allocatePictures() {
  const FrameGeometry& g = state.geometry;
  if (state.pictureWidth == g.width && state.pictureRows == g.pictureHeight &&
      state.pictures[0].block && state.pictures[1].block)
    return 0;
  state.pictureWidth = g.width;
  state.pictureRows = g.pictureHeight;
  // width + 1 guard bytes on either side of the picture.
  size_t guard = static_cast<size_t>(g.width) + 1;
  size_t bytes = static_cast<size_t>(g.width) * static_cast<size_t>(g.pictureHeight) + 2 * guard;
  for (PictureBuffer& p : state.pictures) {
    releasePicture(&p);
    p.block = static_cast<uint8_t*>(allocateLargeBlock(bytes));
    if (p.block) p.pixels = p.block + guard;
  }
  if (!state.pictures[0].block || !state.pictures[1].block) {
    // No room: both go, the frame shows black, and the next frame retries.
    releasePicture(&state.pictures[0]);
    releasePicture(&state.pictures[1]);
    state.pictureWidth = -1;
    state.pictureRows = -1;
  }
  return 1;
}

void swapPictures() { state.current = 1 - state.current; }

uint32_t* palette() { return state.palette; }

// One output of the picture into the host pixels, shared by its bands.
struct PresentPass {
  uint32_t* host;
  int32_t width;
  int32_t pitch;
  int32_t topBar;
  int32_t bottomStart;
  const uint8_t* picture;  // null: every row is black
  const uint32_t* colours;
};

// Pixels of a host row before its first 16-byte boundary, or -1 when the
// row is not even 4-byte aligned and is never streamed.
static int32_t pixelsBeforeAlignment(const uint32_t* row) {
  uintptr_t address = reinterpret_cast<uintptr_t>(row);
  if (address % sizeof(uint32_t) != 0) return -1;
  return static_cast<int32_t>((16 - address % 16) % 16 / sizeof(uint32_t));
}

// Four pixels a streamed store: the host reads its pixels only after the
// frame, so they need neither the read a cached store makes of each line
// first nor room in the caches. Eight indices are read as one word, so the
// loop spends its loads on the palette rather than on the picture.
bool outputRow(const uint8_t* picture, uint32_t* out, int32_t width, const uint32_t* colours) {
  int32_t lead = pixelsBeforeAlignment(out);
  int32_t x = 0;
  bool streamed = lead >= 0 && lead + 4 <= width;
  if (streamed) {
    for (; x < lead; x++) out[x] = colours[picture[x]];
    for (; x + 8 <= width; x += 8) {
      uint64_t eight;
      std::memcpy(&eight, picture + x, sizeof eight);
      __m128i low = _mm_setr_epi32(static_cast<int32_t>(colours[eight & 0xFF]),
                                   static_cast<int32_t>(colours[(eight >> 8) & 0xFF]),
                                   static_cast<int32_t>(colours[(eight >> 16) & 0xFF]),
                                   static_cast<int32_t>(colours[(eight >> 24) & 0xFF]));
      __m128i high = _mm_setr_epi32(static_cast<int32_t>(colours[(eight >> 32) & 0xFF]),
                                    static_cast<int32_t>(colours[(eight >> 40) & 0xFF]),
                                    static_cast<int32_t>(colours[(eight >> 48) & 0xFF]),
                                    static_cast<int32_t>(colours[eight >> 56]));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), low);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + x + 4), high);
    }
    for (; x + 4 <= width; x += 4) {
      __m128i four = _mm_setr_epi32(static_cast<int32_t>(colours[picture[x]]),
                                    static_cast<int32_t>(colours[picture[x + 1]]),
                                    static_cast<int32_t>(colours[picture[x + 2]]),
                                    static_cast<int32_t>(colours[picture[x + 3]]));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), four);
    }
  }
  for (; x < width; x++) out[x] = colours[picture[x]];
  return streamed;
}

// Host rows first to end - 1: bar rows black, picture rows through the
// palette. Only width pixels of a row are written; streamed stores are
// fenced before the band reports done.
static void presentBand(void* context, int32_t first, int32_t end) {
  const PresentPass& p = *static_cast<const PresentPass*>(context);
  bool streamed = false;
  for (int32_t y = first; y < end; y++) {
    uint32_t* row = p.host + static_cast<std::ptrdiff_t>(y) * p.pitch;
    if (!p.picture || y < p.topBar || y >= p.bottomStart) {
      std::memset(row, 0, sizeof(uint32_t) * static_cast<size_t>(p.width));
      continue;
    }
    const uint8_t* src = p.picture + static_cast<std::ptrdiff_t>(y - p.topBar) * p.width;
    if (outputRow(src, row, p.width, p.colours)) streamed = true;
  }
  if (streamed) _mm_sfence();
}

bool picturesFitFrame() {
  const FrameGeometry& g = state.geometry;
  return state.pictureWidth == g.width && state.pictureRows == g.pictureHeight &&
         state.pictures[0].pixels && state.pictures[1].pixels;
}

void markPicturePresented() { state.presented = true; }

uint32_t* presentedPictureOrigin() {
  const FrameGeometry& g = state.geometry;
  if (!state.presented || !g.hostPixels) return nullptr;
  return g.hostPixels + static_cast<std::ptrdiff_t>(g.topBar) * g.pitch;
}

void presentPicture() {
  const FrameGeometry& g = state.geometry;
  if (!g.hostPixels || g.width <= 0 || state.presented) return;
  const uint8_t* src = currentPicture().pixels;
  // A picture of another size (or none) is never read: the rows show black.
  if (!picturesFitFrame()) src = nullptr;
  PresentPass pass = {g.hostPixels, g.width, g.pitch, g.topBar, g.bottomStart, src,
                      state.palette};
  runInBands(presentBand, &pass, g.height);
}

void resetFrame() {
  std::free(state.rows);
  releasePicture(&state.pictures[0]);
  releasePicture(&state.pictures[1]);
  state = FrameState{{}, nullptr, 0, -1, -1, {{nullptr, nullptr}, {nullptr, nullptr}}, 0, -1, -1, {},
                     false};
}

}  // namespace gloam
