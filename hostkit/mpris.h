// The desktop's now-playing song over the session bus: finds a media player
// under org.mpris.MediaPlayer2.* and reads its title and artists, for capture.
#pragma once

#include <cstddef>

typedef struct sd_bus sd_bus;

namespace gloam {

constexpr int kMprisTextSize = 256;  // title and artist buffers

struct NowPlaying {
  char title[kMprisTextSize];
  char artist[kMprisTextSize];  // the artists joined with ", "
};

// Opens the bus at address, or the user's session bus when null: 0 with
// the bus in *bus, or -1 with *bus null.
[[nodiscard]] int openSessionBus(const char* address, sd_bus** bus);
// Connects to the bus at address, or the user's session bus when null: 0 or -1.
[[nodiscard]] int openMprisBus(const char* address);
// Reads the song of the playing player (else of the first player found):
// 0 with the song, or -1 with an empty song when no player answers.
int readNowPlaying(NowPlaying* song);
// Polls the session bus every second on a thread of its own and hands each
// song to setSongInfo: 0, or -1 when the bus cannot be reached.
int startMprisWatch();
// Stops the thread and closes the bus (also for tests).
void resetMpris();

}  // namespace gloam
