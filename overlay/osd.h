// The host's on-screen display: a few lines the host hands in (frames per
// second, the layers' scripts, the track's position), laid over the
// finished frame on a dark band for some seconds, then gone.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kOsdLines = 8;              // lines shown at most
constexpr int32_t kOsdLineSize = 256;     // one line: 255 bytes and the NUL
constexpr int32_t kOsdLongestSeconds = 60;
constexpr uint32_t kOsdColour = 0xF0F0F0;

// Keeps text's lines (split at newlines, the ones past kOsdLines dropped) to
// show for seconds seconds (1 to kOsdLongestSeconds) from now; null, "" or
// seconds <= 0 clears the display.
void showOnScreen(const char* text, int32_t seconds);
// Lays the lines over the host's pixels while their time lasts.
void drawOnScreenDisplay();
// The lines kept, for tests: the count (0 once the time is over), and line i.
int onScreenLineCount();
const char* onScreenLine(int i);
void resetOnScreenDisplay();

}  // namespace gloam
