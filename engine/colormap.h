// The colormap layer: colour scripts fill the palette, one evaluation per
// level, hold for a jittered time and cross-fade to the next script.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

void bindColorScript(Script* script);
// Fills palette (256 entries) from the script, or leaves it as it is.
void computePalette(Script* script, uint32_t* palette, bool fresh);
// The colormap step of a frame.
void scheduleColormap();
// The name the script-name overlay shows for the colour script.
const char* colormapShownName();
void resetColormap();

}  // namespace gloam
