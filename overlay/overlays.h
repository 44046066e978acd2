// The song-title and script-name overlays laid over the finished frame, the
// host's song-information object, and the click that shows the script names.
#pragma once

#include <cstdint>

#include "gloam/module.h"

namespace gloam {

void setQueryInterface(QueryInterface* query);
void querySongInfo();
void drawSongTitleOverlay();
void drawScriptNamesOverlay();
// The click: shows the script names for 150 frames, or ends a showing.
void toggleScriptNames();
int32_t scriptNamesFrames();
constexpr int kScriptNameLineSize = 256;  // a script-name line: 255 characters and the NUL
// Writes label and the script's name without its four-character extension
// into out (kScriptNameLineSize bytes); a shorter name is written whole.
void formatScriptNameLine(char* out, const char* label, const char* name);
// Current song title and author, for tests.
const char* songTitle();
const char* songAuthor();
void resetOverlays();

}  // namespace gloam
