// The colormap layer: once a frame, before the movemap step, the colour
// script in use turns the 256 picture levels into the palette; between two
// scripts the layer cross-fades the two palettes byte by byte.
#include "engine/colormap.h"

#include <cmath>
#include <cstring>

#include "engine/frame.h"
#include "engine/library.h"
#include "engine/schedule.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "platform/clock.h"
#include "script/eval.h"

namespace gloam {

constexpr int32_t kMayhemHold = 250;   // hold length under total mayhem, ms
constexpr int32_t kFullWeight = 256;   // the two palettes' shares sum to this
constexpr int kShownNameSize = 256;    // room for a posted name and its NUL
constexpr double kPi = 3.141592653589793;

struct ColormapState {
  Script* current;
  Script* next;
  bool currentOwned;  // compiled from a posted name: the layer releases it
  bool nextOwned;
  bool fading;
  int32_t phaseStart;
  int32_t phaseEnd;
  char shownName[kShownNameSize];
  uint32_t paletteA[kPaletteSize];  // the outgoing script's colours
  uint32_t paletteB[kPaletteSize];  // the incoming script's colours
};

static ColormapState state;

// True when the value is non-zero; a NaN counts as zero.
static int32_t flagOf(double value) { return (value < 0.0 || value > 0.0) ? 1 : 0; }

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

void bindColorScript(Script* script) {
  if (!script) return;
  ColorBinding& c = script->bindings.color;
  setVariable(script, "Pi", kPi);
  (void)runBlock(script, "init");
  c.time = findVariable(script, "Time");
  c.value = findVariable(script, "Value");
  c.h = findVariable(script, "H");
  c.s = findVariable(script, "S");
  c.v = findVariable(script, "V");
  c.r = findVariable(script, "R");
  c.g = findVariable(script, "G");
  c.b = findVariable(script, "B");
  c.useHSV = flagOf(getVariable(script, "UseHSV"));
  c.useTime = flagOf(getVariable(script, "UseTIME"));
  c.relativeTime = flagOf(getVariable(script, "RelativeTime"));
  c.originSet = 0;
  bindSoundVariables(script);
  c.colorBlock = findBlock(script, "color");
}

// The palette entry of the script's H, S and V, writing the intermediate
// hue, the clamped saturation and the scaled value back into the script.
static uint32_t hsvEntry(const ColorBinding& c) {
  double h = (*c.h - std::floor(*c.h)) * 6.0;
  int32_t sector = toInteger(h);
  h -= sector;
  double s = unitClamp(*c.s);
  double v = unitClamp(*c.v);
  if (sector % 2 == 0) h = 1.0 - h;
  v *= 256.0;
  *c.h = h;
  *c.s = s;
  *c.v = v;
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

void computePalette(Script* script, uint32_t* palette, bool fresh) {
  if (!script || !palette) return;
  ColorBinding& c = script->bindings.color;
  if (!c.colorBlock) return;
  if (!c.useTime && c.originSet && !fresh) return;
  refreshSoundVariables(script);
  uint32_t now = tickCount();
  if (!c.originSet) {
    c.timeOrigin = c.relativeTime ? now : 0;
    c.originSet = 1;
  }
  *c.time = static_cast<uint32_t>(now - c.timeOrigin) / 1000.0;
  for (int i = 0; i < kPaletteSize; ++i) {
    *c.value = i / 256.0;
    (void)evalCall(script, c.colorBlock);
    palette[i] = c.useHSV ? hsvEntry(c) : rgbEntry(c);
  }
}

// The incoming palette's share, 0 to 256. A phase of no length counts as
// complete rather than dividing by zero.
static int32_t fadeShare(int32_t now) {
  int64_t length = static_cast<int32_t>(static_cast<uint32_t>(state.phaseEnd) -
                                        static_cast<uint32_t>(state.phaseStart));
  int64_t gone = static_cast<int32_t>(static_cast<uint32_t>(now) -
                                      static_cast<uint32_t>(state.phaseStart));
  if (length <= 0) return kFullWeight;
  int64_t t = gone * kFullWeight / length;
  if (t < 0) t = 0;
  if (t > kFullWeight) t = kFullWeight;
  return static_cast<int32_t>(t);
}

// Mixes the three colour bytes of every entry; bits 24-31 of out are kept.
static void crossFade(const uint32_t* a, const uint32_t* b, int32_t t, uint32_t* out) {
  uint32_t keep = static_cast<uint32_t>(kFullWeight - t);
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

// False for a script compiled from a posted name, which the layer owns.
static bool inLibrary(Script* script) {
  int count = libraryCount(Color);
  for (int i = 0; i < count; ++i)
    if (libraryScript(Color, i) == script) return true;
  return false;
}

// Copies the name, so that it outlives a released script.
static void setShownName(const Script* script) {
  const char* name = script && script->name ? script->name : "";
  size_t n = strlen(name);
  if (n >= sizeof state.shownName) n = sizeof state.shownName - 1;
  memcpy(state.shownName, name, n);
  state.shownName[n] = '\0';
}

// A hold's length in ms: jittered from the setting, or fixed under mayhem.
static int32_t holdLength() {
  if (settingOn(TotalMayhem)) return kMayhemHold;
  return jitteredDuration(setting(ColormapHold), 100);
}

// True once now is at or past when on the wrapping clock.
static bool reached(int32_t now, int32_t when) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(when)) >= 0;
}

// Hold to fade, or fade to hold, at the end of a phase. A fade that finds no
// next script stays a hold.
static void advancePhase(int32_t now) {
  state.phaseStart = now;
  state.fading = !state.fading;
  if (state.fading) {
    state.next = pickScript(Color);
    if (!state.next) {
      state.fading = false;
      state.phaseEnd = static_cast<int32_t>(static_cast<uint32_t>(now) + holdLength());
      return;
    }
    state.nextOwned = !inLibrary(state.next);
    bindColorScript(state.next);
    int32_t fade = jitteredDuration(setting(ColormapFade), 100);
    state.phaseEnd = static_cast<int32_t>(static_cast<uint32_t>(now) + fade);
    return;
  }
  if (state.currentOwned && state.current != state.next) releaseScript(state.current);
  state.current = state.next;
  state.currentOwned = state.nextOwned;
  state.next = nullptr;
  state.nextOwned = false;
  setShownName(state.current);
  state.phaseEnd = static_cast<int32_t>(static_cast<uint32_t>(now) + holdLength());
}

void scheduleColormap() {
  int32_t now = static_cast<int32_t>(tickCount());
  bool fresh = false;
  if (hasPendingName(Color)) state.phaseEnd = now;
  if (!state.current) {
    state.current = pickScript(Color);
    if (!state.current) return;
    state.currentOwned = !inLibrary(state.current);
    bindColorScript(state.current);
    setShownName(state.current);
    state.fading = false;
    state.phaseStart = now;
    state.phaseEnd = static_cast<int32_t>(static_cast<uint32_t>(now) + holdLength());
    fresh = true;
  }
  if (reached(now, state.phaseEnd)) {
    advancePhase(now);
    fresh = true;
  }
  if (state.fading) {
    computePalette(state.current, state.paletteA, fresh);
    computePalette(state.next, state.paletteB, fresh);
    crossFade(state.paletteA, state.paletteB, fadeShare(now), palette());
  } else {
    computePalette(state.current, palette(), fresh);
  }
}

const char* colormapShownName() { return state.shownName; }

void resetColormap() {
  if (state.currentOwned) releaseScript(state.current);
  if (state.nextOwned && state.next != state.current) releaseScript(state.next);
  memset(&state, 0, sizeof state);
}

}  // namespace gloam
