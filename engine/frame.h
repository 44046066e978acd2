// The frame state: the geometry of the frame being rendered, the row table,
// the two 8-bit pictures and the palette, and the steps that allocate,
// swap and present them.
#pragma once

#include <cstdint>

namespace gloam {

struct FrameGeometry {
  uint32_t* hostPixels;  // valid only during the render call
  int32_t width;
  int32_t height;
  int32_t pitch;  // in 32-bit pixels
  int32_t pictureHeight;
  int32_t topBar;
  int32_t bottomStart;
};

struct PictureBuffer {
  uint8_t* block;   // width * height + 2 * width + 2 bytes, owned
  uint8_t* pixels;  // block + width + 1: width + 1 guard bytes either side
};

constexpr int kPaletteSize = 256;

// How a script's coordinates, -1 to 1 across the picture, fall on pixels:
// the picture's centre and the half sizes that one unit spans. With aspect
// both halves are the larger, so the shorter side spans less than -1 to 1.
struct ScriptScale {
  double centreX;
  double centreY;
  double halfW;
  double halfH;
};

inline ScriptScale scriptScale(int32_t width, int32_t height, bool useAspect) {
  ScriptScale s;
  s.centreX = width / 2.0;
  s.centreY = height / 2.0;
  s.halfW = s.centreX;
  s.halfH = s.centreY;
  if (useAspect) s.halfW = s.halfH = (s.halfW > s.halfH ? s.halfW : s.halfH);
  return s;
}

FrameGeometry& frameGeometry();
// Fills the geometry and the letter box for a frame; rebuilds the row table
// when the host size changed.
void setupFrame(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch);

// Byte offsets of each host row inside a picture: entry i is i * width.
const int32_t* rowOffsetTable();

PictureBuffer& currentPicture();
PictureBuffer& sparePicture();
// (Re)allocates both pictures, zero-filled, when the picture size changed:
// 1 when it allocated, 0 when nothing changed.
int allocatePictures();
void swapPictures();

// The one palette the output reads, 0x00RRGGBB entries.
uint32_t* palette();

// One picture row of width pixels through colours into a host row. Between
// the row's first and last 16-byte boundaries it is streamed past the
// caches: the host reads its pixels only after the frame. True when it
// streamed; the caller then fences (_mm_sfence) before other threads read
// the row.
bool outputRow(const uint8_t* picture, uint32_t* out, int32_t width, const uint32_t* colours);
// Writes the current picture through the palette into the host pixels,
// with black bars above and below; nothing when the warp has already done
// so this frame (markPicturePresented).
void presentPicture();
// True when both pictures have the frame's width and picture height.
bool picturesFitFrame();
// Notes that the host pixels of this render call already show the picture
// the warp made, through the palette, bars included: the draws into the
// current picture then write its host pixels too, and presentPicture leaves
// them. setupFrame clears the note.
void markPicturePresented();
// While the note stands, the host pixel of the current picture's row 0,
// column 0 (rows the frame's pitch apart); else null.
uint32_t* presentedPictureOrigin();

// Back to the state at load (tests).
void resetFrame();

}  // namespace gloam
