// The sound the player shows: a whole track decoded by libsndfile into
// interleaved float stereo in memory, with its title and artist tags.
#include "player/audio_source.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostkit/analysis.h"

namespace gloam {

constexpr sf_count_t kChunkFrames = 4096;  // decode block; any size works
constexpr int kMaxChannels = 64;           // bounds the decode block for odd files

static void copyTag(SNDFILE* file, int which, char* out) {
  const char* text = sf_get_string(file, which);
  snprintf(out, kTagSize, "%s", text ? text : "");
}

// Checks that path names a readable regular file, for a clearer reason than
// the decoder's: 0 or -1.
static int checkReadable(const char* path, char* error, size_t errorSize) {
  struct stat info;
  if (stat(path, &info) != 0) {
    snprintf(error, errorSize, "%s: %s", path, strerror(errno));
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    snprintf(error, errorSize, "%s: is a directory, not an audio file", path);
    return -1;
  }
  FILE* probe = fopen(path, "rb");
  if (!probe) {
    snprintf(error, errorSize, "%s: %s", path, strerror(errno));
    return -1;
  }
  fclose(probe);
  return 0;
}

// Reads every frame of an open file into the track, folding channels to
// stereo: 0 or -1.
static int decodeFrames(SNDFILE* file, const SF_INFO& info, AudioTrack* track) {
  static float chunk[kChunkFrames * kMaxChannels];
  int channels = info.channels;
  int64_t done = 0;
  while (done < track->frames) {
    sf_count_t got = sf_readf_float(file, chunk, kChunkFrames);
    if (got <= 0) break;
    if (done + got > track->frames) got = track->frames - done;
    for (sf_count_t i = 0; i < got; i++) {
      float left = chunk[i * channels];
      float right = channels > 1 ? chunk[i * channels + 1] : left;
      track->samples[(done + i) * 2] = left;
      track->samples[(done + i) * 2 + 1] = right;
    }
    done += got;
  }
  track->frames = done;  // a file that ends early keeps what was decoded
  return done > 0 ? 0 : -1;
}

int loadAudioFile(const char* path, AudioTrack* track, char* error, size_t errorSize) {
  *track = {};
  if (checkReadable(path, error, errorSize) != 0) return -1;
  SF_INFO info = {};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (!file) {
    snprintf(error, errorSize, "%s: not an audio file this player can read (%s)", path,
             sf_strerror(nullptr));
    return -1;
  }
  int result = -1;
  if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate <= 0 ||
      info.frames <= 0) {
    snprintf(error, errorSize, "%s: holds no sound this player can use", path);
  } else if (allocateTrack(track, info.frames, info.samplerate) != 0) {
    snprintf(error, errorSize, "%s: too long to hold in memory", path);
  } else if (decodeFrames(file, info, track) != 0) {
    snprintf(error, errorSize, "%s: could not be decoded", path);
    releaseTrack(track);
  } else {
    copyTag(file, SF_STR_TITLE, track->title);
    copyTag(file, SF_STR_ARTIST, track->artist);
    result = 0;
  }
  sf_close(file);
  return result;
}

int allocateTrack(AudioTrack* track, int64_t frames, int sampleRate) {
  *track = {};
  if (frames <= 0) return -1;
  track->samples = static_cast<float*>(calloc(static_cast<size_t>(frames) * 2, sizeof(float)));
  if (!track->samples) return -1;
  track->frames = frames;
  track->sampleRate = sampleRate;
  return 0;
}

void releaseTrack(AudioTrack* track) {
  free(track->samples);
  *track = {};
}

int writeTrackWav(const AudioTrack* track, int64_t frames, int fd) {
  SF_INFO info = {};
  info.samplerate = track->sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, 0);
  if (!file) return -1;
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);  // loud peaks clip, never wrap
  static const float silence[kChunkFrames * 2] = {};
  int64_t done = 0;
  int result = 0;
  while (done < frames && result == 0) {
    int64_t count = frames - done < kChunkFrames ? frames - done : kChunkFrames;
    const float* source = silence;
    if (done < track->frames) {
      if (done + count > track->frames) count = track->frames - done;
      source = track->samples + done * 2;
    }
    if (sf_writef_float(file, source, count) != count) result = -1;
    done += count;
  }
  if (sf_close(file) != 0) result = -1;
  return result;
}

void takeWindow(const AudioTrack* track, int64_t position, float* window) {
  int64_t start = position - kWindowFrames / 2;
  for (int i = 0; i < kWindowFrames; i++) {
    int64_t frame = start + i;
    bool inside = track->samples && frame >= 0 && frame < track->frames;
    window[i * 2] = inside ? track->samples[frame * 2] : 0.0f;
    window[i * 2 + 1] = inside ? track->samples[frame * 2 + 1] : 0.0f;
  }
}

}  // namespace gloam
