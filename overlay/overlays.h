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
// Current song title and author, for tests.
const char* songTitle();
const char* songAuthor();
void resetOverlays();

}  // namespace gloam
