// The title screen, the song-title overlay and the script-name overlay: where
// their text lands, how the song is asked for and split, when it is stamped
// and burnt, and how clicks show and end the script names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/colormap.h"
#include "engine/library.h"
#include "host/pipeline.h"
#include "engine/frame.h"
#include "engine/movemap.h"
#include "engine/settings.h"
#include "engine/waveform.h"
#include "host/settings_file.h"
#include "overlay/overlays.h"
#include "overlay/text.h"
#include "overlay/title.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

constexpr uint32_t kInk = 0x00C0FFEE;  // palette entry 255 while testing

// A host frame set up as the render call does it, with the pictures allocated
// and palette entry 255 set.
struct Frame {
  int32_t w, h;
  std::vector<uint32_t> host;
  Frame(int32_t width, int32_t height, int32_t percent) : w(width), h(height), host(width * height, 0) {
    settings().value[LetterBoxPercent] = percent;
    setupFrame(host.data(), w, h, w);
    allocatePictures();
    palette()[255] = kInk;
  }
  size_t pictureBytes() const { return static_cast<size_t>(w) * frameGeometry().pictureHeight; }
  void clear() {
    std::fill(host.begin(), host.end(), 0u);
    std::memset(currentPicture().pixels, 0, pictureBytes());
  }
  int32_t firstStampedRow() const {
    for (size_t i = 0; i < host.size(); i++)
      if (host[i] == kInk) return static_cast<int32_t>(i / w);
    return -1;
  }
  bool stamped() const { return firstStampedRow() >= 0; }
  bool burnt() const {
    const uint8_t* p = currentPicture().pixels;
    return std::find(p, p + pictureBytes(), 255) != p + pictureBytes();
  }
};

// The host's song object: answers from two texts, null when unset, and counts
// what it hands out and gets back.
class FakeHost : public QueryInterface {
 public:
  std::string title, author;
  bool titleNull = false, authorNull = false;
  std::vector<std::string> keys;
  int handedOut = 0, handedBack = 0;

  const char* getString(const char* key) override {
    keys.push_back(key);
    bool isTitle = std::strcmp(key, "currentsongtitle") == 0;
    if (isTitle ? titleNull : authorNull) return nullptr;
    handedOut++;
    return strdup((isTitle ? title : author).c_str());
  }
  void freeString(const char* text) override {
    handedBack++;
    std::free(const_cast<char*>(text));
  }
};

class OverlaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    resetFrame();
    resetTextSlots();
    resetOverlays();
    resetColormap();
    resetWaveform();
    resetMovemap();
  }
  void TearDown() override {
    setQueryInterface(nullptr);
    resetTextSlots();
    resetFrame();
  }
};

TEST_F(OverlaysTest, TitleScreenIsCentredAndSizedFromThePictureHeight) {
  struct Case {
    int32_t hostW, hostH, percent;
    int32_t nameTop, namePixels, creditTop, creditPixels;
  } cases[] = {
      {640, 480, 100, 120, 120, 240, 72},  // u 60: 90 and 54 points
      {640, 100, 100, 26, 24, 50, 13},     // u 12: 18 and 10 points
      {640, 480, 50, 80, 80, 160, 48},     // letter-boxed to 320 rows: u 40
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostH * 1000 + c.percent);
    resetTextSlots();
    resetFrame();
    Frame f(c.hostW, c.hostH, c.percent);
    std::memset(currentPicture().pixels, 9, f.pictureBytes());
    drawTitleScreen();
    Box name = inkBox(1, 0, c.creditTop);
    Box credit = inkBox(1, c.creditTop);
    ASSERT_GT(name.count, 0);
    ASSERT_GT(credit.count, 0);
    EXPECT_GE(name.top, c.nameTop);
    EXPECT_LE(name.top, c.nameTop + c.namePixels / 2);
    EXPECT_LT(name.bottom, c.nameTop + c.namePixels);
    EXPECT_GE(credit.top, c.creditTop);
    EXPECT_LE(credit.top, c.creditTop + c.creditPixels / 2);
    EXPECT_LT(credit.bottom, c.creditTop + c.creditPixels * 13 / 10);
    EXPECT_LE(std::abs((name.left + name.right) / 2 - c.hostW / 2), c.namePixels / 8);
    EXPECT_LE(std::abs((credit.left + credit.right) / 2 - c.hostW / 2), c.creditPixels / 4);
    EXPECT_GT(name.bottom - name.top, credit.bottom - credit.top);
    // The picture is cleared and holds 255 exactly under the mask.
    std::vector<uint8_t> mask = maskCopy(1);
    const uint8_t* p = currentPicture().pixels;
    for (size_t i = 0; i < f.pictureBytes(); i++) ASSERT_EQ(p[i], mask[i] ? 255 : 0) << i;
  }
}

TEST_F(OverlaysTest, TitleScreenDrawsItsTextOnceAndBurnsItEveryFrame) {
  Frame f(320, 240, 100);
  drawTitleScreen();
  std::vector<uint8_t> first = maskCopy(1);
  EXPECT_FALSE(prepareTextSlot(320, 240, 1)) << "the mask is kept";
  std::memset(currentPicture().pixels, 0, f.pictureBytes());
  drawTitleScreen();
  EXPECT_TRUE(f.burnt());
  EXPECT_EQ(maskCopy(1), first);
}

TEST_F(OverlaysTest, CombinedAnswersAreSplitAtTheFirstSlash) {
  struct Case {
    const char* title;
    const char* author;
    const char* shownTitle;
    const char* shownAuthor;
  } cases[] = {
      {"Intro", "Band", "Intro", "Band"},
      {"Band / Intro", "Band / Intro", "Intro", "Band"},
      {"Band/Intro - Live", "Band/Intro - Live", "Intro - Live", "Band"},
      {"Intro", "Intro", "Intro", "Intro"},
      {"A/B / C", "A/B / C", "C", "A/B"},  // " / " wins over an earlier "/"
      {"A / B / C", "A / B / C", "B / C", "A"},
      {"/x", "/x", "x", ""},
      {"a/b", "c/d", "a/b", "c/d"},  // different answers are never split
  };
  FakeHost host;
  setQueryInterface(&host);
  for (const Case& c : cases) {
    host.title = c.title;
    host.author = c.author;
    querySongInfo();
    EXPECT_STREQ(songTitle(), c.shownTitle) << c.title;
    EXPECT_STREQ(songAuthor(), c.shownAuthor) << c.title;
  }
  EXPECT_EQ(host.handedBack, host.handedOut);
}

TEST_F(OverlaysTest, NullAnswersEmptyTheSong) {
  struct Case {
    bool titleNull, authorNull;
    std::vector<std::string> keys;
    int handedBack;
  } cases[] = {
      {true, false, {"currentsongtitle"}, 0},
      {false, true, {"currentsongtitle", "currentsongauthor"}, 1},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.title = "Intro";
    host.author = "Band";
    setQueryInterface(&host);
    querySongInfo();
    ASSERT_STREQ(songTitle(), "Intro");
    host.keys.clear();
    host.handedBack = 0;
    host.titleNull = c.titleNull;
    host.authorNull = c.authorNull;
    querySongInfo();
    EXPECT_STREQ(songTitle(), "");
    EXPECT_STREQ(songAuthor(), "");
    EXPECT_EQ(host.keys, c.keys);
    EXPECT_EQ(host.handedBack, c.handedBack);
  }
  // Without an object the last song stays.
  FakeHost host;
  host.title = "Kept";
  host.author = "Band";
  setQueryInterface(&host);
  querySongInfo();
  setQueryInterface(nullptr);
  querySongInfo();
  EXPECT_STREQ(songTitle(), "Kept");
}

// Runs frames of the song overlay from frame `from` to `to`, noting which
// frames stamped the host pixels and which burnt the picture.
void runSongFrames(Frame& f, int from, int to, std::vector<int>* stamps, std::vector<int>* burns) {
  for (int frame = from; frame <= to; frame++) {
    f.clear();
    drawSongTitleOverlay();
    if (f.stamped()) stamps->push_back(frame);
    if (f.burnt()) burns->push_back(frame);
  }
}

TEST_F(OverlaysTest, SongIsPolledEvery52FramesShown151FramesThenBurnt) {
  for (const std::string& title : {std::string("Intro"), std::string(300, 't')}) {
    SetUp();
    Frame f(320, 240, 100);
    settings().value[ShowTitles] = 1;
    FakeHost host;
    host.title = title;
    host.author = "Band";
    setQueryInterface(&host);
    std::vector<int> stamps, burns;
    runSongFrames(f, 1, 300, &stamps, &burns);
    ASSERT_EQ(stamps.size(), 151u);
    EXPECT_EQ(stamps.front(), 52);
    EXPECT_EQ(stamps.back(), 202);
    EXPECT_EQ(burns, std::vector<int>{203});
    EXPECT_EQ(host.keys.size(), 10u) << "polls at frames 52, 104, 156, 208 and 260";
    EXPECT_EQ(host.handedBack, 10);
    EXPECT_EQ(std::strlen(songTitle()), std::min<size_t>(title.size(), 255));

    host.title = "Other";  // the next poll, at frame 312, starts a new showing
    stamps.clear();
    burns.clear();
    runSongFrames(f, 301, 320, &stamps, &burns);
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.front(), 312);
    EXPECT_TRUE(burns.empty());
  }
}

// Every store that counts bytes cuts UTF-8 text between characters: the
// 255-byte title and author, the 1023-byte answer and the 255-byte name line.
TEST_F(OverlaysTest, LongTextsAreCutBetweenCharacters) {
  Frame f(320, 240, 100);
  settings().value[ShowTitles] = 1;
  FakeHost host;
  for (int i = 0; i < 200; i++) host.title += "é";                   // 400 bytes
  host.author = "a";
  for (int i = 0; i < 400; i++) host.author += "東";                 // 1201 bytes
  setQueryInterface(&host);
  std::vector<int> stamps, burns;
  runSongFrames(f, 1, 52, &stamps, &burns);
  EXPECT_EQ(std::string(songTitle()), host.title.substr(0, 254));   // 127 whole characters
  EXPECT_EQ(std::string(songAuthor()), host.author.substr(0, 253));  // "a" and 84 of three bytes

  std::string name;
  for (int i = 0; i < 300; i++) name += "ü";
  name += ".scs";
  char out[kScriptNameLineSize];
  formatScriptNameLine(out, "Move: ", name.c_str());
  EXPECT_EQ(std::string(out), "Move: " + name.substr(0, 248));  // 254 bytes: 124 characters
  // Six bytes without an extension: dropping four leaves half a character,
  // which is dropped too rather than shown as a broken byte.
  formatScriptNameLine(out, "Move: ", "東東");
  EXPECT_STREQ(out, "Move: ");
}

TEST_F(OverlaysTest, NullAnswerEndsNothingAndTheSameSongLaterShowsAgain) {
  Frame f(320, 240, 100);
  settings().value[ShowTitles] = 1;
  FakeHost host;
  host.title = "Intro";
  host.author = "Band";
  setQueryInterface(&host);
  std::vector<int> stamps, burns;
  runSongFrames(f, 1, 260, &stamps, &burns);  // shown 52 to 202, burnt at 203
  host.titleNull = true;
  stamps.clear();
  runSongFrames(f, 261, 312, &stamps, &burns);  // poll at 312 answers null
  EXPECT_TRUE(stamps.empty());
  EXPECT_STREQ(songTitle(), "");
  host.titleNull = false;
  runSongFrames(f, 313, 364, &stamps, &burns);  // poll at 364: the same song again
  ASSERT_EQ(stamps, std::vector<int>{364});
}

TEST_F(OverlaysTest, TitlesOffNeverAsksTheHost) {
  Frame f(320, 240, 100);
  FakeHost host;
  host.title = "Intro";
  host.author = "Band";
  setQueryInterface(&host);
  std::vector<int> stamps, burns;
  runSongFrames(f, 1, 200, &stamps, &burns);
  EXPECT_TRUE(host.keys.empty());
  EXPECT_TRUE(stamps.empty());
}

TEST_F(OverlaysTest, SongTextLiesAtTheTopLeftOfThePicture) {
  Frame f(640, 600, 75);  // picture 480 rows under a 60-row bar: u 40
  ASSERT_EQ(frameGeometry().topBar, 60);
  settings().value[ShowTitles] = 1;
  FakeHost host;
  host.title = "Intro";
  host.author = "Band";
  setQueryInterface(&host);
  std::vector<int> stamps, burns;
  runSongFrames(f, 1, 52, &stamps, &burns);
  ASSERT_EQ(stamps, std::vector<int>{52});
  Box author = inkBox(0, 0, 85);  // 56 points: 75 pixels
  Box title = inkBox(0, 85);      // 44 points: 59 pixels, its top at row 2u + 5
  ASSERT_GT(author.count, 0);
  ASSERT_GT(title.count, 0);
  EXPECT_GE(author.top, 5);
  EXPECT_LE(author.top, 5 + 75 / 2);
  EXPECT_GE(author.left, 5);
  EXPECT_LE(author.left, 5 + 75 / 4);
  EXPECT_GE(title.top, 85);
  EXPECT_LE(title.top, 85 + 59 / 2);
  EXPECT_LT(title.bottom, 85 + 59);
  EXPECT_GE(title.left, 5);
  EXPECT_GT(author.bottom - author.top, title.bottom - title.top);
  EXPECT_EQ(f.firstStampedRow(), author.top + 60);
}

TEST_F(OverlaysTest, ScriptNameLinesDropTheExtension) {
  struct Case {
    const char* label;
    const char* name;
    std::string line;
  } cases[] = {
      {"Color: ", "fire.scs", "Color: fire"},
      {"Move: ", "None", "Move: "},
      {"Wave: ", "abc", "Wave: abc"},
      {"Wave: ", "", "Wave: "},
      {"Color: ", "a_b.scs", "Color: a_b"},
      {"Color: ", "Color/ocean.scs", "Color: ocean"},
      {"Move: ", "/home/u/Moves/tunnel.sms", "Move: tunnel"},
  };
  char out[kScriptNameLineSize];
  for (const Case& c : cases) {
    formatScriptNameLine(out, c.label, c.name);
    EXPECT_EQ(out, c.line) << c.name;
  }
  std::string longName(600, 'n');
  formatScriptNameLine(out, "Move: ", longName.c_str());
  EXPECT_EQ(std::strlen(out), 255u);
}

TEST_F(OverlaysTest, ScriptNamesAreFourLinesNearTheBottomLeft) {
  Frame f(640, 480, 100);  // u 60: 54 points, 72 pixels
  toggleScriptNames();
  drawScriptNamesOverlay();
  const int32_t rows[] = {230, 292, 354, 416, 480};
  for (int i = 0; i < 4; i++) {
    Box line = inkBox(2, rows[i], rows[i + 1]);
    ASSERT_GT(line.count, 0) << i;
    EXPECT_LE(line.top, rows[i] + 72 / 2) << i;
    EXPECT_GE(line.left, 5) << i;
    EXPECT_LE(line.left, 5 + 72 / 4) << i;
  }
  EXPECT_EQ(inkBox(2, 0, 230).count, 0);
  // The same lines drawn by hand on another slot give the same mask.
  char color[kScriptNameLineSize], wave[kScriptNameLineSize], move[kScriptNameLineSize];
  formatScriptNameLine(color, "Color: ", colormapShownName());
  formatScriptNameLine(wave, "Wave: ", waveformShownName());
  formatScriptNameLine(move, "Move: ", movemapShownName());
  ASSERT_TRUE(prepareTextSlot(640, 480, 1));
  setSlotFont(1, "verdana", 54, 700);
  drawSlotText(5, 230, "Current Scripts:", 1, LeftTop);
  drawSlotText(5, 292, color, 1, LeftTop);
  drawSlotText(5, 354, wave, 1, LeftTop);
  drawSlotText(5, 416, move, 1, LeftTop);
  readSlotMask(1);
  EXPECT_EQ(maskCopy(2), maskCopy(1));
}

TEST_F(OverlaysTest, ClicksShowAndEndTheScriptNames) {
  Frame f(160, 120, 100);
  struct Step {
    char action;  // 'c' click, 'd' frames drawn
    int times;
    int32_t frames;  // scriptNamesFrames afterwards
  } steps[] = {
      {'c', 1, 150}, {'d', 3, 147}, {'c', 1, 1},   {'d', 1, 0},   {'d', 2, 0},
      {'c', 1, 150}, {'d', 149, 1}, {'c', 1, 150}, {'d', 150, 0}, {'c', 1, 150},
  };
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; i++) {
      if (s.action == 'c') toggleScriptNames();
      else drawScriptNamesOverlay();
    }
    EXPECT_EQ(scriptNamesFrames(), s.frames) << s.action << s.times;
  }
}

TEST_F(OverlaysTest, OneClickStamps150FramesAndTheLastAlsoBurns) {
  Frame f(160, 120, 100);
  toggleScriptNames();
  std::vector<int> stamps, burns;
  for (int frame = 1; frame <= 160; frame++) {
    f.clear();
    drawScriptNamesOverlay();
    if (f.stamped()) stamps.push_back(frame);
    if (f.burnt()) burns.push_back(frame);
  }
  ASSERT_EQ(stamps.size(), 150u);
  EXPECT_EQ(stamps.back(), 150);
  EXPECT_EQ(burns, std::vector<int>{150});
}

// Faults that crashed or corrupted before.
TEST_F(OverlaysTest, HostileSongTextsAreCutAndDrawnWithoutFault) {
  std::string a600(600, 'a'), b9397(9397, 'b'), a2000(2000, 'a'), b7997(7997, 'b');
  struct Case {
    std::string title, author;
    size_t titleLength, authorLength;
  } cases[] = {
      {"\x01\x02\t\n\x7f", "Band\r\n", 5, 6},
      {"\xC3\x28/\xFF\xFE", "\xC3\x28/\xFF\xFE", 2, 2},
      {std::string(10000, 'x'), "Band", 255, 4},
      {a600 + " / " + b9397, a600 + " / " + b9397, 255, 255},
      {a2000 + " / " + b7997, a2000 + " / " + b7997, 255, 255},  // separator past the 1023 read
  };
  for (const Case& c : cases) {
    SetUp();
    Frame f(320, 240, 100);
    settings().value[ShowTitles] = 1;
    FakeHost host;
    host.title = c.title;
    host.author = c.author;
    setQueryInterface(&host);
    std::vector<int> stamps, burns;
    runSongFrames(f, 1, 60, &stamps, &burns);
    EXPECT_EQ(std::strlen(songTitle()), c.titleLength);
    EXPECT_EQ(std::strlen(songAuthor()), c.authorLength);
    EXPECT_EQ(stamps.size(), 9u);
    for (uint8_t b : maskCopy(0)) ASSERT_TRUE(b == 0 || b == 255);
  }
  std::string a255(255, 'a');
  EXPECT_STREQ(songTitle(), a255.c_str());  // the last case was not split
}

}  // namespace

TEST_F(OverlaysTest, RenderedFrameShowsTheSongWhereTheOverlayPutsIt) {
  std::string dir, cwd;
  ASSERT_NO_FATAL_FAILURE(makeTempDir("overlays-frame-", &dir));
  ASSERT_NO_FATAL_FAILURE(enterDir(dir, &cwd));
  resetEngine();
  loadAllLibraries();  // no script folders: the built-in defaults
  openSettings((dir + "/none.ini").c_str());
  settings().value[LetterBoxPercent] = 50;  // 320 x 240 host: 160 picture rows under a 40-row bar
  FakeHost host;
  host.title = "Intro";
  host.author = "Band";
  setQueryInterface(&host);

  const int32_t w = 320, h = 240, pitch = 336;
  std::vector<uint32_t> pixels(static_cast<size_t>(pitch) * h, 0x00ABCDEF);
  SoundFrame sound{};
  for (int frame = 1; frame <= 52; frame++) renderFrame(pixels.data(), w, h, pitch, &sound);

  // Frame 52 polled the song and stamped its mask, shifted down by the bar.
  Box box = inkBox(0);
  ASSERT_GT(box.count, 0);
  EXPECT_GE(box.left, 5);
  EXPECT_GE(box.top, 5);
  EXPECT_LT(box.bottom, 160);
  int32_t mw = 0, mh = 0;
  const uint8_t* mask = slotMask(0, &mw, &mh);
  ASSERT_EQ(mw, w);
  uint32_t ink = palette()[255];
  int32_t stamped = 0;
  for (int32_t r = 0; r < mh && r < 160; r++)
    for (int32_t c = 0; c < mw; c++)
      if (mask[r * mw + c]) stamped += pixels[static_cast<size_t>(40 + r) * pitch + c] == ink;
  EXPECT_EQ(stamped, box.count);
  for (int32_t r = 0; r < 40; r++) EXPECT_EQ(pixels[static_cast<size_t>(r) * pitch + 7], 0u);  // the bar
  EXPECT_EQ(pixels[w], 0x00ABCDEFu);  // past the width, untouched

  setQueryInterface(nullptr);
  resetEngine();
  ASSERT_NO_FATAL_FAILURE(leaveDir(cwd));
  removeTree(dir);
}
