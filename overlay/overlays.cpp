// The overlays laid over the finished frame: the song's author and title,
// polled from the host every 52 frames and shown for 151 frames after a
// change, and the script names shown after a click; both burn into the
// picture when they end so they dissolve through the movemap.
#include "overlay/overlays.h"

#include <cstdio>
#include <cstring>

#include "engine/colormap.h"
#include "engine/frame.h"
#include "engine/movemap.h"
#include "engine/settings.h"
#include "engine/waveform.h"
#include "overlay/text.h"
#include "common/utf8.h"

namespace gloam {

constexpr int kSongSlot = 0;
constexpr int kNamesSlot = 2;
constexpr int32_t kSongTextSize = 256;    // title and author: 255 characters and the NUL
constexpr int32_t kAnswerSize = 1024;     // a host answer is cut to 1023 characters
constexpr int32_t kPollAfter = 50;        // a poll when the counter passes this: every 52 frames
constexpr int32_t kSongFrames = 150;      // shown frames beyond this end the showing
constexpr int32_t kNamesFrames = 150;     // frames one click shows the script names for
constexpr int32_t kBoldWeight = 700;
constexpr uint8_t kTextIndex = 255;       // the palette entry text takes
constexpr int kExtensionLength = 4;       // ".scs" and its kin, left off the shown names

struct OverlayState {
  QueryInterface* query;  // the host's song object, or null
  char title[kSongTextSize];
  char author[kSongTextSize];
  int32_t pollCounter;
  int32_t shownFrames;  // frames the current song text has been shown
  bool burnt;           // the last showing has been burnt into the picture
  int32_t scriptNamesFrames;
  char answerTitle[kAnswerSize];  // working copies of the host's answers
  char answerAuthor[kAnswerSize];
  char line[kScriptNameLineSize];
};

// At load nothing is shown until a poll finds a song.
static OverlayState overlays = {nullptr, {}, {}, 0, kSongFrames + 1, true, 0, {}, {}, {}};

// Copies at most size - 1 bytes of text, cut between characters, and ends the copy.
static void copyCut(char* out, int32_t size, const char* text) {
  // Three bytes past the limit show whole the character that straddles it.
  size_t whole = strnlen(text, static_cast<size_t>(size) + 3);
  size_t n = wholeCharacterPrefix(text, whole, static_cast<size_t>(size) - 1);
  std::memmove(out, text, n);
  out[n] = '\0';
}

// Asks the host for one key and copies the answer into out; -1 when the host
// answered null.
static int askHost(const char* key, char* out) {
  const char* answer = overlays.query->getString(key);
  if (!answer) return -1;
  copyCut(out, kAnswerSize, answer);
  overlays.query->freeString(answer);
  return 0;
}

// A combined "author / title" or "author/title" text, sent as both answers,
// is split at its first separator: the part before is the author.
static void splitCombined(char* title, char* author) {
  if (std::strcmp(title, author) != 0) return;
  char* cut = std::strstr(author, " / ");
  int32_t skip = 3;
  if (!cut) {
    cut = std::strchr(author, '/');
    skip = 1;
  }
  if (!cut) return;
  copyCut(title, kAnswerSize, cut + skip);
  *cut = '\0';
}

void setQueryInterface(QueryInterface* query) { overlays.query = query; }

void querySongInfo() {
  if (!overlays.query) return;
  char* t = overlays.answerTitle;
  char* a = overlays.answerAuthor;
  if (askHost("currentsongtitle", t) != 0 || askHost("currentsongauthor", a) != 0) {
    overlays.title[0] = '\0';
    overlays.author[0] = '\0';
    return;
  }
  splitCombined(t, a);
  // Compared as stored, so a text longer than the store is not a change at every poll.
  copyCut(t, kSongTextSize, t);
  copyCut(a, kSongTextSize, a);
  if (std::strcmp(t, overlays.title) == 0 && std::strcmp(a, overlays.author) == 0) return;
  copyCut(overlays.title, kSongTextSize, t);
  copyCut(overlays.author, kSongTextSize, a);
  overlays.shownFrames = 0;
}

void drawSongTitleOverlay() {
  if (!settingOn(ShowTitles)) return;
  if (overlays.pollCounter++ > kPollAfter) {
    overlays.pollCounter = 0;
    querySongInfo();
    if (overlays.shownFrames == 0) markTextSlotDirty(kSongSlot);
  }
  if (overlays.shownFrames > kSongFrames && overlays.burnt) return;
  const FrameGeometry& frame = frameGeometry();
  if (prepareTextSlot(frame.width, frame.height, kSongSlot)) {
    int32_t u = frame.pictureHeight / 12;
    setSlotFont(kSongSlot, "verdana", u * 14 / 10, kBoldWeight);
    drawSlotText(5, 5, overlays.author, kSongSlot, LeftTop);
    setSlotFont(kSongSlot, "verdana", u * 11 / 10, kBoldWeight);
    drawSlotText(5, 2 * u + 5, overlays.title, kSongSlot, LeftTop);
    readSlotMask(kSongSlot);
  }
  if (overlays.shownFrames > kSongFrames) {
    burnSlotIntoPicture(currentPicture().pixels, kTextIndex, kSongSlot);
    markTextSlotDirty(kSongSlot);
    overlays.burnt = true;
    return;
  }
  blitSlotToHost(frame.hostPixels, frame.pitch, frame.topBar, palette()[kTextIndex], kSongSlot);
  overlays.burnt = false;
  overlays.shownFrames++;
}

// A negative precision, for a name shorter than an extension, prints it whole.
// A posted name may carry its folders ("Color/ocean.scs"); only the file's
// own name is shown, as for the library's picks.
void formatScriptNameLine(char* out, const char* labelText, const char* name) {
  if (!name) name = "";
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  size_t length = std::strlen(name);
  int precision = static_cast<int>(length) - kExtensionLength;
  // The name is cut between characters, to what the line has room for.
  size_t label = std::strlen(labelText);
  size_t room = label < kScriptNameLineSize - 1 ? kScriptNameLineSize - 1 - label : 0;
  size_t shown = precision >= 0 ? static_cast<size_t>(precision) : length;
  shown = wholeCharacterPrefix(name, length, shown < room ? shown : room);
  std::snprintf(out, kScriptNameLineSize, "%s%.*s", labelText, static_cast<int>(shown), name);
}

// Draws one name line at row y of the names slot.
static void drawNameLine(const char* label, const char* name, int32_t y) {
  formatScriptNameLine(overlays.line, label, name);
  drawSlotText(5, y, overlays.line, kNamesSlot, LeftTop);
}

void drawScriptNamesOverlay() {
  if (overlays.scriptNamesFrames == 0) return;
  const FrameGeometry& frame = frameGeometry();
  if (prepareTextSlot(frame.width, frame.height, kNamesSlot)) {
    int32_t h = frame.pictureHeight;
    int32_t u = h / 8;
    setSlotFont(kNamesSlot, "verdana", u * 9 / 10, kBoldWeight);
    drawSlotText(5, h - 4 * u - 10, "Current Scripts:", kNamesSlot, LeftTop);
    drawNameLine("Color: ", colormapShownName(), h - 3 * u - 8);
    drawNameLine("Wave: ", waveformShownName(), h - 2 * u - 6);
    drawNameLine("Move: ", movemapShownName(), h - u - 4);
    readSlotMask(kNamesSlot);
  }
  blitSlotToHost(frame.hostPixels, frame.pitch, frame.topBar, palette()[kTextIndex], kNamesSlot);
  if (--overlays.scriptNamesFrames == 0) {
    burnSlotIntoPicture(currentPicture().pixels, kTextIndex, kNamesSlot);
    markTextSlotDirty(kNamesSlot);
  }
}

void toggleScriptNames() { overlays.scriptNamesFrames = overlays.scriptNamesFrames > 1 ? 1 : kNamesFrames; }

int32_t scriptNamesFrames() { return overlays.scriptNamesFrames; }

const char* songTitle() { return overlays.title; }

const char* songAuthor() { return overlays.author; }

void resetOverlays() {
  overlays = OverlayState{};
  overlays.shownFrames = kSongFrames + 1;
  overlays.burnt = true;
}

}  // namespace gloam
