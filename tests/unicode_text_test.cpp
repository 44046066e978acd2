// Text in any alphabet: UTF-8 decoded to code points (a byte that starts no
// well-formed character read as Latin-1), each character drawn in a face
// that has it through fontconfig's fallback, and the cuts of byte-counted
// stores falling between characters. The test's fonts are DejaVu and one
// Noto CJK face, so the fallback has somewhere to go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "overlay/text.h"
#include "platform/text_surface.h"
#include "common/utf8.h"

namespace gloam {
namespace {

constexpr const char* kCjkFace = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
constexpr int32_t kWidth = 900;
constexpr int32_t kHeight = 60;
constexpr int32_t kPoints = 24;

// A folder of the given font files and a fontconfig file naming it alone,
// put in force with the faces looked up afresh.
void useOnlyFonts(const std::string& folder, const std::vector<std::string>& files) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder + "/fonts");
  for (const std::string& file : files) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " (installed by scripts/setup)";
    std::filesystem::create_symlink(file, folder + "/fonts/" + std::filesystem::path(file).filename().string());
  }
  std::string conf = folder + "/fonts.conf";
  FILE* f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "<?xml version=\"1.0\"?>\n<fontconfig><dir>%s/fonts</dir><cachedir>%s/cache</cachedir>"
             "</fontconfig>\n", folder.c_str(), folder.c_str());
  fclose(f);
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  resetSurfaceFonts();
}

const std::vector<std::string> kSuiteFonts = {GLOAM_SOURCE_DIR "/tests/fonts/DejaVuSans-Bold.ttf", kCjkFace};

class UnicodeText : public ::testing::Test {
 protected:
  // Made once a process: the fonts are read once, and repeated runs keep them.
  static void SetUpTestSuite() {
    if (!folder.empty()) return;
    char pattern[] = "/tmp/gloam-unicode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ASSERT_NO_FATAL_FAILURE(useOnlyFonts(folder + "/suite", kSuiteFonts));
    std::atexit([] { std::filesystem::remove_all(folder); });
  }
  void TearDown() override { resetTextSlots(); }

  static std::string folder;
};

std::string UnicodeText::folder;

// The mask of UTF-8 text drawn through a text slot, as the overlays draw it.
std::vector<uint8_t> slotPixels(const char* text) {
  resetTextSlots();
  EXPECT_TRUE(prepareTextSlot(kWidth, kHeight, 0));
  setSlotFont(0, "verdana", kPoints, 700);
  drawSlotText(5, 5, text, 0, LeftTop);
  readSlotMask(0);
  int32_t w, h;
  const uint8_t* mask = slotMask(0, &w, &h);
  return std::vector<uint8_t>(mask, mask + static_cast<size_t>(w) * h);
}

// The pixels of code points drawn directly on a surface with the same font.
std::vector<uint8_t> codePointPixels(const std::vector<uint32_t>& codePoints) {
  TextSurface surface = {};
  EXPECT_EQ(setupTextSurface(&surface, kWidth, kHeight), 0);
  SurfaceFont font;
  EXPECT_EQ(loadSurfaceFont("verdana", 700, pointsToPixels(kPoints), &font), 0);
  drawSurfaceCodePoints(&surface, &font, 5, 5, codePoints.data(),
                        static_cast<int32_t>(codePoints.size()), AlignLeftTop);
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight);
  readTextSurface(&surface, pixels.data());
  releaseTextSurface(&surface);
  return pixels;
}

// Each byte of the text taken as a Latin-1 character, as drawing used to.
std::vector<uint32_t> latin1(const char* text) {
  std::vector<uint32_t> out;
  for (const char* p = text; *p; p++) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

long ink(const std::vector<uint8_t>& pixels) {
  long n = 0;
  for (uint8_t p : pixels) n += p != 0;
  return n;
}

TEST_F(UnicodeText, EveryAlphabetIsDrawnAsItsCodePoints) {
  struct Case {
    const char* name;
    const char* utf8;
    std::vector<uint32_t> codePoints;
  } cases[] = {
      {"all four", "Björk Ωμέγα Тест 東京",
       {'B', 'j', 0xF6, 'r', 'k', ' ', 0x3A9, 0x3BC, 0x3AD, 0x3B3, 0x3B1, ' ', 0x422, 0x435,
        0x441, 0x442, ' ', 0x6771, 0x4EAC}},
      {"CJK alone, from the fallback face", "東京", {0x6771, 0x4EAC}},
      // Right to left and joined: meem alone, lam-alef, initial seen.
      {"Arabic", "سلام", {0xFEE1, 0xFEFC, 0xFEB3}},
      {"Arabic inside a left-to-right line", "A سلام B", {'A', ' ', 0xFEE1, 0xFEFC, 0xFEB3, ' ', 'B'}},
      {"Hebrew", "שלום", {0x5DD, 0x5D5, 0x5DC, 0x5E9}},
      {"Latin-1 bytes that are not UTF-8", "Caf\xE9 \xC0", {'C', 'a', 'f', 0xE9, ' ', 0xC0}},
      {"a character no face has is left out", "A\xF4\x8F\xBF\xBD" "B", {'A', 'B'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> drawn = slotPixels(c.utf8);
    EXPECT_GT(ink(drawn), 20 * static_cast<long>(c.codePoints.size()) / 2);
    EXPECT_EQ(drawn, codePointPixels(c.codePoints));
    if (latin1(c.utf8) != c.codePoints) {
      EXPECT_NE(drawn, codePointPixels(latin1(c.utf8)));
    }
  }
  // Left-to-right text keeps its order, mirrored brackets only in
  // right-to-left runs.
  struct Order {
    std::vector<uint32_t> logical, visual;
  } orders[] = {
      {{'a', 'b', '(', 'c', ')'}, {'a', 'b', '(', 'c', ')'}},
      {{0x5D0, '(', 0x5D1, ')'}, {'(', 0x5D1, ')', 0x5D0}},
      {{}, {}},
  };
  for (const Order& o : orders) {
    std::vector<uint32_t> out(o.logical.size() + 1);
    int32_t n = visualOrder(o.logical.data(), static_cast<int32_t>(o.logical.size()), out.data());
    out.resize(n);
    EXPECT_EQ(out, o.visual);
  }
  // The fallback really drew the CJK: each character alone has ink.
  EXPECT_GT(ink(codePointPixels({0x6771})), 50);
  EXPECT_GT(ink(codePointPixels({0x4EAC})), 50);
}

// The code points of UTF-8 text.
std::vector<uint32_t> decoded(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    at += decodeUtf8(text.data() + at, text.size() - at, &c);
    out.push_back(c);
  }
  return out;
}

// A right-to-left title too wide for the line keeps its first words, in
// reading order, and loses its end: what is drawn is the line of a
// beginning of the text, and that beginning holds the first word.
TEST_F(UnicodeText, RightToLeftLinesTooWideLoseTheirEnd) {
  std::string hebrew = "ראשון", arabic = "البداية";
  for (int i = 0; i < 12; i++) hebrew += " שתיים שלוש", arabic += " كلمة أخرى";
  const struct {
    const char* name;
    std::string text;
    size_t firstWord;  // characters
  } cases[] = {{"Hebrew", hebrew, 5}, {"Arabic", arabic, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> logical = decoded(c.text);
    std::vector<uint8_t> drawn = slotPixels(c.text.c_str());
    std::vector<uint32_t> visual(logical.size());
    visual.resize(visualOrder(logical.data(), static_cast<int32_t>(logical.size()), visual.data()));
    ASSERT_NE(drawn, codePointPixels(visual)) << "the whole line does not fit";
    size_t kept = 0;
    for (size_t k = logical.size() - 1; k > 0 && kept == 0; k--) {
      std::vector<uint32_t> beginning(k);
      beginning.resize(visualOrder(logical.data(), static_cast<int32_t>(k), beginning.data()));
      if (codePointPixels(beginning) == drawn) kept = k;
    }
    EXPECT_GT(kept, c.firstWord) << "the line drawn is a beginning of the text, with its first word";
  }
}

// An emoji whose only face is a colour bitmap one is drawn from its bitmap,
// scaled to the text; with an outline face for it as well, the outline is
// chosen before the bitmaps, whatever order fontconfig lists them in.
TEST_F(UnicodeText, EmojiAreDrawnFromATextFaceOrTheColourBitmaps) {
  const std::string text = GLOAM_SOURCE_DIR "/tests/fonts/DejaVuSans-Bold.ttf";
  const std::string colour = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  const std::string outline = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
  const std::vector<uint32_t> note = {0x1F3B5};  // MUSICAL NOTE
  std::string scratch = folder + "/emoji";
  ASSERT_NO_FATAL_FAILURE(useOnlyFonts(scratch, {text, colour}));
  std::vector<uint8_t> fromBitmap = codePointPixels(note);
  EXPECT_GT(ink(fromBitmap), 200) << "drawn from the colour face alone";
  EXPECT_GT(ink(slotPixels("A\xF0\x9F\x8E\xB5" "B")), ink(slotPixels("AB")) + 200) << "among letters";
  ASSERT_NO_FATAL_FAILURE(useOnlyFonts(scratch, {text, outline}));
  std::vector<uint8_t> fromOutline = codePointPixels(note);
  EXPECT_GT(ink(fromOutline), 50);
  ASSERT_NO_FATAL_FAILURE(useOnlyFonts(scratch, {text, colour, outline}));
  EXPECT_EQ(codePointPixels(note), fromOutline) << "the outline face comes before the bitmaps";
  EXPECT_NE(fromOutline, fromBitmap);
  ASSERT_NO_FATAL_FAILURE(useOnlyFonts(folder + "/suite", kSuiteFonts));
}

TEST_F(UnicodeText, CentredTextCountsEveryFacesAdvance) {
  // "東京" centred on x: its ink straddles x about equally.
  resetTextSlots();
  ASSERT_TRUE(prepareTextSlot(kWidth, kHeight, 1));
  setSlotFont(1, "verdana", kPoints, 700);
  drawSlotText(kWidth / 2, 5, "東京", 1, CentreTop);
  readSlotMask(1);
  int32_t w, h;
  const uint8_t* mask = slotMask(1, &w, &h);
  int32_t left = w, right = -1;
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++)
      if (mask[y * w + x]) left = std::min(left, x), right = std::max(right, x);
  ASSERT_GE(right, left);
  EXPECT_NEAR((left + right) / 2.0, kWidth / 2.0, 4.0);
}

TEST_F(UnicodeText, DecodingAndWholeCharacterCuts) {
  struct Case {
    const char* bytes;
    uint32_t codePoint;
    int length;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE6\x9D\xB1", 0x6771, 3},
      {"\xF0\x9F\x8E\xB5", 0x1F3B5, 4},
      {"\xC0\x80", 0xC0, 1},          // overlong: the byte alone, as Latin-1
      {"\xED\xA0\x80", 0xED, 1},      // a surrogate
      {"\xF4\x90\x80\x80", 0xF4, 1},  // past U+10FFFF
      {"\xE6\x9D", 0xE6, 1},          // cut short
      {"\x80", 0x80, 1},              // a stray continuation byte
      {"\xFF", 0xFF, 1},
  };
  for (const Case& c : cases) {
    uint32_t codePoint = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, strlen(c.bytes), &codePoint), c.length) << c.bytes;
    EXPECT_EQ(codePoint, c.codePoint) << c.bytes;
  }
  struct Cut {
    const char* text;
    size_t limit;
    size_t prefix;
  } cuts[] = {
      {"aé", 2, 1}, {"aé", 3, 3}, {"東京", 5, 3}, {"東京", 6, 6}, {"\xE9\xE9\xE9", 2, 2},
      {"", 5, 0},   {"abc", 0, 0},
  };
  for (const Cut& c : cuts)
    EXPECT_EQ(wholeCharacterPrefix(c.text, strlen(c.text), c.limit), c.prefix) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace gloam
