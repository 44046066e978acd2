// The player's own playback offered on the session bus as a media player
// (org.mpris.MediaPlayer2, bus name org.mpris.MediaPlayer2.gloam), so the
// desktop's media keys and widgets drive it: Play, Pause, PlayPause, Stop,
// Next, Previous, Seek and SetPosition, with the track's title, artist and
// length in Metadata. The bus is served on a thread of its own; what it is
// asked reaches the window as commands it takes each turn, and the window
// hands back what it plays.
#pragma once

#include <cstdint>

namespace gloam {

// What the bus asked of the playback since the window last looked.
struct RemoteCommands {
  int togglePause;  // 1: pause or play on
  int pause;        // 1: pause (Pause, Stop); -1: play on (Play)
  int trackStep;    // tracks to move on (Next 1, Previous -1), 0 for none
  int seek;         // 1 when seekMicroseconds holds a move
  int64_t seekMicroseconds;  // relative, or absolute with absolute set
  int absolute;
  int volumePercent;  // the volume the desktop set, or -1
  int quit;
};

// What the window plays, published each turn for the bus's properties.
struct PlaybackState {
  int playing;     // 1 playing, 0 paused
  int64_t positionMicroseconds;
  int64_t lengthMicroseconds;
  int volumePercent;
  unsigned track;  // changes with each new track, for the track's object path
};

// Serves the playback on the bus at address, or the user's session bus
// when null: 0, or -1 when no bus can be had (the player plays on without).
// When the name is taken (another gloam), it is suffixed ".instanceN" with
// N the process id, as the media player naming convention says.
[[nodiscard]] int startMprisServer(const char* address);
// Takes (and clears) what the bus asked since the last call: 1 when anything.
int takeRemoteCommands(RemoteCommands* commands);
// Publishes the window's playback; signals the bus when the status, the
// track or the song changed.
void publishPlayback(const PlaybackState* state);
// The bus name held, or "" when not serving (tests).
const char* mprisServerName();
// Stops serving and releases the name.
void stopMprisServer();

}  // namespace gloam
