// The player's stopping signals: a flag the loops read, a watchdog alarm for
// a loop that never reads it, and temporary files removed by the handler,
// which uses only async-signal-safe calls (unlink, alarm, _exit).
#include "player/stop.h"

#include <SDL.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace gloam {

constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kExitOnSignal = 128;  // plus the signal's number, as a shell reports a death by signal

static volatile sig_atomic_t requested;   // the first stopping signal, or 0
static volatile sig_atomic_t noted[kTemporaryFiles];  // slot i holds a path to remove
static char temporaryPaths[kTemporaryFiles][PATH_MAX];

// Removes the noted files and ends the process at once.
static void endNow(int sig) {
  for (int i = 0; i < kTemporaryFiles; i++)
    if (noted[i]) unlink(temporaryPaths[i]);
  _exit(kExitOnSignal + sig);
}

static void onStopSignal(int sig) {
  if (requested) endNow(sig);  // a second signal does not wait
  requested = sig;
  alarm(kStopGraceSeconds);
}

static void onWatchdog(int) { endNow(requested ? requested : SIGALRM); }

void installStopHandlers() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = onStopSignal;
  for (int sig : kStoppingSignals) sigaction(sig, &action, nullptr);
  action.sa_handler = onWatchdog;
  sigaction(SIGALRM, &action, nullptr);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
}

bool stopRequested() { return requested != 0; }

int stopSignal() { return requested; }

void noteTemporaryFile(int slot, const char* path) {
  if (slot < 0 || slot >= kTemporaryFiles) return;
  noted[slot] = 0;
  if (!path || strlen(path) >= PATH_MAX) return;
  memcpy(temporaryPaths[slot], path, strlen(path) + 1);
  noted[slot] = 1;
}

void resetStopHandlers() {
  alarm(0);
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int sig : kStoppingSignals) sigaction(sig, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
  requested = 0;
  for (int i = 0; i < kTemporaryFiles; i++) noted[i] = 0;
}

}  // namespace gloam
