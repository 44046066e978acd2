// Fuzzes the player's decoder: arbitrary bytes as a sound file, read from
// memory through the same demuxing, decoding and conversion as a file, with
// a few seconds of its sound read in order, a look back to its start, the
// length measured from its packets, and the track released: never a crash,
// a hang or a read outside what is held.
#include <cstddef>
#include <cstdint>

#include "player/audio_source.h"

namespace {

constexpr int kBlockFrames = 4096;
constexpr int kSeconds = 3;

float block[kBlockFrames * 2];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gloam::AudioTrack track;
  char error[512];
  if (gloam::loadAudioMemory(data, size, "fuzz input", &track, error, sizeof error) != 0) return 0;
  int64_t wanted = static_cast<int64_t>(track.sampleRate) * kSeconds;
  for (int64_t at = 0; at < wanted; at += kBlockFrames) {
    if (gloam::readTrackFrames(&track, at, kBlockFrames, block) < kBlockFrames) break;
  }
  gloam::readTrackFrames(&track, -kBlockFrames / 2, kBlockFrames, block);  // back to the start
  if (gloam::measureTrackLength(&track) == 0) gloam::readTrackFrames(&track, 0, kBlockFrames, block);
  gloam::releaseTrack(&track);
  return 0;
}
