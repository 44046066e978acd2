// Helpers the unit tests share: fresh working directories and the files and
// libraries written into them, a fake clock, scripts the test compiles and
// releases, a small host picture, and the ink found in a text slot's mask.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/library.h"
#include "overlay/text.h"
#include "script/compiler.h"
#include "script/script.h"

namespace gloam::test {

// The clock the layers read during a test: it reads fakeNow, then moves
// fakeNow on by fakeStep.
inline uint32_t fakeNow = 0;
inline uint32_t fakeStep = 0;

inline uint32_t fakeTick() {
  uint32_t t = fakeNow;
  fakeNow += fakeStep;
  return t;
}

// printf into a string, for scripts built from a pattern.
inline std::string format(const char* pattern, ...) {
  char text[1024];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

inline void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// A fresh directory /tmp/<prefix>XXXXXX; *dir is set only when it was made.
inline void makeTempDir(const char* prefix, std::string* dir) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  *dir = pattern;
}

// Makes dir the working directory, keeping the one before in *home.
inline void enterDir(const std::string& dir, std::string* home) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  *home = here;
  ASSERT_EQ(chdir(dir.c_str()), 0);
}

inline void leaveDir(const std::string& home) { ASSERT_EQ(chdir(home.c_str()), 0); }

// rm -rf of a test's directory; the shell's status.
inline int removeTree(const std::string& dir) { return system(("rm -rf '" + dir + "'").c_str()); }

// The library of one kind, emptied and loaded afresh from dir's folders.
inline void loadLibraryIn(const std::string& dir, ScriptKind kind) {
  std::string home;
  ASSERT_NO_FATAL_FAILURE(enterDir(dir, &home));
  resetLibraries();
  loadLibrary(kind);
  ASSERT_NO_FATAL_FAILURE(leaveDir(home));
}

// The library of one kind from a new folder, in the working directory,
// holding the single script file.
inline void loadOneScriptLibrary(const char* folder, const char* file, const std::string& text,
                                 ScriptKind kind) {
  ASSERT_EQ(mkdir(folder, 0755), 0);
  ASSERT_NO_FATAL_FAILURE(writeFile(std::string(folder) + "/" + file, text));
  loadLibrary(kind);
  ASSERT_EQ(libraryCount(kind), 1);
}

// Compiles text under name and keeps it in *owned for releaseOwned; a
// failure of the test and null when it does not compile.
inline Script* compileOwned(std::vector<Script*>* owned, const std::string& text, const char* name) {
  Script* s = compileText(text.data(), text.size(), name);
  EXPECT_NE(s, nullptr) << text;
  if (s) owned->push_back(s);
  return s;
}

inline void releaseOwned(std::vector<Script*>* owned) {
  for (Script* s : *owned) releaseScript(s);
  owned->clear();
}

// A host frame of w x h with its pictures allocated, and the current
// picture's bytes; for fixtures that draw.
struct TestPicture {
  void open(int w, int h) {
    resetFrame();
    host.assign(static_cast<size_t>(w) * h, 0);
    setupFrame(host.data(), w, h, w);
    allocatePictures();
    ASSERT_NE(currentPicture().pixels, nullptr);
    W = w;
    H = h;
  }
  uint8_t& at(int x, int y) { return currentPicture().pixels[y * W + x]; }
  void clear(uint8_t v = 0) { memset(currentPicture().pixels, v, static_cast<size_t>(W) * H); }
  int countDrawn() {
    int n = 0;
    for (int i = 0; i < W * H; ++i) n += currentPicture().pixels[i] != 0;
    return n;
  }

  std::vector<uint32_t> host;
  int W = 0, H = 0;
};

struct Box {
  int32_t top, left, bottom, right;  // inclusive; count 0 means no ink
  int32_t count;
};

// The bounding box of the non-zero bytes of a slot's mask in rows [from, to).
inline Box inkBox(int slot, int32_t from = 0, int32_t to = INT32_MAX) {
  int32_t w = 0, h = 0;
  const uint8_t* mask = slotMask(slot, &w, &h);
  Box box{INT32_MAX, INT32_MAX, -1, -1, 0};
  for (int32_t r = std::max(from, 0); r < h && r < to; r++) {
    for (int32_t c = 0; c < w; c++) {
      if (!mask[r * w + c]) continue;
      box.count++;
      box.top = std::min(box.top, r);
      box.bottom = std::max(box.bottom, r);
      box.left = std::min(box.left, c);
      box.right = std::max(box.right, c);
    }
  }
  return box;
}

// A copy of a slot's mask, empty when the slot has none.
inline std::vector<uint8_t> maskCopy(int slot) {
  int32_t w = 0, h = 0;
  const uint8_t* mask = slotMask(slot, &w, &h);
  return mask ? std::vector<uint8_t>(mask, mask + static_cast<size_t>(w) * h) : std::vector<uint8_t>();
}

// The paths of the library's move scripts, in name order.
inline std::vector<std::string> libraryMoveScripts() {
  std::vector<std::string> paths;
  std::string dir = std::string(GLOAM_SOURCE_DIR) + "/library/Moves";
  DIR* d = opendir(dir.c_str());
  if (!d) return paths;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sms") == 0) paths.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace gloam::test
