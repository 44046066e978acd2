// The window player: an SDL2 window that shows one module frame per display
// refresh, plays the track through SDL2's audio or shows the desktop's
// capture, and turns keys and clicks into module calls and script posts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/audio_source.h"

namespace gloam {

struct PlayJob {
  const AudioTrack* track;  // null when showing the capture
  int loop;                 // 1: start the track again at its end
  int width;
  int height;
  int fullscreen;
  int64_t frames;  // quit after this many frames; 0 means never
};

// Chooses SDL's dummy video and audio drivers when there is no display.
void chooseVideoDrivers();
// Runs the window until the user quits, the track ends or the frame count
// is reached: 0, or -1 with a reason in error. The module must be loaded
// and initialised, and the working directory the script library.
[[nodiscard]] int runWindow(const PlayJob* job, char* error, size_t errorSize);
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
