// Text slots: each keeps a text surface of the host frame's size and the mask
// read back from it. Text is drawn only when a slot is set up afresh; every
// other frame the overlays only stamp or burn the kept mask.
#include "overlay/text.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/frame.h"
#include "platform/text_surface.h"
#include "common/utf8.h"
#include "platform/worker_pool.h"

namespace gloam {

constexpr int32_t kMaxLineLength = 1023;  // longest text one draw call takes
constexpr int32_t kPointsPerInch = 72;

struct TextSlot {
  int32_t width;  // size of the last set-up, 0 x 0 before the first
  int32_t height;
  bool dirty;     // set up afresh at the next prepareTextSlot
  uint8_t* mask;  // width * height bytes, 255 under text, 0 elsewhere
  int32_t inkTop;     // rows inkTop to inkEnd - 1 and columns inkLeft to inkRight - 1
  int32_t inkEnd;     // hold every non-zero mask byte; empty when inkTop >= inkEnd
  int32_t inkLeft;
  int32_t inkRight;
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

static void clearInk(TextSlot* s) { s->inkTop = s->inkEnd = s->inkLeft = s->inkRight = 0; }

// Widens the slot's ink box to hold the mask byte at row, column.
static void addInk(TextSlot* s, int32_t row, int32_t column) {
  if (s->inkTop >= s->inkEnd) {
    s->inkTop = row;
    s->inkEnd = row + 1;
    s->inkLeft = column;
    s->inkRight = column + 1;
    return;
  }
  if (row < s->inkTop) s->inkTop = row;
  if (row >= s->inkEnd) s->inkEnd = row + 1;
  if (column < s->inkLeft) s->inkLeft = column;
  if (column >= s->inkRight) s->inkRight = column + 1;
}

// The box of the mask's non-zero bytes, found once after the mask is read,
// so that stamping and burning touch only the rows and columns text covers.
static void findInk(TextSlot* s) {
  clearInk(s);
  for (int32_t i = 0; i < s->height; i++) {
    const uint8_t* row = s->mask + static_cast<size_t>(i) * static_cast<size_t>(s->width);
    int32_t left = 0;
    while (left < s->width && row[left] == 0) left++;
    if (left == s->width) continue;
    int32_t right = s->width - 1;
    while (row[right] == 0) right--;
    addInk(s, i, left);
    addInk(s, i, right);
  }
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
    clearInk(s);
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
    findInk(s);
  } else {
    std::memset(s->mask, 0, static_cast<size_t>(s->width) * static_cast<size_t>(s->height));
    clearInk(s);
  }
}

// One stamp or burn of a slot's mask, shared by its bands: mask rows
// firstRow + band rows, columns left to right - 1, into out with rows
// outStride apart, starting at out row outRow. A host stamp writes colour,
// a burn writes value, a blank burn clears each row first.
struct MaskPass {
  const TextSlot* slot;
  int32_t firstRow;  // the mask row of band row 0
  int32_t left;
  int32_t right;
  uint32_t* host;    // the host pixels, or null for a burn
  uint8_t* picture;  // the picture, for a burn
  std::ptrdiff_t stride;  // pixels from one output row to the next
  std::ptrdiff_t outRow;  // the output row of mask row 0
  uint32_t colour;
  uint8_t value;
  int32_t clearWidth;  // bytes cleared in each picture row before the burn, 0 for none
  int32_t opacity;     // a host stamp's share of colour, 0 to 256; below 256 it mixes with the pixel
};

// colour mixed over pixel by opacity / 256, channel by channel.
static uint32_t mixPixel(uint32_t pixel, uint32_t colour, int32_t opacity) {
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    int32_t p = static_cast<int32_t>(pixel >> shift & 255), c = static_cast<int32_t>(colour >> shift & 255);
    out |= static_cast<uint32_t>(p + ((c - p) * opacity >> 8)) << shift;
  }
  return out;
}

static void maskBand(void* context, int32_t first, int32_t end) {
  const MaskPass& m = *static_cast<const MaskPass*>(context);
  const TextSlot* s = m.slot;
  for (int32_t band = first; band < end; band++) {
    int32_t i = m.firstRow + band;
    std::ptrdiff_t out = (m.outRow + i) * m.stride;
    if (m.clearWidth > 0) std::memset(m.picture + out, 0, static_cast<size_t>(m.clearWidth));
    if (i < s->inkTop || i >= s->inkEnd) continue;
    const uint8_t* in = s->mask + static_cast<size_t>(i) * static_cast<size_t>(s->width);
    if (m.host) {
      uint32_t* row = m.host + out;
      if (m.opacity >= 256) {
        for (int32_t j = m.left; j < m.right; j++) {
          if (in[j]) row[j] = m.colour;
        }
      } else {
        for (int32_t j = m.left; j < m.right; j++) {
          if (in[j]) row[j] = mixPixel(row[j], m.colour, m.opacity);
        }
      }
    } else {
      uint8_t* row = m.picture + out;
      for (int32_t j = m.left; j < m.right; j++) {
        if (in[j]) row[j] = m.value;
      }
    }
  }
}

void blitSlotToHost(uint32_t* hostPixels, int32_t pitch, int32_t firstRow, uint32_t colour, int slot) {
  blendSlotToHost(hostPixels, pitch, firstRow, colour, 256, slot);
}

void blendSlotToHost(uint32_t* hostPixels, int32_t pitch, int32_t firstRow, uint32_t colour, int32_t opacity,
                     int slot) {
  const TextSlot* s = slotAt(slot);
  if (!s || !s->mask || !hostPixels) return;
  const FrameGeometry& frame = frameGeometry();
  int32_t columns = s->width < frame.width ? s->width : frame.width;
  // Mask rows that land above the host's first row or below its last are skipped.
  int32_t top = s->inkTop > -firstRow ? s->inkTop : -firstRow;
  int32_t end = s->inkEnd;
  if (int64_t{firstRow} + end > frame.height) end = frame.height - firstRow;
  int32_t right = s->inkRight < columns ? s->inkRight : columns;
  if (top >= end || s->inkLeft >= right) return;
  MaskPass pass = {s, top, s->inkLeft, right, hostPixels, nullptr, pitch, firstRow, colour, 0, 0, opacity};
  runInBands(maskBand, &pass, end - top);
}

void burnSlotIntoPicture(uint8_t* picture, uint8_t value, int slot) {
  const TextSlot* s = slotAt(slot);
  if (!s || !s->mask || !picture) return;
  const FrameGeometry& frame = frameGeometry();
  int32_t end = s->inkEnd < frame.pictureHeight ? s->inkEnd : frame.pictureHeight;
  int32_t columns = s->width < frame.width ? s->width : frame.width;
  int32_t right = s->inkRight < columns ? s->inkRight : columns;
  if (s->inkTop >= end || s->inkLeft >= right) return;
  MaskPass pass = {s, s->inkTop, s->inkLeft, right, nullptr, picture, frame.width, 0, 0, value, 0, 256};
  runInBands(maskBand, &pass, end - s->inkTop);
}

void burnSlotIntoBlankPicture(uint8_t* picture, uint8_t value, int slot) {
  const FrameGeometry& frame = frameGeometry();
  if (!picture || frame.width <= 0 || frame.pictureHeight <= 0) return;
  const TextSlot* s = slotAt(slot);
  static const TextSlot kNoInk = {};
  if (!s || !s->mask) s = &kNoInk;
  int32_t columns = s->width < frame.width ? s->width : frame.width;
  int32_t right = s->inkRight < columns ? s->inkRight : columns;
  int32_t left = s->inkLeft < right ? s->inkLeft : right;
  // Rows past the mask's last are only cleared: the ink box never reaches them.
  MaskPass pass = {s, 0, left, right, nullptr, picture, frame.width, 0, 0, value, frame.width, 256};
  runInBands(maskBand, &pass, frame.pictureHeight);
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
  if (value != 0) addInk(s, row, column);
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
