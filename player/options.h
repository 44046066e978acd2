// The player's command line: `gloam play ...` and `gloam render ...` read
// into one record, with every value checked before anything starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kMaxOutputs = 4;  // -o may be given a few times for one render pass
constexpr int kMaxInputs = 4096;  // files, folders and playlists on one play command line

enum class Command { Play, Render, ListDevices, Help, Version };

// How hard a video render compresses: each a quality for the encoder and a
// ceiling on the bit rate in proportion to the pixels a second.
enum class VideoQuality { Low, Medium, High, Lossless };

struct PlayerOptions {
  Command command;
  const char* file;  // the audio file (the first of files), or null
  const char* const* files;  // play: the files, folders and playlists, in order
  int fileCount;
  bool shuffle;  // play the list in a random order
  bool repeat;   // start the list again after its last entry
  bool demo;
  bool capture;
  const char* device;  // capture source pattern, or null
  const char* library;
  const char* settings;
  const char* module;
  int width;
  int height;
  bool sizeGiven;  // --size was given
  bool fullscreen;
  int64_t frames;  // quit (play) or stop (render) after this many frames; 0: no limit
  const char* outputs[kMaxOutputs];
  int outputCount;
  int64_t fpsNumerator;  // frames a second as a fraction: 30000/1001, 2997/100, 60/1
  int64_t fpsDenominator;
  double seconds;  // render length; 0 means the track's length
  uint32_t seed;
  bool seedGiven;  // --seed was given; else a render derives it from the sound
  VideoQuality quality;
  bool qualityGiven;
  int crf;  // --crf N, 0 to 51, in place of the quality's; -1 when not given
  int threads;  // render threads for the module, 0 to 64; -1 when not given
};

// Reads the arguments after the program name: 0, or -1 with a one-line
// reason in error.
[[nodiscard]] int parseOptions(int argc, char** argv, PlayerOptions* options, char* error,
                               size_t errorSize);
// Reads "WxH" with each side from 16 to 16384: 0, or -1.
[[nodiscard]] int parseSize(const char* text, int* width, int* height);
// Reads a frame rate from 1 to 240: a whole number, a decimal (29.97, at
// most six places) or a fraction (30000/1001), kept in lowest terms: 0, or -1.
[[nodiscard]] int parseFrameRate(const char* text, int64_t* numerator, int64_t* denominator);
// frame * perSecond / fps, truncated, without overflow for any frame count
// and rate the options allow: the clock of frame k in ms (perSecond 1000),
// or its first sample (perSecond the sample rate).
int64_t frameToUnits(int64_t frame, int64_t perSecond, int64_t fpsNumerator,
                     int64_t fpsDenominator);
// The usage text for --help and for a bad command.
const char* usageText();

}  // namespace gloam
