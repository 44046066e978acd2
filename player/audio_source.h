// The sound the player shows: a track decoded by FFmpeg's libraries as it is
// read, a few seconds of it held at a time, or a track made in memory (the
// demo); read as interleaved float stereo, with its title and artist tags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kTagSize = 256;  // longer tags are cut between characters

struct TrackStream;  // a decoder reading a file, private to audio_source.cpp

struct AudioTrack {
  float* samples;  // memory tracks: frames * 2 values, left then right; null for a stream
  int64_t frames;  // the length in frames (for a stream, as the file's packets give it)
  int sampleRate;
  char title[kTagSize];   // UTF-8
  char artist[kTagSize];  // UTF-8
  TrackStream* stream;    // the file's decoder, or null for a memory track
};

// Opens the file at path for decoding: any format and container FFmpeg
// reads, its first audio stream; mono feeds both channels, more than two
// are downmixed to stereo (the centre to both sides). The track plays at
// the rate its stream starts with: where the layout, rate or sample format
// changes in mid-stream, the sound that follows is converted to it. Only
// regular files are opened, and never so that the open can block. 0 on
// success, -1 with a one-line reason naming the file in error otherwise.
[[nodiscard]] int loadAudioFile(const char* path, AudioTrack* track, char* error, size_t errorSize);
// The same for a file's bytes held in memory (data stays the caller's and
// must outlive the track), named name in the error.
[[nodiscard]] int loadAudioMemory(const uint8_t* data, size_t size, const char* name,
                                  AudioTrack* track, char* error, size_t errorSize);
// Reads a stream's packets through once, without decoding them, for the
// length their times give (a file that stops early has the length it holds),
// and starts its decoding again: 0 or -1. Memory tracks keep theirs.
[[nodiscard]] int measureTrackLength(AudioTrack* track);
// Gives a memory track of the given length, all silence: 0, or -1 when out of memory.
[[nodiscard]] int allocateTrack(AudioTrack* track, int64_t frames, int sampleRate);
void releaseTrack(AudioTrack* track);
// Copies count stereo frames starting at frame first into out (2 * count
// values), decoding as far as needed; frames before 0 or past the sound's
// end are silence. Reading forward is cheap; reading further back than the
// few seconds held decodes again from the start. Safe to call from two
// threads. Returns how many of the frames lay inside the sound, counted from
// the first frame at or after 0; fewer than asked (with first at or past 0)
// means the sound ended there. A stream that cannot start again from its
// start (its file changed under it) ends there, said once on stderr.
int readTrackFrames(const AudioTrack* track, int64_t first, int count, float* out);
// Writes frames [0, frames) of the track as a 16-bit stereo WAV file on the
// open descriptor fd, padding with silence past the track's end. A stream is
// read through a decoder of its own, so the track's readers are not moved.
// 0 or -1.
[[nodiscard]] int writeTrackWav(const AudioTrack* track, int64_t frames, int fd);
// Copies the kWindowFrames stereo frames centred on position into window
// (left, right interleaved), with silence outside the track.
void takeWindow(const AudioTrack* track, int64_t position, float* window);
// The largest number of bytes a stream holds decoded at once (benchmarks).
size_t streamBufferBytes();

}  // namespace gloam
