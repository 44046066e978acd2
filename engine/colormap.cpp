// The colormap layer: once a frame, before the movemap step, the colour
// script in use turns the 256 picture levels into the palette; between two
// scripts the layer cross-fades the two palettes byte by byte.
#include "engine/colormap.h"

#include <cmath>
#include <cstring>

#include "engine/frame.h"
#include "engine/layer_slot.h"
#include "engine/library.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "platform/clock.h"
#include "script/eval.h"
#include "script/exchange.h"

namespace gloam {

struct ColormapState {
  LayerSlot slot;
  ColorBinding bindings[kSlotRecords];  // the records the slot's scripts name
  uint32_t paletteA[kPaletteSize];  // the outgoing script's colours
  uint32_t paletteB[kPaletteSize];  // the incoming script's colours
};

// A colour component truncated toward zero and clamped to 0..255; a NaN
// gives 0. Clamping before the conversion keeps huge values at 255.
static int32_t colourByte(double c) {
  if (!(c > 0.0)) return 0;
  if (c >= 255.0) return 255;
  return static_cast<int32_t>(c);
}

// 0 below 0 or for a NaN, 1 above 1.
static double unitClamp(double c) {
  if (!(c > 0.0)) return 0.0;
  if (c >= 1.0) return 1.0;
  return c;
}

void bindColorScript(ColorBinding* binding, Script* script) {
  *binding = ColorBinding{};
  if (!script) return;
  ColorBinding& c = *binding;
  c.script = script;
  runScriptInit(script);
  c.time = findVariable(script, exchangeName(Exchange::Time));
  c.value = findVariable(script, exchangeName(Exchange::ColorValue));
  c.h = findVariable(script, exchangeName(Exchange::ColorH));
  c.s = findVariable(script, exchangeName(Exchange::ColorS));
  c.v = findVariable(script, exchangeName(Exchange::ColorV));
  c.r = findVariable(script, exchangeName(Exchange::ColorR));
  c.g = findVariable(script, exchangeName(Exchange::ColorG));
  c.b = findVariable(script, exchangeName(Exchange::ColorB));
  c.useHSV = flagOf(getVariable(script, exchangeName(Exchange::ColorUseHSV)));
  c.useTime = flagOf(getVariable(script, exchangeName(Exchange::ColorUseTime)));
  c.relativeTime = flagOf(getVariable(script, exchangeName(Exchange::RelativeTime)));
  clearTimeOrigin(&c.origin);
  bindSoundVariables(script, &c.sound);
  c.colorBlock = findBlock(script, exchangeName(Exchange::ColorBlock));
}

uint32_t hsvColour(double* hue, double* saturation, double* value) {
  double h = (*hue - std::floor(*hue)) * 6.0;
  int32_t sector = toInteger(h);
  h -= sector;
  double s = unitClamp(*saturation);
  double v = unitClamp(*value);
  if (sector % 2 == 0) h = 1.0 - h;
  v *= 256.0;
  *hue = h;
  *saturation = s;
  *value = v;
  int32_t full = colourByte(v);
  int32_t low = colourByte((1.0 - s) * v);
  int32_t mid = colourByte((1.0 - s * h) * v);
  int32_t red = full, green = mid, blue = low;  // sector 0, and any sector out of range
  switch (sector) {
    case 1: red = mid; green = full; blue = low; break;
    case 2: red = low; green = full; blue = mid; break;
    case 3: red = low; green = mid; blue = full; break;
    case 4: red = mid; green = low; blue = full; break;
    case 5: red = full; green = low; blue = mid; break;
    default: break;
  }
  return (static_cast<uint32_t>(red) << 16) | (static_cast<uint32_t>(green) << 8) |
         static_cast<uint32_t>(blue);
}

// The palette entry of the script's R, G and B, each 0 to 1 for 0 to 255.
static uint32_t rgbEntry(const ColorBinding& c) {
  uint32_t red = static_cast<uint32_t>(colourByte(*c.r * 256.0));
  uint32_t green = static_cast<uint32_t>(colourByte(*c.g * 256.0));
  uint32_t blue = static_cast<uint32_t>(colourByte(*c.b * 256.0));
  return (red << 16) | (green << 8) | blue;
}

void computePalette(ColorBinding* binding, uint32_t* palette, bool fresh) {
  if (!binding || !binding->script || !palette) return;
  ColorBinding& c = *binding;
  Script* script = c.script;
  if (!c.colorBlock) return;
  if (!c.useTime && c.origin.set && !fresh) return;
  refreshSoundVariables(&c.sound);
  *c.time = scriptSeconds(&c.origin, c.relativeTime, tickNow());
  for (int i = 0; i < kPaletteSize; ++i) {
    *c.value = i / 256.0;
    (void)evalCall(script, c.colorBlock);
    palette[i] = c.useHSV ? hsvColour(c.h, c.s, c.v) : rgbEntry(c);
  }
}

// Mixes the three colour bytes of every entry; bits 24-31 of out are kept.
static void crossFade(const uint32_t* a, const uint32_t* b, int32_t t, uint32_t* out) {
  uint32_t keep = static_cast<uint32_t>(kFullFade - t);
  uint32_t take = static_cast<uint32_t>(t);
  for (int i = 0; i < kPaletteSize; ++i) {
    uint32_t entry = out[i] & 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
      uint32_t x = (a[i] >> shift) & 0xFFu;
      uint32_t y = (b[i] >> shift) & 0xFFu;
      entry |= (((x * keep + y * take) >> 8) & 0xFFu) << shift;
    }
    out[i] = entry;
  }
}

static void bindRecord(Script* script, int32_t record);

static const LayerOps kColorOps = {bindRecord, ColormapHold, ColormapFade, kMayhemHold};

// No script at load: the first frame picks one.
static ColormapState state = {newSlot(Color, &kColorOps), {}, {}, {}};

static void bindRecord(Script* script, int32_t record) { bindColorScript(&state.bindings[record], script); }

// The record of a script the slot holds.
static ColorBinding* bindingOf(const HeldScript& held) { return &state.bindings[held.record]; }

void scheduleColormap() {
  int32_t now = tickNow();
  startEvalBudget();
  int rc = stepSlotPhase(&state.slot, now);
  if (rc < 0) return;
  bool fresh = rc == 1;
  if (slotFading(&state.slot)) {
    computePalette(bindingOf(state.slot.current), state.paletteA, fresh);
    computePalette(bindingOf(state.slot.next), state.paletteB, fresh);
    crossFade(state.paletteA, state.paletteB, fadeWeight(&state.slot, TimeGone, now), palette());
  } else {
    computePalette(bindingOf(state.slot.current), palette(), fresh);
  }
  // A runaway script gives way to the default from the next frame on.
  (void)abandonScriptOverBudget(&state.slot);
}

const char* colormapShownName() { return state.slot.shownName; }

void resetColormap() {
  resetSlot(&state.slot);
  memset(state.bindings, 0, sizeof state.bindings);
  memset(state.paletteA, 0, sizeof state.paletteA);
  memset(state.paletteB, 0, sizeof state.paletteB);
}

}  // namespace gloam
