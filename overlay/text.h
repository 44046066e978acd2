// Text slots: off-screen surfaces of the host frame's size on which text is
// drawn white on black once, and the one-byte masks read back from them that
// are stamped into the host pixels or burnt into the picture frame after frame.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kTextSlots = 5;  // 0 song title, 1 title screen, 2 script names, 3 script reports, 4 on-screen display

enum TextAlignment : int {
  LeftTop = 0,
  CentreTop = 1,
};

// True when the slot was set up afresh and its text must be drawn now.
bool prepareTextSlot(int32_t width, int32_t height, int slot);
void markTextSlotDirty(int slot);
void setSlotFont(int slot, const char* face, int32_t points, int32_t weight);
// True when the text was drawn.
bool drawSlotText(int32_t x, int32_t y, const char* text, int slot, TextAlignment alignment);
void readSlotMask(int slot);
void blitSlotToHost(uint32_t* hostPixels, int32_t pitch, int32_t firstRow, uint32_t colour, int slot);
// The same stamp with colour mixed over the pixels by opacity / 256 (256: as above).
void blendSlotToHost(uint32_t* hostPixels, int32_t pitch, int32_t firstRow, uint32_t colour, int32_t opacity,
                     int slot);
void burnSlotIntoPicture(uint8_t* picture, uint8_t value, int slot);
// Clears the whole picture to 0, then burns the slot into it as above.
void burnSlotIntoBlankPicture(uint8_t* picture, uint8_t value, int slot);

// The slot's mask (width * height bytes) and size, for tests.
const uint8_t* slotMask(int slot, int32_t* width, int32_t* height);
// Sets one mask byte, for tests that need a mask of known pixels.
void setSlotMaskByte(int slot, int32_t row, int32_t column, uint8_t value);
// Character height in pixels for a point size on the 96-pixel-an-inch screen.
int32_t pointsToPixels(int32_t points);
void resetTextSlots();

}  // namespace gloam
