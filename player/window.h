// The window player: an SDL2 window that shows one module frame per display
// refresh, plays the track through SDL2's audio or shows the desktop's
// capture, and turns keys and clicks into module calls and script posts.
// The module renders at one size; the window scales that picture to fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/audio_source.h"

namespace gloam {

struct PlayJob {
  const AudioTrack* track;  // null when showing the capture
  int loop;                 // 1: start the track again at its end
  int width;                // the window's size at the start
  int height;
  int sizeGiven;            // 1: the module renders at width x height, else at the window's pixels
  int fullscreen;
  int64_t frames;  // quit after this many turns of the loop (frame times); 0 means never
  // Called at the start of every turn, before events are read (tests drive
  // the window through it); null for none.
  void (*eachTurn)(int64_t turn, void* context);
  void* context;
  // Called before each frame with the track's time in ms (the demo posts
  // its looks through it); null for none.
  void (*beforeFrame)(int64_t ms);
  // Called when the track ends or the keys ask for the next (step 1) or
  // previous (-1) track: the track to play now, or null when there is none
  // (the window then ends at the track's end, and stays on a key's ask).
  // The track handed over before stays the caller's to release. Null when
  // the player has one track.
  const AudioTrack* (*changeTrack)(int step, void* trackContext);
  void* trackContext;
  // The favourites file, read at the start and written at each mark; null
  // keeps them for this run only.
  const char* favourites;
};

// What the window has done, for tests.
struct WindowStats {
  int64_t turns;          // turns of the loop
  int64_t rendered;       // frames the module rendered
  int renderWidth;        // the size the module renders at
  int renderHeight;
  int sizeChanges;        // times that size changed (the start counts as none)
  const uint32_t* pixels; // the last rendered frame, renderWidth x renderHeight
  int audioOpen;          // 1 when a sound output plays the track
  int64_t played;         // track frames handed to the sound output so far
  int64_t position;       // the track frame the last rendered frame showed
  int paused;             // 1 while paused
  int volumePercent;
  int trackChanges;       // tracks changed to since the start
};

// Chooses SDL's dummy video and audio drivers when there is no display.
void chooseVideoDrivers();
// Runs the window until the user quits, the track ends or the frame count
// is reached: 0, or -1 with a reason in error. The module must be loaded
// and initialised, and the working directory the script library.
[[nodiscard]] int runWindow(const PlayJob* job, char* error, size_t errorSize);
const WindowStats* windowStats();
// The SDL_Window while runWindow runs, else null (tests).
void* windowHandle();
// Handles one key, with SDL's modifier bits, as the window does (tests): 1
// when it asks to quit.
int pressKey(int key, int modifiers = 0);
// The key help that F1 and h print.
const char* keyHelpText();
// Scans the working directory's four script folders for the m/c/w/p keys:
// the number of scripts found.
int scanScriptChoices();
// A random script of the kind (0 move, 1 colour, 2 waveform, 3 particle),
// as a path relative to the library, or null when the folder has none.
const char* chooseScript(int kind);
// Closes the window and audio (tests).
void resetWindow();

}  // namespace gloam
