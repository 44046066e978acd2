// The title screen: the product name and the credit line, centred and sized
// from the picture height, burnt as index 255 into a freshly cleared picture
// in place of the warp until the first movemap is shown.
#include "overlay/title.h"

#include "engine/frame.h"
#include "overlay/text.h"

namespace gloam {

constexpr int kTitleSlot = 1;
constexpr int32_t kBoldWeight = 700;
constexpr uint8_t kTextIndex = 255;  // the palette index text is burnt in

void drawTitleScreen() {
  const FrameGeometry& frame = frameGeometry();
  uint8_t* picture = currentPicture().pixels;
  if (!picture) return;
  int32_t w = frame.width;
  int32_t h = frame.pictureHeight;
  if (prepareTextSlot(w, frame.height, kTitleSlot)) {
    int32_t u = h / 8;
    setSlotFont(kTitleSlot, "verdana", u * 15 / 10, kBoldWeight);
    drawSlotText(w / 2, h / 2 - 2 * u, "Gloam", kTitleSlot, CentreTop);
    setSlotFont(kTitleSlot, "verdana", u * 9 / 10, kBoldWeight);
    drawSlotText(w / 2, h / 2, "tarn :: quill", kTitleSlot, CentreTop);
    readSlotMask(kTitleSlot);
  }
  // The slot draws on its own surface, so clearing the picture after it
  // gives the same bytes, and clearing and burning run as one pass.
  burnSlotIntoBlankPicture(picture, kTextIndex, kTitleSlot);
}

}  // namespace gloam
