// The settings file: reads section "gloam" into the settings in use, with
// each number clamped into its range, the forcing rules of the switches and
// the particle chance; saving writes back only the keys that were missing.
// The file is read once on open and written once on save.
#include "host/settings_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "gloam/module.h"
#include "platform/ini.h"
#include "script/diagnostics.h"

namespace gloam {

constexpr char kSection[] = "gloam";  // the one section the visualiser reads and writes
constexpr char kAbsent[] = "9999";    // what a missing key reads as; the same text counts as missing
constexpr int kSettingText = 64;      // characters a key's text is read into
constexpr char kVersion[] = GLOAM_VERSION;  // written on every save, never read
constexpr char kAuthor[] = "tarn@gloam.invalid / quill@gloam.invalid";  // likewise; addresses that reach nobody

struct SettingRow {
  const char* key;
  int32_t min, max, fallback;  // switches: 0 and 1, and their default
  SettingKind kind;
  bool writeBack;  // a missing key is written on save
};

// One row a SettingKey, made from the same list as the enum.
static const SettingRow kSettingRows[] = {
#define GLOAM_SETTING(id, key, min, max, fallback, kind, writeBack) \
  {key, min, max, fallback, SettingKind::kind, writeBack},
#include "engine/settings.def"
#undef GLOAM_SETTING
};

// The text's leading decimal integer as atoi reads it (blanks, a sign, then
// digits), except that a number beyond 32 bits saturates instead of wrapping.
static int32_t leadingInteger(const char* text) {
  long long n = strtoll(text, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

// False for texts that begin with "f", "of" (any case) or a "0" that reads as
// 0; every other text, the empty one included, is true.
static bool switchText(const char* text) {
  char c = text[0];
  if (c == 'f' || c == 'F') return false;
  if ((c == 'o' || c == 'O') && (text[1] == 'f' || text[1] == 'F')) return false;
  if (c == '0' && leadingInteger(text) == 0) return false;
  return true;
}

// Reads one key of the file's text into the settings: its write-back flag,
// then its value.
static void readSetting(const IniText& file, SettingKey key) {
  const SettingRow& row = kSettingRows[key];
  char text[kSettingText];
  iniTextValue(file, kSection, row.key, kAbsent, text, sizeof text);  // missing reads as kAbsent
  Settings& s = settings();
  bool missing = strcmp(text, kAbsent) == 0;
  s.writeBack[key] = missing && row.writeBack;
  int32_t value;
  if (missing) {
    value = row.fallback;
  } else if (row.kind == SettingKind::Switch) {
    value = switchText(text) ? 1 : 0;
  } else {
    value = leadingInteger(text);
  }
  if (value < row.min) value = row.min;
  if (value > row.max) value = row.max;
  s.value[key] = value;
}

// Makes a switch true, flagging it for writing when reading left it false.
static void forceOn(SettingKey key) {
  Settings& s = settings();
  if (s.value[key] == 0) s.writeBack[key] = true;
  s.value[key] = 1;
}

int32_t openSettings(const char* path) {
  // The file is read once; a missing or unreadable one, a FIFO or a device
  // among them, has no keys.
  IniText file;
  (void)loadIniText(path, &file);
  for (int key = 0; key < SettingCount; key++) readSetting(file, static_cast<SettingKey>(key));
  releaseIniText(&file);
  if (settingOn(TotalMayhem)) forceOn(MapConstantMerge);
  if (settingOn(MapConstantMerge)) forceOn(DisableTitleScreen);
  settings().particleChance = setting(ParticleChancePercent) / 100.0;
  setScriptDebugging(settingOn(DebugScripts));
  return 1;
}

int32_t saveSettings(const char* path) {
  const Settings& s = settings();
  char texts[SettingCount][16];
  IniEntry entries[SettingCount + 2];
  int count = 0;
  for (int key = 0; key < SettingCount; key++) {
    if (!s.writeBack[key]) continue;
    if (kSettingRows[key].kind == SettingKind::Switch)
      snprintf(texts[key], sizeof texts[key], "%s", s.value[key] ? "True" : "False");
    else
      snprintf(texts[key], sizeof texts[key], "%d", s.value[key]);
    entries[count++] = IniEntry{kSettingRows[key].key, texts[key]};
  }
  entries[count++] = IniEntry{"Version", kVersion};
  entries[count++] = IniEntry{"Author", kAuthor};
  // One write for the whole save; a failed one (a read-only file) is ignored.
  (void)writeIniStrings(path, kSection, entries, count);
  return 1;
}

}  // namespace gloam
