// Text slots: each keeps a text surface of the host frame's size and the mask
// read back from it. Text is drawn only when a slot is set up afresh; every
// other frame the overlays only stamp or burn the kept mask.
#include "overlay/text.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/frame.h"
#include "platform/text_surface.h"
#include "platform/utf8.h"

namespace gloam {

constexpr int32_t kMaxLineLength = 1023;  // longest text one draw call takes
constexpr int32_t kPointsPerInch = 72;

struct TextSlot {
  int32_t width;  // size of the last set-up, 0 x 0 before the first
  int32_t height;
  bool dirty;     // set up afresh at the next prepareTextSlot
  uint8_t* mask;  // width * height bytes, 255 under text, 0 elsewhere
  TextSurface surface;
  SurfaceFont font;  // face -1 until a font is chosen after a set-up
};

static struct {
  TextSlot slots[kTextSlots];
  char line[kMaxLineLength + 1];  // the copy of a text being drawn
} textState;

// The slot, or null for an index outside the table.
static TextSlot* slotAt(int slot) {
  if (slot < 0 || slot >= kTextSlots) return nullptr;
  return &textState.slots[slot];
}

// Rounded a * b / c in 64-bit arithmetic, halves away from zero; -1 when c is
// 0 or the result does not fit 32 bits.
static int32_t mulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t product = static_cast<int64_t>(a) * b;
  int64_t half = (c < 0 ? -static_cast<int64_t>(c) : c) / 2;
  bool negative = (product < 0) != (c < 0);
  int64_t magnitude = (product < 0 ? -product : product) + half;
  int64_t quotient = magnitude / (c < 0 ? -static_cast<int64_t>(c) : c);
  if (quotient > INT32_MAX) return -1;
  return static_cast<int32_t>(negative ? -quotient : quotient);
}

int32_t pointsToPixels(int32_t points) { return mulDiv(points, surfacePixelsPerInch(), kPointsPerInch); }

bool prepareTextSlot(int32_t width, int32_t height, int slot) {
  TextSlot* s = slotAt(slot);
  if (!s) return false;
  if (width != s->width || height != s->height) {
    std::free(s->mask);
    s->mask = nullptr;
    if (width > 0 && height > 0) {
      s->mask = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(width) * static_cast<size_t>(height), 1));
    }
    s->dirty = true;
  }
  if (!s->dirty) return false;
  s->width = width;
  s->height = height;
  if (setupTextSurface(&s->surface, width, height) != 0) releaseTextSurface(&s->surface);
  s->font.face = -1;
  s->dirty = false;
  return true;
}

void markTextSlotDirty(int slot) {
  if (TextSlot* s = slotAt(slot)) s->dirty = true;
}

void setSlotFont(int slot, const char* face, int32_t points, int32_t weight) {
  TextSlot* s = slotAt(slot);
  if (!s) return;
  if (loadSurfaceFont(face, weight, pointsToPixels(points), &s->font) != 0) s->font.face = -1;
}

bool drawSlotText(int32_t x, int32_t y, const char* text, int slot, TextAlignment alignment) {
  TextSlot* s = slotAt(slot);
  if (!s || !text) return false;
  // At most kMaxLineLength bytes, cut between characters.
  size_t whole = strnlen(text, kMaxLineLength + 3);  // shows whole a character across the limit
  int32_t length = static_cast<int32_t>(wholeCharacterPrefix(text, whole, kMaxLineLength));
  for (int32_t i = 0; i < length; i++) textState.line[i] = text[i] == '_' ? ' ' : text[i];
  textState.line[length] = '\0';
  SurfaceAlign align = alignment == CentreTop ? AlignCentreTop : AlignLeftTop;
  return drawSurfaceText(&s->surface, &s->font, x, y, textState.line, length, align) == 0;
}

void readSlotMask(int slot) {
  TextSlot* s = slotAt(slot);
  if (!s || !s->mask) return;
  if (s->surface.pixels && s->surface.width == s->width && s->surface.height == s->height) {
    readTextSurface(&s->surface, s->mask);
  } else {
    std::memset(s->mask, 0, static_cast<size_t>(s->width) * static_cast<size_t>(s->height));
  }
}

void blitSlotToHost(uint32_t* hostPixels, int32_t pitch, int32_t firstRow, uint32_t colour, int slot) {
  const TextSlot* s = slotAt(slot);
  if (!s || !s->mask || !hostPixels) return;
  const FrameGeometry& frame = frameGeometry();
  int32_t columns = s->width < frame.width ? s->width : frame.width;
  for (int32_t i = 0; i < s->height; i++) {
    int32_t row = firstRow + i;
    if (row >= frame.height) break;
    if (row < 0) continue;
    const uint8_t* in = s->mask + static_cast<size_t>(i) * static_cast<size_t>(s->width);
    uint32_t* out = hostPixels + static_cast<std::ptrdiff_t>(row) * pitch;
    for (int32_t j = 0; j < columns; j++) {
      if (in[j]) out[j] = colour;
    }
  }
}

void burnSlotIntoPicture(uint8_t* picture, uint8_t value, int slot) {
  const TextSlot* s = slotAt(slot);
  if (!s || !s->mask || !picture) return;
  const FrameGeometry& frame = frameGeometry();
  int32_t rows = s->height < frame.pictureHeight ? s->height : frame.pictureHeight;
  int32_t columns = s->width < frame.width ? s->width : frame.width;
  for (int32_t i = 0; i < rows; i++) {
    const uint8_t* in = s->mask + static_cast<size_t>(i) * static_cast<size_t>(s->width);
    uint8_t* out = picture + static_cast<size_t>(i) * static_cast<size_t>(frame.width);
    for (int32_t j = 0; j < columns; j++) {
      if (in[j]) out[j] = value;
    }
  }
}

const uint8_t* slotMask(int slot, int32_t* width, int32_t* height) {
  const TextSlot* s = slotAt(slot);
  *width = s ? s->width : 0;
  *height = s ? s->height : 0;
  return s ? s->mask : nullptr;
}

void setSlotMaskByte(int slot, int32_t row, int32_t column, uint8_t value) {
  TextSlot* s = slotAt(slot);
  if (!s || !s->mask || row < 0 || row >= s->height || column < 0 || column >= s->width) return;
  s->mask[static_cast<size_t>(row) * static_cast<size_t>(s->width) + static_cast<size_t>(column)] = value;
}

void resetTextSlots() {
  for (TextSlot& s : textState.slots) {
    std::free(s.mask);
    releaseTextSurface(&s.surface);
    s = TextSlot{};
    s.font.face = -1;
  }
}

}  // namespace gloam
