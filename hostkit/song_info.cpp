// The host's song-information object handed to the module: it answers
// "currentsongtitle" and "currentsongauthor" from the host's current song:
// the player's file, capture or demo, or the element's stream tags.
// The module copies each answer at once, so answers are fixed buffers.
#include "hostkit/song_info.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/utf8.h"

namespace gloam {

constexpr int kSongTextSize = 256;  // the module keeps at most 255 characters

static struct {
  std::mutex lock;  // the capture thread updates the song while frames read it
  char title[kSongTextSize];
  char author[kSongTextSize];
  char titleAnswer[kSongTextSize];
  char authorAnswer[kSongTextSize];
  unsigned changes;  // counts the songs set
} song;

namespace {

class SongQuery : public QueryInterface {
 public:
  const char* getString(const char* key) override {
    std::lock_guard<std::mutex> hold(song.lock);
    if (!key) return nullptr;
    if (strcasecmp(key, "currentsongtitle") == 0) {
      memcpy(song.titleAnswer, song.title, kSongTextSize);
      return song.titleAnswer;
    }
    if (strcasecmp(key, "currentsongauthor") == 0) {
      memcpy(song.authorAnswer, song.author, kSongTextSize);
      return song.authorAnswer;
    }
    return nullptr;
  }
  void freeString(const char*) override {}
};

SongQuery songQueryObject;

}  // namespace

QueryInterface* songQuery() { return &songQueryObject; }

// Copies text into a song store, cut between characters when it is longer.
static void copyWhole(char* out, const char* text) {
  size_t length = strlen(text);
  size_t n = wholeCharacterPrefix(text, length, kSongTextSize - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

void setSongInfo(const char* title, const char* author) {
  std::lock_guard<std::mutex> hold(song.lock);
  copyWhole(song.title, title ? title : "");
  copyWhole(song.author, author ? author : "");
  song.changes++;
}

unsigned currentSong(char* title, char* author, size_t size) {
  std::lock_guard<std::mutex> hold(song.lock);
  if (size > 0) {
    snprintf(title, size, "%s", song.title);
    snprintf(author, size, "%s", song.author);
  }
  return song.changes;
}

void setSongFromFile(const char* path, const char* titleTag, const char* artistTag) {
  if (titleTag && titleTag[0]) {
    setSongInfo(titleTag, artistTag);
    return;
  }
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  char name[kSongTextSize];
  copyWhole(name, base);
  char* dot = strrchr(name, '.');
  if (dot && dot != name) *dot = '\0';
  setSongInfo(name, artistTag);
}

void resetSongInfo() { setSongInfo("", ""); }

}  // namespace gloam
