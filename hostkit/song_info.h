// The host's song-information object handed to the module: it answers
// "currentsongtitle" and "currentsongauthor" from the host's current song:
// the player's file, capture or demo, or the element's stream tags.
#pragma once

#include <cstddef>

#include "gloam/module.h"

namespace gloam {

// The object to hand to receiveQueryInterface; it lives as long as the program.
QueryInterface* songQuery();
// Sets the song the object reports; safe to call from another thread.
void setSongInfo(const char* title, const char* author);
// The song for a file: its title and artist tags; without a title tag the
// file name without its folders and extension, and the artist tag or nothing.
void setSongFromFile(const char* path, const char* titleTag, const char* artistTag);
// Copies the song's title and author (each cut to size bytes): the number
// of songs set so far, which tells a caller that polls when it changed.
unsigned currentSong(char* title, char* author, size_t size);
// Back to an empty title and author (tests).
void resetSongInfo();

}  // namespace gloam
