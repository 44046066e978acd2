// The settings in use: one value and one write-back flag a key, read by the
// layers, the letter box and the overlays. The settings file fills them.
#pragma once

#include <cstdint>

namespace gloam {

// The settings by key, in the order of engine/settings.def.
enum SettingKey : int {
#define GLOAM_SETTING(id, key, min, max, fallback, kind, writeBack) id,
#include "engine/settings.def"
#undef GLOAM_SETTING
  SettingCount,
};

// How a key's value is written in the file.
enum class SettingKind { Number, Switch };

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
