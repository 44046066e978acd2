// Fuzzes the settings file: arbitrary bytes as the file's contents are read
// into the settings and saved back, never a crash, a hang or a value out of
// its range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/settings.h"
#include "host/settings_file.h"

// Which keys are switches, from the list the settings are made from.
static const bool kSwitches[] = {
#define GLOAM_SETTING(id, key, min, max, fallback, kind, writeBack) \
  gloam::SettingKind::kind == gloam::SettingKind::Switch,
#include "engine/settings.def"
#undef GLOAM_SETTING
};

// The file each input is written to, made once beside the other temporaries.
static const char* fuzzFilePath() {
  static char path[] = "/tmp/gloam-settings-fuzz-XXXXXX";
  static bool made = false;
  if (!made) {
    int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    made = true;
  }
  return path;
}

static void removeFuzzFile() { unlink(fuzzFilePath()); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = false;
  if (!registered) {
    atexit(removeFuzzFile);
    registered = true;
  }
  const char* path = fuzzFilePath();
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  gloam::resetSettings();
  gloam::openSettings(path);
  const gloam::Settings& s = gloam::settings();
  for (int key = 0; key < gloam::SettingCount; key++)
    if (kSwitches[key] && s.value[key] != 0 && s.value[key] != 1) abort();
  if (s.particleChance < 0.0 || s.particleChance > 1.0) abort();
  gloam::saveSettings(path);
  gloam::openSettings(path);
  for (int key = 0; key < gloam::SettingCount; key++)
    if (s.writeBack[key]) abort();  // a saved file has every key
  return 0;
}
