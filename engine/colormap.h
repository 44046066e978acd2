// The colormap layer: colour scripts fill the palette, one evaluation per
// level, hold for a jittered time and cross-fade to the next script.
#pragma once

#include <cstdint>

#include "engine/layer_slot.h"
#include "engine/sound.h"
#include "script/script.h"

namespace gloam {

// What the colour layer binds in a colour script.
struct ColorBinding {
  Script* script;  // the script bound, or null
  double* time;
  double* value;
  double* h;
  double* s;
  double* v;
  double* r;
  double* g;
  double* b;
  int32_t useHSV;
  int32_t useTime;
  int32_t relativeTime;
  TimeOrigin origin;
  CallNode* colorBlock;
  SoundBinding sound;
};

// Runs the script's "init" and binds it into c.
void bindColorScript(ColorBinding* c, Script* script);
// The 0x00RRGGBB colour of a hue, saturation and value, writing the
// intermediate hue, the clamped saturation and the scaled value back, as a
// colour script sees them after its entry.
uint32_t hsvColour(double* hue, double* saturation, double* value);
// Fills palette (256 entries) from the bound script, or leaves it as it is.
void computePalette(ColorBinding* c, uint32_t* palette, bool fresh);
// The colormap step of a frame.
void scheduleColormap();
// The name the script-name overlay shows for the colour script.
const char* colormapShownName();
void resetColormap();

}  // namespace gloam
