// Songs with known beats for the beat benchmark and the music tests: a
// synthesised kit (kick, snare, hats), a bass line and chords, played from a
// pattern at a tempo, with the beat times written down as they are played.
// Beside them the WAV files they travel in, the beat scorer, and the module's
// analysis run over a song the way the player feeds it, frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/music.h"

namespace gloam::songs {

constexpr int kSongRate = 44100;  // frames a second of every generated song

// What a song's drums play in each bar.
enum class Groove {
  Backbeat,     // kick on 1 and 3, snare on 2 and 4, eighth hats
  FourFloor,    // a kick on every beat, claps on 2 and 4, open hats between
  HalfTime,     // slow hip hop: kicks around 1 and 3-and, snare on 2 and 4, sixteenth hats
  Breakbeat,    // fast: kick on 1 and 3-and, snare on 2 and 4, eighth hats
  Syncopated,   // kicks off the beat (1, 1-a, 2-and, 3-and), snare 2 and 4
  Shuffle,      // swung eighths: the off-beat eighth two thirds into the beat
};

struct SongSpec {
  const char* name;
  double bpm;
  Groove groove;
  double seconds;
  bool hard;           // a hard case of the benchmark's table
  double changeBpm;    // > 0: the tempo becomes this at bar changeBar
  int changeBar;
  int breakBar;        // > 0: from this bar, breakBars bars without drums
  int breakBars;
  int quietBar;        // > 0: from this bar, quietBars bars 20 dB quieter
  int quietBars;
};

// The songs of the benchmark's table, steady ones first.
const std::vector<SongSpec>& benchmarkSongs();
// The song of that name among them, or null.
const SongSpec* findSong(const char* name);

struct Song {
  std::vector<float> samples;  // interleaved stereo, kSongRate a second
  std::vector<double> beats;   // s: every beat as played
  int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

// Plays the song described; the same description always gives the same samples.
Song makeSong(const SongSpec& spec);

// A 16-bit stereo WAV file: 0 or -1.
int writeWav(const char* path, const std::vector<float>& stereo, int rate);
// Reads a PCM (8, 16, 24 or 32-bit) or 32-bit float WAV, mono or stereo,
// into interleaved stereo: 0, or -1 when it cannot.
int readWav(const char* path, std::vector<float>* stereo, int* rate);

// F-measure of estimated against reference beat times (s), a match within
// tolerance each, counting only beats from skip seconds on.
double beatFMeasure(const std::vector<double>& estimated, const std::vector<double>& reference,
                    double tolerance = 0.07, double skip = 5.0);

// The 512 stereo frames of interleaved stereo centred on frame centre, as
// the player's offline render takes a frame's window (silence outside).
void songWindow(const std::vector<float>& stereo, int64_t centre, float* window);

// What the module makes of a song at fps frames a second: the frame times
// (s) of its beats, and its tempo at the end (0 when never locked).
struct TrackResult {
  std::vector<double> beats;
  std::vector<double> onsets;
  std::vector<MusicValues> frames;  // every frame's values, when asked for
  double tempo;
};
// Runs the module's analysis over the audio, one 512-frame window centred
// on each frame's time through the hosts' sound analysis, as the player
// does: 0, or -1 when the analysis cannot be set up.
int trackSong(const std::vector<float>& stereo, int rate, double fps, TrackResult* result,
              bool keepFrames = false);

}  // namespace gloam::songs
