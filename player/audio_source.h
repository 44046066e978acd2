// The sound the player shows: a whole track decoded by libsndfile into
// interleaved float stereo in memory, with its title and artist tags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kTagSize = 256;  // longer tags are cut; the overlay shows far less

struct AudioTrack {
  float* samples;  // frames * 2 values, left then right
  int64_t frames;
  int sampleRate;
  char title[kTagSize];
  char artist[kTagSize];
};

// Decodes the file at path; mono feeds both channels, further channels
// are dropped. 0 on success, -1 with a one-line reason in error otherwise.
[[nodiscard]] int loadAudioFile(const char* path, AudioTrack* track, char* error, size_t errorSize);
// Gives a track of the given length, all silence: 0, or -1 when out of memory.
[[nodiscard]] int allocateTrack(AudioTrack* track, int64_t frames, int sampleRate);
void releaseTrack(AudioTrack* track);
// Writes frames [0, frames) of the track as a 16-bit stereo WAV file on the
// open descriptor fd, padding with silence past the track's end: 0 or -1.
[[nodiscard]] int writeTrackWav(const AudioTrack* track, int64_t frames, int fd);
// Copies the kWindowFrames stereo frames centred on position into window
// (left, right interleaved), with silence outside the track.
void takeWindow(const AudioTrack* track, int64_t position, float* window);

}  // namespace gloam
