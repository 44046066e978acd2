// Text slots: set-up and dirty logic, point sizes, where drawn text lands in
// the mask, and how masks are stamped into host pixels and burnt into a picture.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/settings.h"
#include "overlay/text.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

constexpr int32_t kW = 320;
constexpr int32_t kH = 200;

// Sets slot 0 up afresh at kW x kH and draws one text into its mask.
std::vector<uint8_t> drawOne(const char* text, int32_t x, int32_t y, int32_t points,
                             TextAlignment alignment = LeftTop, int32_t weight = 700) {
  markTextSlotDirty(0);
  EXPECT_TRUE(prepareTextSlot(kW, kH, 0));
  setSlotFont(0, "verdana", points, weight);
  EXPECT_TRUE(drawSlotText(x, y, text, 0, alignment));
  readSlotMask(0);
  return maskCopy(0);
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTextSlots();
    resetFrame();
    resetSettings();
  }
  void TearDown() override { resetTextSlots(); }
};

// Text is drawn with the faces shipped in tests/fonts, whatever the machine
// has installed: they are the only fonts fontconfig offers a test.
TEST_F(TextTest, TheOnlyFontsAreTheTestFonts) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  ASSERT_NE(config, nullptr);
  FcPattern* any = FcPatternCreate();
  FcObjectSet* files = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(config, any, files);
  ASSERT_NE(fonts, nullptr);
  EXPECT_EQ(fonts->nfont, 2);  // DejaVu Sans and DejaVu Sans Bold
  const std::string folder = GLOAM_SOURCE_DIR "/tests/fonts/";
  for (int i = 0; i < fonts->nfont; i++) {
    FcChar8* file = nullptr;
    ASSERT_EQ(FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file), FcResultMatch);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file)).rfind(folder, 0), 0u) << file;
  }
  FcFontSetDestroy(fonts);
  FcObjectSetDestroy(files);
  FcPatternDestroy(any);
  FcConfigDestroy(config);
}

TEST_F(TextTest, PointsBecomeCharacterHeightsAt96PixelsAnInch) {
  struct Case {
    int32_t points, pixels;
  } cases[] = {{12, 16}, {9, 12}, {90, 120}, {54, 72}, {18, 24}, {10, 13}, {56, 75}, {44, 59}, {0, 0}, {-12, -16}};
  for (const Case& c : cases) EXPECT_EQ(pointsToPixels(c.points), c.pixels) << c.points;
}

TEST_F(TextTest, SlotIsSetUpOnFirstUseNewSizeAndDirty) {
  int32_t w = 0, h = 0;
  EXPECT_TRUE(prepareTextSlot(64, 32, 0));
  EXPECT_FALSE(prepareTextSlot(64, 32, 0));
  ASSERT_NE(slotMask(0, &w, &h), nullptr);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 32);

  EXPECT_TRUE(prepareTextSlot(80, 40, 0));
  EXPECT_FALSE(prepareTextSlot(80, 40, 0));
  slotMask(0, &w, &h);
  EXPECT_EQ(w, 80);
  EXPECT_EQ(h, 40);

  EXPECT_TRUE(prepareTextSlot(80, 40, 2));
  markTextSlotDirty(0);
  EXPECT_FALSE(prepareTextSlot(80, 40, 2)) << "slots are independent";
  EXPECT_TRUE(prepareTextSlot(80, 40, 0));
  EXPECT_FALSE(prepareTextSlot(80, 40, 0));
}

TEST_F(TextTest, FreshSetUpStartsFromABlackSurface) {
  drawOne("Hello", 5, 5, 12);
  ASSERT_GT(inkBox(0).count, 0);
  markTextSlotDirty(0);
  ASSERT_TRUE(prepareTextSlot(kW, kH, 0));
  readSlotMask(0);
  EXPECT_EQ(inkBox(0).count, 0);
}

TEST_F(TextTest, MasksHoldOnly0And255) {
  for (int32_t weight : {400, 700}) {
    std::vector<uint8_t> mask = drawOne("Gloam quill 0123 \xC9\xE9", 3, 10, 30, LeftTop, weight);
    int32_t lit = 0;
    for (uint8_t b : mask) {
      ASSERT_TRUE(b == 0 || b == 255) << int(b);
      lit += b == 255;
    }
    EXPECT_GT(lit, 100) << weight;
  }
}

TEST_F(TextTest, BoldIsHeavierThanRegular) {
  drawOne("Heavy text", 5, 5, 24, LeftTop, 400);
  int32_t regular = inkBox(0).count;
  drawOne("Heavy text", 5, 5, 24, LeftTop, 700);
  EXPECT_GT(inkBox(0).count, regular * 11 / 10);
}

TEST_F(TextTest, UnderscoreIsDrawnAsASpace) {
  std::vector<uint8_t> underscored = drawOne("two_words", 5, 5, 18);
  std::vector<uint8_t> spaced = drawOne("two words", 5, 5, 18);
  EXPECT_EQ(underscored, spaced);
  drawOne("___", 5, 5, 18);
  EXPECT_EQ(inkBox(0).count, 0);
}

TEST_F(TextTest, BytesAreLatin1Characters) {
  std::vector<uint8_t> plain = drawOne("E", 20, 20, 40);
  Box e = inkBox(0);
  std::vector<uint8_t> accented = drawOne("\xC9", 20, 20, 40);  // E with an acute accent
  Box acute = inkBox(0);
  EXPECT_NE(plain, accented);
  EXPECT_EQ(acute.bottom, e.bottom);
  EXPECT_LT(acute.top, e.top);
}

TEST_F(TextTest, CharacterHeightIsTheEmHeight) {
  // A capital letter is about 0.7 of the em; asked as a cell height it would be
  // about 0.6.
  drawOne("H", 10, 10, 90);  // 120 pixels
  Box h = inkBox(0);
  int32_t inkHeight = h.bottom - h.top + 1;
  EXPECT_GE(inkHeight, 120 * 68 / 100);
  EXPECT_LE(inkHeight, 120 * 76 / 100);
}

TEST_F(TextTest, DrawnTextLiesWhereTheAlignmentPutsIt) {
  struct Case {
    TextAlignment alignment;
    int32_t x, y, points;
  } cases[] = {{LeftTop, 5, 5, 24}, {LeftTop, 40, 90, 12}, {CentreTop, 160, 20, 30}, {CentreTop, 100, 120, 18}};
  for (const Case& c : cases) {
    int32_t px = pointsToPixels(c.points);
    std::vector<uint8_t> at = drawOne("HIH", c.x, c.y, c.points, c.alignment);
    Box box = inkBox(0);
    ASSERT_GT(box.count, 0);
    // The cell's top is at y, so the capitals start a little below it and end
    // on the baseline, within one em of it.
    EXPECT_GE(box.top, c.y);
    EXPECT_LE(box.top, c.y + px / 2);
    EXPECT_GT(box.bottom, c.y + px / 2);
    EXPECT_LT(box.bottom, c.y + px);
    if (c.alignment == LeftTop) {
      EXPECT_GE(box.left, c.x);
      EXPECT_LE(box.left, c.x + px / 4);
    } else {
      EXPECT_LE(std::abs((box.left + box.right) / 2 - c.x), 2);
    }
    // Moving the point moves the text by exactly as much.
    drawOne("HIH", c.x + 7, c.y + 11, c.points, c.alignment);
    Box moved = inkBox(0);
    EXPECT_EQ(moved.top, box.top + 11);
    EXPECT_EQ(moved.left, box.left + 7);
    EXPECT_EQ(moved.count, box.count);
  }
}

TEST_F(TextTest, TextPastTheEdgesIsCutOff) {
  struct Case {
    int32_t x, y;
    bool inkExpected;
  } cases[] = {{kW - 6, 50, true}, {-20, -10, true}, {kW + 10, 50, false}, {5, kH + 5, false}, {-100000, 5, false}};
  for (const Case& c : cases) {
    drawOne("Wide text", c.x, c.y, 24);
    EXPECT_EQ(inkBox(0).count > 0, c.inkExpected) << c.x << "," << c.y;
  }
}

TEST_F(TextTest, NoFontOrNoSurfaceDrawsNothing) {
  ASSERT_TRUE(prepareTextSlot(kW, kH, 0));
  EXPECT_FALSE(drawSlotText(5, 5, "no font chosen", 0, LeftTop));
  setSlotFont(0, "verdana", 0, 700);  // a character height of 0
  EXPECT_FALSE(drawSlotText(5, 5, "too small", 0, LeftTop));
  readSlotMask(0);
  EXPECT_EQ(inkBox(0).count, 0);
  EXPECT_FALSE(drawSlotText(5, 5, "never set up", 1, LeftTop));
}

// A host buffer of kHostH rows kPitch pixels apart, and a picture of the
// frame's width and picture height, with every pixel preset.
struct Buffers {
  static constexpr int32_t kHostW = 32, kHostH = 100, kPitch = 40;
  std::vector<uint32_t> host = std::vector<uint32_t>(kHostH * kPitch, 0x11111111u);
  std::vector<uint8_t> picture = std::vector<uint8_t>(kHostW * kHostW, 7);
  Buffers() {
    settings().value[LetterBoxPercent] = 100;  // picture height = width = 32
    setupFrame(host.data(), kHostW, kHostH, kPitch);
  }
};

TEST_F(TextTest, MaskPixelLandsAtFirstRowPlusRowTimesPitch) {
  Buffers b;
  ASSERT_EQ(frameGeometry().pictureHeight, 32);
  ASSERT_TRUE(prepareTextSlot(Buffers::kHostW, Buffers::kHostH, 0));
  readSlotMask(0);
  setSlotMaskByte(0, 5, 7, 255);
  setSlotMaskByte(0, 20, 3, 255);  // host row 100, past the buffer: burnt only
  setSlotMaskByte(0, 40, 9, 255);  // host row 120 and below the picture: neither
  blitSlotToHost(b.host.data(), Buffers::kPitch, 80, 0x00ABCDEF, 0);
  for (size_t i = 0; i < b.host.size(); i++) {
    EXPECT_EQ(b.host[i], i == 85 * Buffers::kPitch + 7 ? 0x00ABCDEFu : 0x11111111u) << i;
  }
  burnSlotIntoPicture(b.picture.data(), 255, 0);
  for (size_t i = 0; i < b.picture.size(); i++) {
    bool lit = i == 5 * Buffers::kHostW + 7 || i == 20 * Buffers::kHostW + 3;
    EXPECT_EQ(b.picture[i], lit ? 255 : 7) << i;
  }
}

TEST_F(TextTest, AllZeroMaskChangesNothing) {
  Buffers b;
  ASSERT_TRUE(prepareTextSlot(Buffers::kHostW, Buffers::kHostH, 2));
  readSlotMask(2);
  std::vector<uint32_t> host = b.host;
  std::vector<uint8_t> picture = b.picture;
  blitSlotToHost(b.host.data(), Buffers::kPitch, 0, 0x00FFFFFF, 2);
  burnSlotIntoPicture(b.picture.data(), 255, 2);
  EXPECT_EQ(b.host, host);
  EXPECT_EQ(b.picture, picture);
}

TEST_F(TextTest, StampedPixelsAreExactlyTheMask) {
  std::vector<uint32_t> host(kW * kH, 0);
  settings().value[LetterBoxPercent] = 50;  // picture 160 rows, top bar 20
  setupFrame(host.data(), kW, kH, kW);
  std::vector<uint8_t> mask = drawOne("Stamp", 10, 10, 36);
  blitSlotToHost(host.data(), kW, 20, 0x00123456, 0);
  for (int32_t r = 0; r < kH; r++) {
    for (int32_t c = 0; c < kW; c++) {
      bool lit = r >= 20 && mask[(r - 20) * kW + c] != 0;
      ASSERT_EQ(host[r * kW + c], lit ? 0x00123456u : 0u) << r << "," << c;
    }
  }
}

// Faults that crashed or corrupted before.
TEST_F(TextTest, HostileTextsDrawWithoutFault) {
  std::string longText(10000, 'W');
  std::string controls = "\x01\x02\t\n\r\x1b\x7f end";
  std::string invalid = "\xC3\x28\xA0\xA1\xE2\x28\xA1\xF0\x90\x28\xBC\xFF\xFE";
  for (const std::string& text : {longText, controls, invalid}) {
    for (TextAlignment alignment : {LeftTop, CentreTop}) {
      std::vector<uint8_t> mask = drawOne(text.c_str(), kW / 2, 5, 20, alignment);
      for (uint8_t b : mask) ASSERT_TRUE(b == 0 || b == 255);
    }
  }
}

}  // namespace
