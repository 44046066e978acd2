// Offline rendering: drives the module on a virtual clock (frame k at
// k * 1000 / fps ms) as fast as the machine allows, into a video through
// ffmpeg, a directory of numbered PNG frames, or a PNG contact sheet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/audio_source.h"
#include "player/options.h"

namespace gloam {

enum class OutputKind { Video, FrameDirectory, ContactSheet, Unknown };

struct RenderJob {
  const AudioTrack* track;
  int width;
  int height;
  int64_t fpsNumerator;  // frames a second as a fraction in lowest terms
  int64_t fpsDenominator;
  int64_t frames;
  const char* outputs[kMaxOutputs];  // absolute paths
  int outputCount;
  int quiet;  // 1: no progress bar or closing line
  VideoQuality quality;
  bool crfGiven;  // crf is the encoder's constant quality in place of the quality's
  int crf;
  const char* title;   // the container's metadata; null or empty for none
  const char* artist;
  int frameWriters;  // threads a folder of PNG frames is written on; 0 or 1: the render's own
  // Called before each frame with the frame's clock in ms (the demo posts
  // its looks through it); null for none.
  void (*beforeFrame)(int64_t ms);
};

struct RenderReport {
  int64_t frames;
  double seconds;  // wall-clock time the render took
  double speed;    // seconds of video per second of rendering
};

// What an output path receives: .mp4, .mkv, .mov, .webm and .avi a video,
// .png a contact sheet, a path ending in "/", an existing directory or a
// last part without an extension a directory of frames; any other
// extension is Unknown and refused.
OutputKind outputKind(const char* path);
// Checks before anything is rendered that every output can be written,
// creating a missing frame directory, that there is one video at most and
// its quality suits its container, and that ffmpeg is at hand for videos:
// 0, or -1 with a one-line reason in error. Reads only the job's outputs,
// size, quality and crf.
[[nodiscard]] int checkRenderOutputs(const RenderJob* job, char* error, size_t errorSize);
// The video's bit-rate ceiling in bits a second for the job's size, rate
// and quality, or 0 when it has none (lossless, or --crf).
int64_t videoBitRateCeiling(const RenderJob* job);
// The seed a render of the track takes when none is given: drawn from its
// first seconds of sound and its tags (hostkit/seed.h).
uint32_t songSeed(const AudioTrack* track);
// Installs the virtual clock in the module at tick seed, so the moduleInit
// that follows seeds the module's generator with it: 0 or -1.
[[nodiscard]] int startRenderClock(uint32_t seed);
// Renders the job's frames through the loaded, initialised module: 0, or -1
// with a reason in error.
[[nodiscard]] int renderFrames(const RenderJob* job, RenderReport* report, char* error,
                               size_t errorSize);
// Releases the frame buffers and the clock (tests).
void resetRender();

}  // namespace gloam
