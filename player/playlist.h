// What `gloam play` plays in turn: the files, folders and playlists of its
// command line expanded into one list of sound files, in the order given
// (a folder's sound files in natural order, "2" before "10", its subfolders
// among them by name; an .m3u or .m3u8 playlist's entries, relative ones
// against the playlist's folder), then shuffled when asked, and walked
// forward and back with or without repeat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kMaxPlaylistEntries = 65536;

// Expands the inputs into the playlist, replacing what was there: 0, or -1
// with a one-line reason when an input cannot be read at all or nothing
// playable is found. Entries of a playlist that do not exist are passed over
// with a line each on standard error.
[[nodiscard]] int buildPlaylist(const char* const* inputs, int count, char* error,
                                size_t errorSize);
int playlistCount();
// The absolute path of entry i in playing order, or null.
const char* playlistEntry(int i);
// Shuffles the playing order with the seed (the same seed, the same order).
void shufflePlaylist(uint32_t seed);
// The entry step places after the current one (step -1: before), or -1 past
// either end; with repeat the list wraps around. The current one starts at 0.
int playlistStep(int current, int step, bool repeat);
// Compares two names as people sort them: case aside, and runs of digits by
// their value. <0, 0 or >0.
int naturalCompare(const char* a, const char* b);
// True when the name's extension is one of a sound file's, or a playlist's.
bool isSoundFileName(const char* name);
bool isPlaylistName(const char* name);
// Empties the playlist (tests).
void resetPlaylist();

}  // namespace gloam
