// Tests of the settings file: ranges, the absent marker, switch texts, the
// forcing rules, the particle chance, and what saving writes back.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/settings.h"
#include "host/settings_file.h"
#include "platform/ini.h"
#include "script/diagnostics.h"

namespace gloam {
namespace {

// Runs the settings module on small INI texts in a fresh folder and compares the values in memory,
// the write-back flags and the text on disk. The settings are shared by the whole process, so the
// fixture resets them and the diagnostics around each test. The usual order is put, openSettings,
// saveSettings, because the read sets the flags that decide which keys a save writes. Later tests
// turn to the file itself: how often it is opened and replaced, FIFOs, permissions, leftover
// temporary files and two processes writing at once.
const char* const kMovemapHold = "Movemap Hold Time (1/10ths of seconds)";
const char* const kMovemapFade = "Movemap Fade Time (1/10ths of seconds)";
const char* const kColormapFade = "Colormap Fade Time (1/10ths of seconds)";
const char* const kChance = "Particle Chance per Frame (0-100)";
const char* const kLetterBox = "Letter Box Percentage (10-100)";
const char* const kShowTitles = "Show Titles (True-False)";
const char* const kDebug = "Debug Scripts (True-False)";
const char* const kNoTitle = "Disable Gloam Title Screen (True-False)";
const char* const kMerge = "Map Constant Merge (True-False)";
const char* const kMayhem = "Total Mayhem (True-False)";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    resetDiagnostics();
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/gloam-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Only the name is made here. The file does not exist until put or a save creates it, which
    // the tests of a missing file rely on.
    path = dir + "/gloam.ini";
  }
  void TearDown() override {
    resetSettings();
    resetDiagnostics();
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void put(const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // An empty file of that name beside the settings file.
  void touch(const char* name) {
    FILE* f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fclose(f);
  }
  // The key's text in the file, or "<none>".
  std::string fileValue(const char* key) const {
    char text[64];
    if (readIniString(path.c_str(), "gloam", key, "<none>", text, sizeof text) != 0) return "<none>";
    return text;
  }
  // Counts lines holding a '=', so section headers and plain comments do not add to it. A missing
  // file counts as 0.
  int keysInFile() const {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    int n = 0;
    char line[256];
    while (fgets(line, sizeof line, f))
      if (strchr(line, '=')) n++;
    fclose(f);
    return n;
  }
  std::string dir, path;
};

struct NumberCase {
  const char* text;
  SettingKey key;
  const char* name;
  int32_t value;
};

// Unreadable text counts as 0 and is then clamped, so "abc" gives 10 for the letter box, whose
// lowest value is 10. 9999 lies within the range of the hold time, yet it gives the default 150
// because it is the absent marker. The colormap fade stops at 6000, while the movemap fade accepts
// 9000.
TEST_F(SettingsTest, NumbersAreClampedIntoTheirRanges) {
  const NumberCase cases[] = {
      {"5", MovemapHold, kMovemapHold, 10},
      {"36001", MovemapHold, kMovemapHold, 36000},
      {"9000", ColormapFade, kColormapFade, 6000},
      {"9000", MovemapFade, kMovemapFade, 9000},
      {"150", ParticleChancePercent, kChance, 100},
      {"-5", ParticleChancePercent, kChance, 0},
      {"abc", LetterBoxPercent, kLetterBox, 10},
      {"", LetterBoxPercent, kLetterBox, 10},
      {"42abc", LetterBoxPercent, kLetterBox, 42},
      {"+42", LetterBoxPercent, kLetterBox, 42},
      {"9999", MovemapHold, kMovemapHold, 150},
      {"99999", MovemapHold, kMovemapHold, 36000},
      {"99999999999", MovemapHold, kMovemapHold, 36000},  // beyond 32 bits: saturates, no wrap to -1
      {"-99999999999", ParticleChancePercent, kChance, 0},
  };
  for (const NumberCase& c : cases) {
    put(std::string("[gloam]\n") + c.name + "=" + c.text + "\n");
    EXPECT_EQ(openSettings(path.c_str()), 1);
    EXPECT_EQ(setting(c.key), c.value) << c.name << " = " << c.text;
    // Only the marker raises the flag. A clamped value such as 5, read as 10, does not, so a save
    // keeps what the user typed.
    EXPECT_EQ(settings().writeBack[c.key], std::string(c.text) == "9999") << c.text;
  }
}

// The texts are not matched as whole words: "f" and "oF" already mean off, but "o" does not. "0x1"
// is off while "01" is on, and "No" is on. The marker gives 1 here because Show Titles is on by
// default.
TEST_F(SettingsTest, SwitchTexts) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"False", 0}, {"f", 0},   {"FALSE", 0}, {"Off", 0},  {"oF", 0},   {"0", 0},   {"00", 0},
      {"0x1", 0},   {"True", 1}, {"1", 1},    {"01", 1},   {"yes", 1},  {"No", 1},  {"", 1},
      {"on", 1},    {"o", 1},   {"-0", 1},    {"9999", 1},  // the last counts as missing: the default
  };
  for (const auto& c : cases) {
    put(std::string("[gloam]\n") + kShowTitles + "=" + c.text + "\n");
    openSettings(path.c_str());
    EXPECT_EQ(setting(ShowTitles), c.value) << c.text;
  }
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndSavesEveryKey) {
  // Indexed by SettingKey, so the order must follow that enum. Entries left out at the end would
  // be expected to be 0.
  const int32_t defaults[SettingCount] = {150, 30, 130, 30, 150, 15, 100, 30, 10, 100, 0, 1, 0, 0, 0, 0, 0};
  openSettings(path.c_str());
  for (int key = 0; key < SettingCount; key++) {
    EXPECT_EQ(settings().value[key], defaults[key]) << key;
    EXPECT_TRUE(settings().writeBack[key]) << key;
  }
  // The default of 10 percent, divided by 100.
  EXPECT_DOUBLE_EQ(settings().particleChance, 0.1);
  saveSettings(path.c_str());
  EXPECT_EQ(keysInFile(), SettingCount + 2);  // every key, Version and Author
  EXPECT_EQ(fileValue(kMovemapHold), "150");
  // Switches are saved as the words True and False, not as 1 and 0.
  EXPECT_EQ(fileValue("Change Looks on the Beat (True-False)"), "False");
  EXPECT_EQ(fileValue(kShowTitles), "True");
  EXPECT_EQ(fileValue(kMayhem), "False");
  EXPECT_EQ(fileValue("Version"), "1.60");
  EXPECT_EQ(fileValue("Author"), "tarn@gloam.invalid / quill@gloam.invalid");
  // Read back, the saved file gives the same values and nothing to write.
  resetSettings();
  openSettings(path.c_str());
  for (int key = 0; key < SettingCount; key++) {
    EXPECT_EQ(settings().value[key], defaults[key]) << key;
    EXPECT_FALSE(settings().writeBack[key]) << key;
  }
}

TEST_F(SettingsTest, SavingLeavesTheUsersTextAndFillsWhatWasMissing) {
  // Three kinds of entry: a number below its range, text that is no number, and the absent marker.
  // The first two keep their text in the file although memory holds the clamped value; only the
  // marker is replaced, by the default 30.
  put(std::string("; mine\n[gloam]\n") + kMovemapHold + "=5\n" + kLetterBox + "=abc\n" + kColormapFade +
      "=9999\n");
  openSettings(path.c_str());
  EXPECT_EQ(setting(MovemapHold), 10);
  EXPECT_EQ(setting(ColormapFade), 30);
  saveSettings(path.c_str());
  EXPECT_EQ(fileValue(kMovemapHold), "5");
  EXPECT_EQ(fileValue(kLetterBox), "abc");
  EXPECT_EQ(fileValue(kColormapFade), "30");
  EXPECT_EQ(keysInFile(), SettingCount + 2);
}

// The forcing runs one way: mayhem turns merge on, and merge turns the title off. The third row
// shows that merge does the second step without mayhem.
TEST_F(SettingsTest, MayhemForcesMergeWhichDisablesTheTitle) {
  const struct {
    // A null merge or noTitle leaves that key out of the file.
    const char *mayhem, *merge, *noTitle;
    int32_t mergeValue, noTitleValue;
    const char *mergeSaved, *noTitleSaved;  // texts in the file after saving
  } cases[] = {
      {"True", "False", "False", 1, 1, "True", "True"},
      {"True", "True", "True", 1, 1, "True", "True"},
      {"False", "True", "False", 1, 1, "True", "True"},
      {"False", "False", "False", 0, 0, "False", "False"},
      {"True", nullptr, nullptr, 1, 1, "True", "True"},
  };
  for (const auto& c : cases) {
    std::string file = std::string("[gloam]\n") + kMayhem + "=" + c.mayhem + "\n";
    if (c.merge) file += std::string(kMerge) + "=" + c.merge + "\n";
    if (c.noTitle) file += std::string(kNoTitle) + "=" + c.noTitle + "\n";
    put(file);
    openSettings(path.c_str());
    EXPECT_EQ(setting(MapConstantMerge), c.mergeValue) << c.mayhem << c.merge;
    EXPECT_EQ(setting(DisableTitleScreen), c.noTitleValue) << c.mayhem << c.merge;
    saveSettings(path.c_str());
    // Unlike a clamped number, a forced switch does overwrite the user's text: "False" becomes
    // "True" on disk.
    EXPECT_EQ(fileValue(kMerge), c.mergeSaved) << c.mayhem << c.merge;
    EXPECT_EQ(fileValue(kNoTitle), c.noTitleSaved) << c.mayhem << c.merge;
    unlink(path.c_str());
  }
}

TEST_F(SettingsTest, ChanceAndScriptDebuggingFollowTheFile) {
  put(std::string("[gloam]\n") + kChance + "=150\n" + kDebug + "=True\n");
  openSettings(path.c_str());
  // 150 is clamped to 100 before the division, so the chance cannot exceed 1.0.
  EXPECT_DOUBLE_EQ(settings().particleChance, 1.0);
  EXPECT_TRUE(scriptDebugging());
  put(std::string("[gloam]\n") + kChance + "=37\n" + kDebug + "=off\n");
  openSettings(path.c_str());
  EXPECT_DOUBLE_EQ(settings().particleChance, 0.37);
  EXPECT_FALSE(scriptDebugging());
  EXPECT_FALSE(settings().writeBack[ParticleChancePercent]) << "re-reading recomputes the flags";
}

// The fixture's reset leaves no write-back flag set, so without a read there is no setting to
// save.
TEST_F(SettingsTest, SavingBeforeAnyReadWritesOnlyVersionAndAuthor) {
  saveSettings(path.c_str());
  EXPECT_EQ(keysInFile(), 2);
  EXPECT_EQ(fileValue("Version"), "1.60");
  EXPECT_NE(fileValue("Author"), "<none>");
}

TEST_F(SettingsTest, BadFilesGiveTheDefaults) {
  std::string binary;
  for (int i = 1; i < 2048; i++) binary += static_cast<char>((i * 131) & 0xFF);
  const std::string cases[] = {
      binary,
      std::string(1 << 20, 'z') + "\n",
      std::string(kMovemapHold) + "=20\n",  // no section
  };
  for (const std::string& file : cases) {
    put(file);
    openSettings(path.c_str());
    // The 20 in the last case is within range, so getting 150 shows that a key outside its section
    // is ignored.
    EXPECT_EQ(setting(MovemapHold), 150) << file.substr(0, 30);
    EXPECT_EQ(setting(LetterBoxPercent), 100);
    EXPECT_TRUE(settings().writeBack[TotalMayhem]);
  }
  openSettings(nullptr);
  EXPECT_EQ(setting(ColormapHold), 130);
  EXPECT_EQ(saveSettings(nullptr), 1);
}

// The file is opened once when the settings are read, and replaced once,
// by one rename, when they are saved, however many keys change.
TEST_F(SettingsTest, ReadOnceAndWrittenOnce) {
  put("[gloam]\n" + std::string(kMovemapHold) + "=200\n");
  // Non-blocking, so that read fails once the queue is empty and ends the loop in events instead
  // of hanging the test.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder is watched, not the file, because a rename puts a new file under the name and a
  // watch on the old one would not follow. The watch starts after put, whose own open must not
  // count.
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  // Each call drains the queue, so it counts only what happened since the call before. Events
  // outside the mask are thrown away.
  auto events = [&](uint32_t mask) {
    alignas(inotify_event) char buffer[65536];
    int n = 0;
    ssize_t got;
    while ((got = read(watch, buffer, sizeof buffer)) > 0)
      for (char* at = buffer; at < buffer + got;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(at);
        if ((e->mask & mask) && e->len && strcmp(e->name, "gloam.ini") == 0) n++;
        // Records vary in length: len is the size of the padded name that follows the fixed part.
        at += sizeof(inotify_event) + e->len;
      }
    return n;
  };
  openSettings(path.c_str());
  EXPECT_EQ(events(IN_OPEN), 1);
  saveSettings(path.c_str());  // all but one key missing
  EXPECT_EQ(events(IN_MOVED_TO), 1);
  EXPECT_EQ(keysInFile(), SettingCount + 2);
  close(watch);
}

// Files that cannot be waited on, or must not be changed, are left alone.
TEST_F(SettingsTest, FifosAndReadOnlyFilesAreLeftAlone) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  openSettings(path.c_str());  // returns: the FIFO is not waited on
  EXPECT_EQ(setting(MovemapHold), 150);
  saveSettings(path.c_str());
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "not replaced";
  // The FIFO must go first, or the put below would open it for writing and wait for a reader.
  ASSERT_EQ(unlink(path.c_str()), 0);

  const std::string text = "[gloam]\n" + std::string(kMovemapHold) + "=200\n";
  put(text);
  // The folder stays writable, so a rename over the file would still succeed. Leaving it alone has
  // to be the save's own decision.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  openSettings(path.c_str());
  EXPECT_EQ(setting(MovemapHold), 200);
  saveSettings(path.c_str());
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char back[256] = "";
  size_t n = fread(back, 1, sizeof back - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(back, n), text) << "a read-only file is not rewritten";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// What a save killed before its rename left beside the file goes with the
// next save; other files beside it stay.
TEST_F(SettingsTest, StaleTemporaryFilesAreRemoved) {
  // A leftover is the settings file's name, ".saving-" and six characters. The kept names each
  // break one part of that: another suffix, eight characters, another file's name.
  const char* stale[] = {"gloam.ini.saving-Ab12Cd", "gloam.ini.saving-zzzzzz"};
  const char* kept[] = {"gloam.ini.backup", "gloam.ini.saving-toolong1", "other.ini.saving-Ab12Cd"};
  for (const char* name : stale) ASSERT_NO_FATAL_FAILURE(touch(name));
  for (const char* name : kept) ASSERT_NO_FATAL_FAILURE(touch(name));
  openSettings(path.c_str());
  saveSettings(path.c_str());
  for (const char* name : stale) EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name;
  for (const char* name : kept) EXPECT_EQ(access((dir + "/" + name).c_str(), F_OK), 0) << name;
}

// Two processes saving at once, a hundred times over: every key of both
// arrives, because each save reads the file under the other's lock.
TEST_F(SettingsTest, ConcurrentSavesLoseNothing) {
  constexpr int kRounds = 100;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    // Empties the output buffers so that the children do not inherit unwritten text.
    fflush(nullptr);
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // A child still holding the write end would never see the end of the pipe and would wait
      // forever.
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) < 0) _exit(2);  // both begin together
      for (int round = 0; round < kRounds; round++) {
        char key[32], value[16];
        snprintf(key, sizeof key, "Key %d-%d", c, round);
        snprintf(value, sizeof value, "%d", round);
        if (writeIniString(path.c_str(), "gloam", key, value) != 0) _exit(1);
      }
      // _exit keeps the child from returning into the test runner and going on with the parent's
      // tests and cleanup.
      _exit(0);
    }
  }
  close(start[0]);
  close(start[1]);  // the end of the pipe starts both
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int missing = 0;
  for (int c = 0; c < 2; c++)
    for (int round = 0; round < kRounds; round++) {
      char key[32];
      snprintf(key, sizeof key, "Key %d-%d", c, round);
      missing += fileValue(key) != std::to_string(round);
    }
  EXPECT_EQ(missing, 0);
  // 200 keys in all, without Version and Author, since writeIniString is called directly and not
  // through saveSettings.
  EXPECT_EQ(keysInFile(), 2 * kRounds);
}

}  // namespace
}  // namespace gloam
