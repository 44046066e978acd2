// The on-screen display: the host's lines drawn into their own text slot when
// they change and stamped over the host's pixels, on a darkened band so they
// read over any picture, until their time is over.
#include "overlay/osd.h"

#include <cstring>

#include "engine/frame.h"
#include "overlay/text.h"
#include "platform/clock.h"

namespace gloam {

constexpr int kOsdSlot = 4;
constexpr int32_t kOsdWeight = 700;

static struct {
  char lines[kOsdLines][kOsdLineSize];
  int count;
  int32_t until;  // tick the display goes
  bool dirty;     // the slot must be drawn again
} osd;

void showOnScreen(const char* text, int32_t seconds) {
  osd.count = 0;
  if (!text || !text[0] || seconds <= 0) return;
  if (seconds > kOsdLongestSeconds) seconds = kOsdLongestSeconds;
  const char* p = text;
  while (*p && osd.count < kOsdLines) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    size_t kept = n < static_cast<size_t>(kOsdLineSize - 1) ? n : static_cast<size_t>(kOsdLineSize - 1);
    char* line = osd.lines[osd.count++];
    memcpy(line, p, kept);
    line[kept] = '\0';
    for (char* c = line; *c; c++)
      if (*c == '\r' || *c == '\t') *c = ' ';
    p += n;
    if (*p == '\n') p++;
  }
  osd.until = tickAfter(tickNow(), seconds * 1000);
  osd.dirty = true;
}

// Halves the pixels of rows first to first + count of the host frame.
static void darkenRows(uint32_t* pixels, int32_t pitch, int32_t width, int32_t first, int32_t count) {
  for (int32_t y = first; y < first + count; y++) {
    uint32_t* row = pixels + static_cast<int64_t>(y) * pitch;
    for (int32_t x = 0; x < width; x++) row[x] = (row[x] >> 1) & 0x7F7F7F;
  }
}

void drawOnScreenDisplay() {
  if (osd.count == 0) return;
  if (tickReached(tickNow(), osd.until)) {
    osd.count = 0;
    return;
  }
  const FrameGeometry& frame = frameGeometry();
  int32_t rowHeight = frame.pictureHeight / 18;
  if (rowHeight < 8) rowHeight = 8;
  int32_t top = frame.pictureHeight / 12;
  if (osd.dirty) markTextSlotDirty(kOsdSlot);
  if (prepareTextSlot(frame.width, frame.height, kOsdSlot)) {
    setSlotFont(kOsdSlot, "verdana", rowHeight * 3 / 4, kOsdWeight);
    for (int i = 0; i < osd.count; i++) drawSlotText(10, top + i * rowHeight, osd.lines[i], kOsdSlot, LeftTop);
    readSlotMask(kOsdSlot);
    osd.dirty = false;
  }
  int32_t bandTop = frame.topBar + top - rowHeight / 4;
  int32_t bandRows = osd.count * rowHeight + rowHeight / 2;
  if (bandTop < 0) bandTop = 0;
  if (bandTop + bandRows > frame.height) bandRows = frame.height - bandTop;
  if (bandRows > 0) darkenRows(frame.hostPixels, frame.pitch, frame.width, bandTop, bandRows);
  blitSlotToHost(frame.hostPixels, frame.pitch, frame.topBar, kOsdColour, kOsdSlot);
}

int onScreenLineCount() { return osd.count; }

const char* onScreenLine(int i) { return i >= 0 && i < osd.count ? osd.lines[i] : nullptr; }

void resetOnScreenDisplay() {
  osd.count = 0;
  osd.dirty = false;
}

}  // namespace gloam
