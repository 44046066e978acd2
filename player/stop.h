// How play and render end on a signal. SIGINT, SIGTERM and SIGHUP ask the
// loop to stop, so the player leaves as it always does and saves the
// settings; if it has not left a second later (a module stuck in a frame),
// or a second signal comes, it ends at once without saving, removing the
// temporary files it noted. SIGPIPE is ignored: a closed output is a failed
// write, never the end of the player.
#pragma once

namespace gloam {

constexpr int kStopGraceSeconds = 1;  // from the first signal to the end without saving
constexpr int kTemporaryFiles = 20;   // temporary files noted at once
constexpr int kVideoTemporarySlot = 1;  // the video being encoded (slot 0 is the PNG writer's)
constexpr int kFrameWriterSlot = 4;     // the first of the frame writers' slots, one a thread
constexpr int kMaxFrameWriters = kTemporaryFiles - kFrameWriterSlot;

// Installs the handlers; SDL is told to leave the signals to them.
void installStopHandlers();
// True once a stopping signal arrived.
bool stopRequested();
// The signal that asked the player to stop, or 0.
int stopSignal();
// Notes the temporary file of slot (0 to kTemporaryFiles - 1), or with null
// forgets it: the abrupt ways out remove what is noted.
void noteTemporaryFile(int slot, const char* path);
// Forgets every handler and request (tests).
void resetStopHandlers();

}  // namespace gloam
