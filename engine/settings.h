// The settings in use: one value and one write-back flag a key, read by the
// layers, the letter box and the overlays. The settings file fills them.
#pragma once

#include <cstdint>

namespace gloam {

enum SettingKey : int {
  MovemapHold = 0,
  MovemapFade,
  ColormapHold,
  ColormapFade,
  WaveformHold,
  WaveformFade,
  ParticleHold,
  ParticleFade,
  ParticleChancePercent,
  LetterBoxPercent,
  RenderThreads,  // 0: one a core, at most eight; 1: no worker threads
  ShowTitles,  // the switches follow the numbers
  DebugScripts,
  DisableTitleScreen,
  MapConstantMerge,
  TotalMayhem,
  BeatChangeLooks,  // a hold that is over waits for the next tracked beat
  SettingCount,
};

constexpr int kFirstSwitch = ShowTitles;

struct Settings {
  int32_t value[SettingCount];
  bool writeBack[SettingCount];
  double particleChance;  // "Particle Chance per Frame (0-100)" / 100
};

Settings& settings();
inline int32_t setting(SettingKey key) { return settings().value[key]; }
inline bool settingOn(SettingKey key) { return settings().value[key] != 0; }
// Every value, flag and the chance back to 0, as at load.
void resetSettings();

}  // namespace gloam
