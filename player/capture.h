// Capture of what the desktop is playing: records a sound server source (by
// default the monitor of the default output) through libpulse-simple into a
// ring that the frame loop reads the latest 512 frames from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kSourceNameSize = 256;
constexpr int kMaxSources = 64;  // sources listed; a desktop has a handful

struct SourceList {
  int count;
  char names[kMaxSources][kSourceNameSize];
  char descriptions[kMaxSources][kSourceNameSize];
};

// Asks the sound server for its sources: 0, or -1 with a reason in error.
[[nodiscard]] int listSources(SourceList* list, char* error, size_t errorSize);
// The index of the first source whose name, or else description, contains
// pattern without regard to ASCII case, or -1 when none does.
int matchSource(const SourceList* list, const char* pattern);
// Starts recording the named source (null: the default output's monitor)
// on a thread of its own: 0, or -1 with a reason in error. When the sound
// server goes away the thread says so in one line and connects again, with
// waits from 0.1 s doubling up to 5 s, and says so in one line when back.
[[nodiscard]] int startCapture(const char* source, char* error, size_t errorSize);
// Frames recorded since the start (tests).
uint64_t captureFramesRecorded();
// True while a stream records; false while reconnecting (tests).
bool captureConnected();
// Times the capture has reconnected since its start (tests).
int captureReconnections();
// Copies the latest 512 recorded stereo frames, interleaved, into window.
void latestCaptureWindow(float* window);
// The capture's sample rate while it runs.
int captureSampleRate();
// Stops the thread and closes the stream (also for tests).
void resetCapture();

}  // namespace gloam
