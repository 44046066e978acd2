// The player's looks: the favourites list (combinations of the four layers'
// scripts the user marked, kept in a plain text file beside the settings,
// one combination a line, the four names apart by tabs, move first) and the
// text of the on-screen display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gloam/module.h"

namespace gloam {

constexpr int kMaxFavourites = 256;
constexpr int kLookNameSize = GLOAM_MAX_SCRIPT_NAME + 1;
constexpr const char* kFavouritesFile = "favourites.txt";  // beside the settings file

struct Favourite {
  char names[GLOAM_KIND_COUNT][kLookNameSize];  // in GLOAM_KIND_* order
};

// Where the list lives (null: nowhere, nothing saved), and reads it: the
// number of favourites read. Lines that do not hold four names, and those
// starting with '#', are passed over.
int openFavourites(const char* path);
// Marks the combination the module shows now, saving the list: 0, or -1
// when a layer shows no script yet or the list is full. One marked before
// is not added twice (0 as well).
int markFavourite();
// Posts the next favourite after the last one posted (round): the
// favourite posted, or null when there are none.
const Favourite* postNextFavourite();
int favouriteCount();
const Favourite* favourite(int i);
// The path of the favourites file beside a settings file, into path.
int favouritesBeside(const char* settings, char* path, size_t size);

// What the on-screen display shows of the player.
struct DisplayState {
  double framesPerSecond;
  double seconds;        // the track position; negative for the capture
  double lengthSeconds;  // 0 when not known
  int paused;
  int volumePercent;
};
// Writes the display's lines into text (size bytes): the frame rate, the
// position, then each layer's script with "locked" where it is.
void describeLooks(const DisplayState* state, char* text, size_t size);

void resetLooks();

}  // namespace gloam
