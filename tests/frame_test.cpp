// Tests of the frame state: the letter box, the row table, the guarded
// pictures and their reallocation, and the output through the palette.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/frame.h"
#include "engine/settings.h"

namespace gloam {
namespace {

// Drives the frame code through free functions whose state outlives a test, so the fixture resets
// frame and settings before and after each one. A test calls setup, which stores the percentage,
// fills a host buffer with kSentinel and hands it to setupFrame; allocatePictures must follow
// before pixels are written, and presentPicture then fills the host buffer. A host pixel still
// equal to kSentinel was not written.
constexpr uint32_t kSentinel = 0xDEADBEEF;

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFrame();
    resetSettings();
  }
  void TearDown() override {
    resetFrame();
    resetSettings();
  }
  // The percentage must be stored before setupFrame, which sizes the bars from it. The pitch
  // counts pixels, not bytes. Sizes of zero or less become 1 for the buffer alone, so host has an
  // element even for a 0 x 0 frame, while setupFrame still gets the raw values.
  void setup(int32_t width, int32_t height, int32_t pitch, int32_t percent) {
    settings().value[LetterBoxPercent] = percent;
    host.assign(static_cast<size_t>(pitch > 0 ? pitch : 1) * (height > 0 ? height : 1), kSentinel);
    setupFrame(host.data(), width, height, pitch);
  }
  std::vector<uint32_t> host;
};

struct LetterBoxCase {
  int32_t width, height, percent;
  int32_t pictureHeight, topBar, bottomStart;
};

// The picture height is width * percent / 100 rounded down and capped at the window height; the
// top bar is half the rest, rounded down. For 641 x 479 at 33 percent: 211 rows, (479 - 211) / 2 =
// 134 above, bottom bar from 134 + 211 = 345. An odd rest makes the bottom bar one row taller.
TEST_F(FrameTest, LetterBoxFollowsThePercentageOfTheWidth) {
  const LetterBoxCase cases[] = {
      {640, 480, 100, 480, 0, 480},
      {640, 480, 50, 320, 80, 400},
      {640, 481, 50, 320, 80, 400},
      {300, 400, 100, 300, 50, 350},
      {641, 479, 33, 211, 134, 345},
      {7, 5, 100, 5, 0, 5},
      {640, 480, 0, 0, 240, 240},  // before any settings: bars only
      {0, 0, 100, 0, 0, 0},
      {0, 9, 100, 0, 4, 4},
  };
  for (const LetterBoxCase& c : cases) {
    setup(c.width, c.height, c.width, c.percent);
    const FrameGeometry& g = frameGeometry();
    EXPECT_EQ(g.pictureHeight, c.pictureHeight) << c.width << "x" << c.height << " " << c.percent;
    EXPECT_EQ(g.topBar, c.topBar) << c.width << "x" << c.height << " " << c.percent;
    EXPECT_EQ(g.bottomStart, c.bottomStart) << c.width << "x" << c.height << " " << c.percent;
  }
}

TEST_F(FrameTest, RowTableFollowsEveryResize) {
  // The row count falls, rises and falls again, so a table kept from an earlier size would give
  // wrong offsets.
  const int32_t sizes[][2] = {{640, 480}, {13, 7}, {20, 600}, {5, 3}};
  for (const auto& s : sizes) {
    setup(s[0], s[1], s[0], 100);
    const int32_t* rows = rowOffsetTable();
    ASSERT_NE(rows, nullptr);
    for (int32_t i = 0; i < s[1]; i++) ASSERT_EQ(rows[i], i * s[0]) << s[0] << "x" << s[1];
  }
}

TEST_F(FrameTest, PicturesAreGuardedZeroedAndReallocatedOnlyOnResize) {
  setup(9, 7, 9, 100);
  EXPECT_EQ(allocatePictures(), 1);
  for (PictureBuffer* p : {&currentPicture(), &sparePicture()}) {
    ASSERT_NE(p->block, nullptr);
    // Pixels start one row and one byte into the block, 9 + 1 = 10, and the same margin follows
    // them: 63 + 18 + 2 = 83 bytes.
    EXPECT_EQ(p->pixels, p->block + 10);
    for (int i = 0; i < 9 * 7 + 2 * 9 + 2; i++) ASSERT_EQ(p->block[i], 0);
  }
  // This mark survives only if the next allocatePictures neither replaces nor clears the buffer.
  currentPicture().pixels[0] = 77;
  setup(9, 7, 9, 100);
  EXPECT_EQ(allocatePictures(), 0);
  EXPECT_EQ(currentPicture().pixels[0], 77);

  // Only the picture's size counts: a taller window with the same picture keeps it.
  setup(9, 20, 9, 80);  // 9 * 80 / 100 = 7 rows
  EXPECT_EQ(allocatePictures(), 0);

  // This block needs 55 + 22 + 2 = 79 bytes, fewer than the 83 before, yet the changed size must
  // still report a reallocation and leave zeroed blocks.
  setup(11, 5, 11, 100);
  EXPECT_EQ(allocatePictures(), 1);
  for (PictureBuffer* p : {&currentPicture(), &sparePicture()})
    for (int i = 0; i < 11 * 5 + 2 * 11 + 2; i++) ASSERT_EQ(p->block[i], 0);
}

TEST_F(FrameTest, SwapExchangesCurrentAndSpare) {
  setup(4, 4, 4, 100);
  ASSERT_EQ(allocatePictures(), 1);
  uint8_t* first = currentPicture().pixels;
  uint8_t* second = sparePicture().pixels;
  ASSERT_NE(first, second);
  swapPictures();
  EXPECT_EQ(currentPicture().pixels, second);
  EXPECT_EQ(sparePicture().pixels, first);
}

TEST_F(FrameTest, PresentWritesBarsAndPaletteAndLeavesPastTheWidthAlone) {
  const int32_t width = 5, height = 8, pitch = 8;  // percent 60: picture 3 rows, bars 2 and 3
  setup(width, height, pitch, 60);
  ASSERT_EQ(allocatePictures(), 1);
  // Each entry repeats its index in the three low bytes, so an output pixel tells its index: row
  // 3, column 2 holds (1 * 5 + 2) * 10 = 70, or 0x464646.
  for (int i = 0; i < kPaletteSize; i++) palette()[i] = 0x00010101u * static_cast<uint32_t>(i);
  for (int i = 0; i < width * 3; i++) currentPicture().pixels[i] = static_cast<uint8_t>(i * 10);
  presentPicture();
  for (int32_t row = 0; row < height; row++) {
    for (int32_t col = 0; col < pitch; col++) {
      uint32_t got = host[row * pitch + col];
      if (col >= width) {
        ASSERT_EQ(got, kSentinel) << row << "," << col;
      } else if (row < 2 || row >= 5) {
        ASSERT_EQ(got, 0u) << row << "," << col;
      } else {
        ASSERT_EQ(got, 0x00010101u * static_cast<uint32_t>(((row - 2) * width + col) * 10))
            << row << "," << col;
      }
    }
  }
}

// Rows wide enough for the loop that reads eight indices at a time, with and
// without a tail, against the rule pixel = palette[index] one at a time.
TEST_F(FrameTest, WideRowsMatchThePaletteRuleOnePixelAtATime) {
  // Widths 16 and 64 divide by eight; 17, 23 and 9 leave tails of 1, 7 and 1. The 23 x 15 case
  // also has bars: 23 * 40 / 100 = 9 rows, from row 3 up to row 12.
  const struct {
    int32_t width, height, pitch, percent;
  } cases[] = {{16, 3, 16, 100}, {17, 5, 20, 100}, {23, 15, 25, 40}, {64, 4, 71, 100}, {9, 2, 9, 100}};
  std::mt19937 gen(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " pitch " << c.pitch);
    setup(c.width, c.height, c.pitch, c.percent);
    ASSERT_EQ(allocatePictures(), 1);
    // The mask clears the top byte, so no palette colour can equal kSentinel and pass for an
    // unwritten pixel.
    for (int i = 0; i < kPaletteSize; i++) palette()[i] = gen() & 0x00FFFFFFu;
    const FrameGeometry& g = frameGeometry();
    uint8_t* pixels = currentPicture().pixels;
    for (int32_t i = 0; i < c.width * g.pictureHeight; i++) pixels[i] = static_cast<uint8_t>(gen());
    presentPicture();
    for (int32_t row = 0; row < c.height; row++) {
      for (int32_t col = 0; col < c.pitch; col++) {
        uint32_t expected = kSentinel;
        if (col < c.width && (row < g.topBar || row >= g.bottomStart)) expected = 0;
        if (col < c.width && row >= g.topBar && row < g.bottomStart)
          expected = palette()[pixels[(row - g.topBar) * c.width + col]];
        ASSERT_EQ(host[row * c.pitch + col], expected) << row << "," << col;
      }
    }
  }
}

TEST_F(FrameTest, BlackPaletteGivesBlackOutput) {
  setup(6, 4, 6, 100);
  ASSERT_EQ(allocatePictures(), 1);
  // The indices run from 1 to 254, so black output has to come from the palette lookup and not
  // from zero pixels.
  for (int i = 0; i < 24; i++) currentPicture().pixels[i] = static_cast<uint8_t>(i * 11 + 1);
  presentPicture();
  for (uint32_t p : host) ASSERT_EQ(p, 0u);
}

// Faults that crashed or corrupted before.
TEST_F(FrameTest, EmptyAndNegativeSizesDrawNothingAndNeverFault) {
  const int32_t sizes[][3] = {{0, 0, 0}, {0, 10, 0}, {10, 0, 10}, {-4, 6, 4}, {4, -6, 4}};
  for (const auto& s : sizes) {
    setup(s[0], s[1], s[2], 100);
    EXPECT_GE(frameGeometry().pictureHeight, 0);
    allocatePictures();
    presentPicture();
    swapPictures();
  }
  for (uint32_t p : host) EXPECT_TRUE(p == kSentinel || p == 0u);
}

}  // namespace
}  // namespace gloam
