// The desktop's now-playing song over the session bus: finds a media player
// under org.mpris.MediaPlayer2.* and reads its title and artists, for capture.
// Only the watcher thread touches the bus once it runs.
#include "hostkit/mpris.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hostkit/song_info.h"
#include "common/utf8.h"

namespace gloam {

constexpr int kMaxPlayers = 32;                // players considered; a desktop has a few
constexpr uint64_t kCallTimeoutUsec = 500000;  // a hung player must not stall the song poll
constexpr int kPollTenths = 10;                // the watcher asks once a second
static const char kPlayerPrefix[] = "org.mpris.MediaPlayer2.";
static const char kPlayerPath[] = "/org/mpris/MediaPlayer2";
static const char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";

static struct {
  sd_bus* bus;
  std::thread watcher;
  std::atomic<bool> stop;
} mpris;

int openSessionBus(const char* address, sd_bus** opened) {
  sd_bus* bus = nullptr;
  int r;
  if (!address) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    *opened = nullptr;
    return -1;
  }
  *opened = bus;
  return 0;
}

int openMprisBus(const char* address) {
  if (mpris.bus) mpris.bus = sd_bus_flush_close_unref(mpris.bus);
  sd_bus* bus = nullptr;
  if (openSessionBus(address, &bus) != 0) return -1;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  mpris.bus = bus;
  return 0;
}

// Fills names with the bus names of the media players: their count.
static int listPlayers(char names[][kMprisTextSize]) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int count = 0;
  if (sd_bus_call_method(mpris.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    const char* name;
    while (count < kMaxPlayers && sd_bus_message_read_basic(reply, 's', &name) > 0) {
      if (strncmp(name, kPlayerPrefix, sizeof kPlayerPrefix - 1) == 0)
        snprintf(names[count++], kMprisTextSize, "%s", name);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return count;
}

// 1 when the player reports "Playing".
static int isPlaying(const char* player) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* status = nullptr;
  int playing = sd_bus_get_property_string(mpris.bus, player, kPlayerPath, kPlayerInterface,
                                           "PlaybackStatus", &error, &status) >= 0 &&
                strcmp(status, "Playing") == 0;
  free(status);
  sd_bus_error_free(&error);
  return playing;
}

// Appends piece to the text of used bytes, as much of it as fits in whole
// characters: the new length.
static size_t appendWhole(char* text, size_t used, const char* piece) {
  size_t length = strlen(piece);
  size_t room = kMprisTextSize - 1 - used;
  size_t n = length <= room ? length : wholeCharacterPrefix(piece, length, room);
  memcpy(text + used, piece, n);
  text[used + n] = '\0';
  return used + n;
}

// Reads the variant under the reply's cursor into text when it holds a
// string, or joins it with ", " when it holds an array of strings; a text
// too long for the store is cut between characters.
static void readTextVariant(sd_bus_message* reply, char* text) {
  char type;
  const char* contents;
  if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) return;
  const char* value;
  if (strcmp(contents, "s") == 0) {
    if (sd_bus_message_enter_container(reply, 'v', "s") > 0) {
      if (sd_bus_message_read_basic(reply, 's', &value) > 0) appendWhole(text, 0, value);
      sd_bus_message_exit_container(reply);
    }
    return;
  }
  if (strcmp(contents, "as") != 0 || sd_bus_message_enter_container(reply, 'v', "as") <= 0) {
    sd_bus_message_skip(reply, "v");
    return;
  }
  if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    size_t used = 0;
    while (sd_bus_message_read_basic(reply, 's', &value) > 0) {
      // Whole names only: a list too long ends after the last that fits.
      size_t need = (used ? 2 : 0) + strlen(value);
      if (used + need >= static_cast<size_t>(kMprisTextSize)) break;
      if (used > 0) used = appendWhole(text, used, ", ");
      used = appendWhole(text, used, value);
    }
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_exit_container(reply);
}

// Reads the player's Metadata into song: 0 or -1.
static int readMetadata(const char* player, NowPlaying* song) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = -1;
  if (sd_bus_get_property(mpris.bus, player, kPlayerPath, kPlayerInterface, "Metadata", &error,
                          &reply, "a{sv}") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(reply, 's', &key) > 0 && strcmp(key, "xesam:title") == 0)
        readTextVariant(reply, song->title);
      else if (key && strcmp(key, "xesam:artist") == 0)
        readTextVariant(reply, song->artist);
      else
        sd_bus_message_skip(reply, "v");
      sd_bus_message_exit_container(reply);
    }
    result = 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return result;
}

int readNowPlaying(NowPlaying* song) {
  song->title[0] = song->artist[0] = '\0';
  if (!mpris.bus) return -1;
  static char names[kMaxPlayers][kMprisTextSize];
  int count = listPlayers(names);
  if (count == 0) return -1;
  int chosen = 0;
  for (int i = 0; i < count; i++) {
    if (isPlaying(names[i])) {
      chosen = i;
      break;
    }
  }
  if (readMetadata(names[chosen], song) != 0) {
    song->title[0] = song->artist[0] = '\0';
    return -1;
  }
  return 0;
}

static void watchSongs() {
  NowPlaying song;
  while (!mpris.stop.load()) {
    readNowPlaying(&song);
    setSongInfo(song.title, song.artist);
    for (int i = 0; i < kPollTenths && !mpris.stop.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int startMprisWatch() {
  if (mpris.watcher.joinable()) return 0;
  if (openMprisBus(nullptr) != 0) return -1;
  mpris.stop = false;
  mpris.watcher = std::thread(watchSongs);
  return 0;
}

void resetMpris() {
  mpris.stop = true;
  if (mpris.watcher.joinable()) mpris.watcher.join();
  if (mpris.bus) mpris.bus = sd_bus_flush_close_unref(mpris.bus);
  mpris.stop = false;
}

}  // namespace gloam
