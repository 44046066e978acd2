// The window player: an SDL2 window that shows one module frame per display
// refresh, plays the track through SDL2's audio or shows the desktop's
// capture, and turns keys and clicks into module calls and script posts.
#include "player/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostkit/analysis.h"
#include "hostkit/module_host.h"
#include "hostkit/song_info.h"
#include "player/capture.h"
#include "player/icon.h"
#include "player/looks.h"
#include "player/mpris_server.h"
#include "player/present.h"
#include "player/stop.h"

namespace gloam {

constexpr int kKinds = GLOAM_KIND_COUNT;
constexpr int kMaxChoices = 512;   // scripts a kind the keys choose from
constexpr int kChoiceSize = GLOAM_MAX_SCRIPT_NAME + 1;  // the longest name a post carries, and its NUL
constexpr int kAudioBuffer = 1024; // frames an audio callback; about 23 ms at 44.1 kHz
constexpr double kFallbackHz = 60.0;  // frame rate when the display gives no vsync
constexpr Uint32 kDisplayMs = 5000;   // the on-screen display stays this long after i
constexpr Uint32 kDisplayRefreshMs = 500;  // its figures are brought up to date this often

// The module's folders and extensions, in the order of the keys m, c, w, p.
static const GloamKindInfo* const kKindFolders = kGloamKinds;

static const char kKeyHelp[] =
    "keys:\n"
    "  F11, f     toggle full screen (the picture is scaled to fit)\n"
    "  r          render anew at the window's size\n"
    "  click, Tab show or hide the names of the scripts in use\n"
    "  m c w p    next move, colour, waveform or particle script, chosen at random\n"
    "  shift+m c w p  back to that layer's previous script\n"
    "  ctrl+m c w p   lock or unlock that layer (a locked layer keeps its script)\n"
    "  l          lock every layer, or unlock them all when all are locked\n"
    "  s          mark the scripts shown now as a favourite\n"
    "  o          the next favourite\n"
    "  i          show the frame rate, the position and the scripts over the picture\n"
    "  space      pause or play on (the picture holds still, the sound stops)\n"
    "  left right back or on 5 s (with shift 30 s)\n"
    "  n b        next or previous track\n"
    "  + -        louder or softer\n"
    "  F1, h      this help (F1 shows the display too)\n"
    "  Esc, q     quit\n";

static struct {
  SDL_Window* window;
  uint32_t* pixels;      // what the module renders into, then put on screen
  WindowStats stats;
  SDL_AudioDeviceID audio;
  const AudioTrack* track;
  int loop;
  std::atomic<int64_t> played;  // track frames handed to the audio device (or due, without one)
  std::atomic<int> finished;    // the track has played to its end
  std::atomic<int> volume;      // percent the samples are scaled to, 0 to 100
  int paused;
  int trackStep;  // a next (1) or previous (-1) track the keys asked for, else 0
  const PlayJob* job;
  char choices[kKinds][kMaxChoices][kChoiceSize];
  int choiceCounts[kKinds];
  uint32_t random;
  Uint32 displayUntil;    // SDL ticks the on-screen display goes; 0 when it is not shown
  Uint32 displayShown;    // when it was last brought up to date
  Uint32 rateStart;       // the frame rate's window: its start and the frames since
  int64_t rateFrames;
  double framesPerSecond;
} view;

const char* keyHelpText() { return kKeyHelp; }

const WindowStats* windowStats() { return &view.stats; }

void* windowHandle() { return view.window; }

void chooseVideoDrivers() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (wayland && *wayland)) return;
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
  SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
}

static int hasExtension(const char* name, const char* extension) {
  size_t n = strlen(name), m = strlen(extension);
  return n > m && strcasecmp(name + n - m, extension) == 0;
}

int scanScriptChoices() {
  int total = 0;
  for (int kind = 0; kind < kKinds; kind++) {
    view.choiceCounts[kind] = 0;
    DIR* dir = opendir(kKindFolders[kind].folder);
    if (!dir) continue;
    while (dirent* entry = readdir(dir)) {
      int& count = view.choiceCounts[kind];
      if (count == kMaxChoices) break;
      if (!hasExtension(entry->d_name, kKindFolders[kind].extension)) continue;
      int n = snprintf(view.choices[kind][count], kChoiceSize, "%s/%s",
                       kKindFolders[kind].folder, entry->d_name);
      if (n > 0 && n < kChoiceSize) count++;
    }
    closedir(dir);
    total += view.choiceCounts[kind];
  }
  view.random = SDL_GetTicks() | 1u;
  return total;
}

const char* chooseScript(int kind) {
  if (kind < 0 || kind >= kKinds || view.choiceCounts[kind] == 0) return nullptr;
  view.random = view.random * 1103515245u + 12345u;
  return view.choices[kind][(view.random >> 8) % view.choiceCounts[kind]];
}

// Feeds the device from the track, looping or ending with silence.
static void fillAudio(void*, Uint8* stream, int bytes) {
  float* out = reinterpret_cast<float*>(stream);
  int frames = bytes / static_cast<int>(2 * sizeof(float));
  const AudioTrack* track = view.track;
  int64_t at = view.played.load();
  int done = 0;
  float gain = view.volume.load() / 100.0f;
  while (done < frames) {
    int inside = readTrackFrames(track, at, frames - done, out + done * 2);
    at += inside;
    done += inside;
    if (done == frames) break;
    if (!view.loop || at == 0) {  // ended; the rest is silence already
      view.finished = 1;
      break;
    }
    at = 0;
  }
  if (gain != 1.0f)
    for (int i = 0; i < done * 2; i++) out[i] *= gain;
  view.played = at;
}

// Runs f with standard error sent to /dev/null: the ALSA library prints
// its failures there on its own while SDL tries its drivers.
template <typename F>
static auto withoutLibraryNoise(F f) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  auto result = f();
  if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  return result;
}

// Opens the audio device for the track; without one the track still plays
// silently on the wall clock, and the user is told so in one line. 0 when
// a device plays it.
static int openAudio(const AudioTrack* track) {
  SDL_AudioSpec want = {};
  want.freq = track->sampleRate;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = kAudioBuffer;
  want.callback = fillAudio;
  SDL_AudioSpec got;
  // The sound server shows the stream by the track's name ("Gloam" is the client).
  char title[256], artist[256], stream[600];
  currentSong(title, artist, sizeof title);
  snprintf(stream, sizeof stream, "%s%s%s", title[0] ? title : "Gloam",
           artist[0] ? " \u2014 " : "", artist);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, stream);
  view.audio = withoutLibraryNoise([&] {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return SDL_AudioDeviceID{0};
    return SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
  });
  if (view.audio == 0) {
    fprintf(stderr, "gloam: no sound output could be opened (%s); the pictures run on without sound\n",
            SDL_GetError());
    return -1;
  }
  SDL_PauseAudioDevice(view.audio, 0);
  return 0;
}

// Makes the module's picture renderWidth x renderHeight: 0 or -1. A change
// of size restarts the module's visuals, so it happens only at the start
// and when the user asks for it (r).
static int setRenderSize(int width, int height) {
  if (view.pixels && width == view.stats.renderWidth && height == view.stats.renderHeight) return 0;
  if (width < 16 || height < 16 || width > 16384 || height > 16384) return -1;
  uint32_t* pixels =
      static_cast<uint32_t*>(calloc(static_cast<size_t>(width) * static_cast<size_t>(height), 4));
  if (!pixels) return -1;
  if (view.pixels) view.stats.sizeChanges++;
  free(view.pixels);
  view.pixels = pixels;
  view.stats.pixels = pixels;
  view.stats.renderWidth = width;
  view.stats.renderHeight = height;
  return 0;
}

// The size of the window's drawable area in pixels: 0 or -1.
static int outputSize(int* width, int* height) { return presenterOutputSize(width, height); }

// Shows the picture scaled to the window with its aspect kept, black bars
// filling the rest; the last frame again while paused.
static void presentPicture() {
  presentFrame(view.pixels, view.stats.renderWidth, view.stats.renderHeight, view.stats.rendered);
}

// Shrinks w x h, its aspect kept, until it fits in maxW x maxH: 1 when it
// had to.
static int fitInside(int* w, int* h, int maxW, int maxH) {
  if (maxW < 1 || maxH < 1 || (*w <= maxW && *h <= maxH)) return 0;
  int64_t fw = maxW, fh = static_cast<int64_t>(maxW) * *h / *w;
  if (fh > maxH) {
    fh = maxH;
    fw = static_cast<int64_t>(maxH) * *w / *h;
  }
  *w = fw > 0 ? static_cast<int>(fw) : 1;
  *h = fh > 0 ? static_cast<int>(fh) : 1;
  return 1;
}

// A window larger than the screen's usable area (less the panels, and less
// its own borders once the window manager has put them on) is fitted into
// it, its aspect kept, and centred there; the picture still renders at the
// size asked.
static void fitWindowToScreen() {
  SDL_Rect usable;
  int display = SDL_GetWindowDisplayIndex(view.window);
  if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &usable) != 0) return;
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(view.window, &top, &left, &bottom, &right) != 0)
    top = left = bottom = right = 0;
  int w = 0, h = 0;
  SDL_GetWindowSize(view.window, &w, &h);
  if (!fitInside(&w, &h, usable.w - left - right, usable.h - top - bottom)) return;
  SDL_SetWindowSize(view.window, w, h);
  SDL_SetWindowPosition(view.window, usable.x + left + (usable.w - left - right - w) / 2,
                        usable.y + top + (usable.h - top - bottom - h) / 2);
}

static int openWindow(const PlayJob* job, char* error, size_t errorSize) {
  SDL_SetHint(SDL_HINT_APP_NAME, "Gloam");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Gloam");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    snprintf(error, errorSize, "cannot open the display: %s", SDL_GetError());
    return -1;
  }
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (job->fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  int windowWidth = job->width, windowHeight = job->height;
  SDL_Rect usable;
  if (!job->fullscreen && SDL_GetDisplayUsableBounds(0, &usable) == 0)
    fitInside(&windowWidth, &windowHeight, usable.w, usable.h);
  view.window = SDL_CreateWindow("Gloam", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 windowWidth, windowHeight, flags);
  if (view.window && !job->fullscreen) fitWindowToScreen();
  if (view.window) {
    static uint32_t icon[kIconSize * kIconSize];
    drawIcon(icon);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        icon, kIconSize, kIconSize, 32, kIconSize * 4, SDL_PIXELFORMAT_ARGB8888);
    if (surface) SDL_SetWindowIcon(view.window, surface);
    SDL_FreeSurface(surface);
  }
  if (!view.window) {
    snprintf(error, errorSize, "cannot open a window: %s", SDL_GetError());
    return -1;
  }
  // The screen's size for full screen: the window may not have taken it yet.
  int w = job->width, h = job->height;
  SDL_DisplayMode screen;
  if (!job->sizeGiven && job->fullscreen &&
      SDL_GetDesktopDisplayMode(SDL_GetWindowDisplayIndex(view.window), &screen) == 0) {
    w = screen.w;
    h = screen.h;
  } else if (!job->sizeGiven) {
    SDL_GetWindowSizeInPixels(view.window, &w, &h);
    if (w <= 0 || h <= 0) {
      w = job->width;
      h = job->height;
    }
  }
  if (openPresenter(view.window, w, h) != 0) {
    snprintf(error, errorSize, "cannot open a window: %s", SDL_GetError());
    return -1;
  }
  if (setRenderSize(w, h) != 0) {
    snprintf(error, errorSize, "cannot make a %dx%d picture: %s", w, h, SDL_GetError());
    return -1;
  }
  return 0;
}

// Renders anew at the window's size (the r key): the module then starts its
// visuals again at that size.
static void renderAtWindowSize() {
  int w = 0, h = 0;
  if (outputSize(&w, &h) != 0 || setRenderSize(w, h) != 0) {
    printf("cannot render at the window's size\n");
  } else {
    printf("rendering at %dx%d\n", w, h);
  }
  fflush(stdout);
}

// True when the window shows nothing: hidden or minimised.
static bool windowHidden() {
  Uint32 flags = SDL_GetWindowFlags(view.window);
  return (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
}

static void toggleFullscreen() {
  Uint32 now = SDL_GetWindowFlags(view.window) & SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_SetWindowFullscreen(view.window, now ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

static void postRandomScript(int kind) {
  const char* name = chooseScript(kind);
  if (!name) {
    printf("no %s scripts in the library\n", kKindFolders[kind].folder);
    return;
  }
  // Said as it went: a module without a control function, or one that
  // refuses the post, is not shown as taking it.
  if (postModuleScript(kKindFolders[kind].nextRequest, name) == 0) {
    printf("next: %s\n", name);
  } else {
    printf("could not post %s: the module did not take it\n", name);
  }
  fflush(stdout);
}

// Pauses the track or plays it on: the sound stops, and no frame is
// rendered, so the picture holds still.
static void togglePause() {
  if (!view.track) return;  // the capture shows what the desktop plays
  view.paused = !view.paused;
  if (view.audio) SDL_PauseAudioDevice(view.audio, view.paused);
  view.stats.paused = view.paused;
  printf("%s\n", view.paused ? "paused" : "playing");
  fflush(stdout);
}

// Moves the track frames on (or back), or to frame frames with absolute,
// within the track.
static void seekTo(int64_t frames, bool absolute) {
  const AudioTrack* track = view.track;
  if (!track) return;
  if (view.audio) SDL_LockAudioDevice(view.audio);
  int64_t to = (absolute ? 0 : view.played.load()) + frames;
  int64_t last = track->frames > 0 ? track->frames - 1 : 0;
  view.played = to < 0 ? 0 : to > last ? last : to;
  view.finished = 0;
  if (view.audio) SDL_UnlockAudioDevice(view.audio);
}

static void seekBy(int seconds) {
  if (view.track) seekTo(static_cast<int64_t>(seconds) * view.track->sampleRate, false);
}

static void changeVolume(int step) {
  int v = view.volume.load() + step;
  view.volume = v < 0 ? 0 : v > 100 ? 100 : v;
  view.stats.volumePercent = view.volume.load();
  printf("volume %d%%\n", view.volume.load());
  fflush(stdout);
}

// The layer a key names (m c w p), or -1.
static int kindOfKey(int key) {
  switch (key) {
    case SDLK_m: return GLOAM_KIND_MOVE;
    case SDLK_c: return GLOAM_KIND_COLOR;
    case SDLK_w: return GLOAM_KIND_WAVEFORM;
    case SDLK_p: return GLOAM_KIND_PARTICLE;
    default: return -1;
  }
}

static const char* const kLayerNames[kKinds] = {"move", "colour", "waveform", "particle"};

// Locks the layer, or unlocks it when it is locked.
static void toggleLock(int kind) {
  bool locked = moduleLayerLook(kind, nullptr, 0) == 1;
  sendModuleRequest((locked ? GLOAM_REQUEST_UNLOCK_MOVE : GLOAM_REQUEST_LOCK_MOVE) + kind);
  printf("%s %s\n", kLayerNames[kind], locked ? "unlocked" : "locked");
  fflush(stdout);
}

// Locks every layer, or unlocks them all when all are locked already.
static void toggleLockAll() {
  bool all = true;
  for (int kind = 0; kind < kKinds; kind++) all = all && moduleLayerLook(kind, nullptr, 0) == 1;
  for (int kind = 0; kind < kKinds; kind++)
    sendModuleRequest((all ? GLOAM_REQUEST_UNLOCK_MOVE : GLOAM_REQUEST_LOCK_MOVE) + kind);
  printf("%s\n", all ? "all layers unlocked" : "all layers locked");
  fflush(stdout);
}

static void previousScript(int kind) {
  sendModuleRequest(GLOAM_REQUEST_PREVIOUS_MOVE + kind);
  printf("previous %s script\n", kLayerNames[kind]);
  fflush(stdout);
}

static void markShownFavourite() {
  if (markFavourite() == 0)
    printf("favourite %d marked\n", favouriteCount());
  else
    printf("cannot mark this favourite\n");
  fflush(stdout);
}

static void showNextFavourite() {
  const Favourite* f = postNextFavourite();
  if (!f)
    printf("no favourites marked yet (s marks one)\n");
  else
    printf("favourite: %s, %s, %s, %s\n", f->names[0], f->names[1], f->names[2], f->names[3]);
  fflush(stdout);
}

// Brings the on-screen display up to date while it shows; it goes by
// itself a second after the last update.
static void refreshDisplay() {
  Uint32 now = SDL_GetTicks();
  if (!view.displayUntil) return;
  if (static_cast<int32_t>(now - view.displayUntil) >= 0) {
    view.displayUntil = 0;
    return;
  }
  if (view.displayShown && now - view.displayShown < kDisplayRefreshMs) return;
  view.displayShown = now;
  const AudioTrack* track = view.track;
  DisplayState state = {view.framesPerSecond, -1.0, 0.0, view.paused, view.volume.load()};
  if (track && track->sampleRate > 0) {
    state.seconds = static_cast<double>(view.stats.position) / track->sampleRate;
    state.lengthSeconds = static_cast<double>(track->frames) / track->sampleRate;
  }
  char text[2048];
  describeLooks(&state, text, sizeof text);
  Uint32 left = view.displayUntil - now;
  (void)showOnModuleScreen(text, static_cast<int32_t>(left < 1000 ? 1 : (left + 999) / 1000));
}

static void showDisplay() {
  view.displayUntil = SDL_GetTicks() + kDisplayMs;
  view.displayShown = 0;
  if (!view.displayUntil) view.displayUntil = 1;
  refreshDisplay();
}

// Counts a rendered frame into the frame rate, measured over a second.
static void countFrame() {
  Uint32 now = SDL_GetTicks();
  if (view.rateFrames == 0 && view.rateStart == 0) view.rateStart = now;
  view.rateFrames++;
  Uint32 span = now - view.rateStart;
  if (span >= 1000) {
    view.framesPerSecond = view.rateFrames * 1000.0 / span;
    view.rateStart = now;
    view.rateFrames = 0;
  }
}

int pressKey(int key, int modifiers) {
  bool shift = (modifiers & KMOD_SHIFT) != 0;
  bool ctrl = (modifiers & KMOD_CTRL) != 0;
  int layer = kindOfKey(key);
  if (layer >= 0 && ctrl) {
    toggleLock(layer);
    return 0;
  }
  if (layer >= 0 && shift) {
    previousScript(layer);
    return 0;
  }
  switch (key) {
    case SDLK_SPACE: togglePause(); return 0;
    case SDLK_LEFT: seekBy(shift ? -30 : -5); return 0;
    case SDLK_RIGHT: seekBy(shift ? 30 : 5); return 0;
    case SDLK_n: view.trackStep = 1; return 0;
    case SDLK_b: view.trackStep = -1; return 0;
    case SDLK_PLUS: case SDLK_EQUALS: case SDLK_KP_PLUS: changeVolume(10); return 0;
    case SDLK_MINUS: case SDLK_KP_MINUS: changeVolume(-10); return 0;
    case SDLK_ESCAPE: case SDLK_q: return 1;
    case SDLK_F11: case SDLK_f: toggleFullscreen(); return 0;
    case SDLK_r: renderAtWindowSize(); return 0;
    case SDLK_TAB: moduleInfo()->moduleClicked(); return 0;
    case SDLK_m: postRandomScript(GLOAM_KIND_MOVE); return 0;
    case SDLK_c: postRandomScript(GLOAM_KIND_COLOR); return 0;
    case SDLK_w: postRandomScript(GLOAM_KIND_WAVEFORM); return 0;
    case SDLK_p: postRandomScript(GLOAM_KIND_PARTICLE); return 0;
    case SDLK_l: toggleLockAll(); return 0;
    case SDLK_s: markShownFavourite(); return 0;
    case SDLK_o: showNextFavourite(); return 0;
    case SDLK_i: showDisplay(); return 0;
    case SDLK_F1: fputs(kKeyHelp, stdout); fflush(stdout); showDisplay(); return 0;
    case SDLK_h: fputs(kKeyHelp, stdout); fflush(stdout); return 0;
    default: return 0;
  }
}

// Drains the event queue: 1 when the user asked to quit.
static int handleEvents() {
  SDL_Event event;
  int quit = 0;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT) quit = 1;
    if (event.type == SDL_KEYDOWN && !event.key.repeat)
      quit |= pressKey(event.key.keysym.sym, event.key.keysym.mod);
    if (event.type == SDL_MOUSEBUTTONDOWN) moduleInfo()->moduleClicked();
    if (event.type == SDL_WINDOWEVENT) presenterWindowEvent(event.window.event);
  }
  return quit;
}

// The window of sound for this frame, from the capture or the track.
// Without a sound output the track runs on the wall clock: the frames due
// since the last turn are counted into view.played, unless paused.
// Returns the track position shown, in frames (0 for the capture).
static int64_t currentSound(const PlayJob* job, int audioOpen, Uint64* lastCounter, float* window) {
  if (!view.track) {
    latestCaptureWindow(window);
    return 0;
  }
  const AudioTrack* track = view.track;
  Uint64 now = SDL_GetPerformanceCounter();
  int64_t position;
  if (audioOpen) {
    position = view.played.load() - kAudioBuffer;  // the buffer now sounding
  } else {
    int64_t due = static_cast<int64_t>(static_cast<double>(now - *lastCounter) /
                                       SDL_GetPerformanceFrequency() * track->sampleRate);
    position = view.played.load() + (view.paused ? 0 : due);
    if (job->loop && track->frames > 0) position %= track->frames;
    float probe[2];
    if (!job->loop && readTrackFrames(track, position, 1, probe) == 0) view.finished = 1;
    view.played = position;
  }
  *lastCounter = now;
  takeWindow(track, position, window);
  return position > 0 ? position : 0;
}

// Does what the session bus asked (a desktop's media keys or widget): 1
// when it asked the player to quit.
static int obeyRemote() {
  RemoteCommands c;
  if (!takeRemoteCommands(&c)) return 0;
  if (c.togglePause || (c.pause > 0 && !view.paused) || (c.pause < 0 && view.paused)) togglePause();
  if (c.trackStep) view.trackStep = c.trackStep;
  if (c.seek && view.track)
    seekTo(c.seekMicroseconds * view.track->sampleRate / 1000000, c.absolute != 0);
  if (c.volumePercent >= 0) changeVolume(c.volumePercent - view.volume.load());
  return c.quit;
}

// Tells the session bus what plays, for its properties.
static void publishToRemote() {
  const AudioTrack* track = view.track;
  PlaybackState state = {!view.paused, 0, 0, view.volume.load(),
                         static_cast<unsigned>(view.stats.trackChanges)};
  if (track && track->sampleRate > 0) {
    state.positionMicroseconds = view.stats.position * 1000000 / track->sampleRate;
    state.lengthMicroseconds = track->frames * 1000000 / track->sampleRate;
  }
  publishPlayback(&state);
}

// Moves to the track step places on (back, for -1) when the player has a
// list: 1 when there is one to play, 0 when the list has ended. The audio
// callback is held while the track changes hands.
static int switchTrack(const PlayJob* job, int step) {
  if (!job->changeTrack) return 0;
  if (view.audio) SDL_LockAudioDevice(view.audio);
  const AudioTrack* next = job->changeTrack(step, job->trackContext);
  if (next) {
    view.track = next;
    view.played = 0;
    view.finished = 0;
    view.stats.trackChanges++;
  }
  if (view.audio) SDL_UnlockAudioDevice(view.audio);
  return next ? 1 : 0;
}

// Waits out the rest of a frame when the display does not pace frames: the
// frames keep to a schedule of the display's rate, so sleeping a little
// long or short evens out, and one more than a frame late starts the
// schedule again.
static void paceFrame(int paced, Uint64* last) {
  if (!paced) return;
  Uint64 frequency = SDL_GetPerformanceFrequency();
  double rate = presenterFrameRate();
  Uint64 period = static_cast<Uint64>(frequency / (rate > 0 ? rate : kFallbackHz));
  Uint64 target = *last + period;
  Uint64 now = SDL_GetPerformanceCounter();
  if (now >= target) {
    *last = now - target > period ? now : target;
    return;
  }
  int64_t ns = static_cast<int64_t>(static_cast<double>(target - now) * 1e9 / frequency);
  timespec wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&wait, &wait) != 0) {
  }
  *last = target;
}

// Names the window after the song: "Title — Artist — Gloam", or as much of
// that as the song has; called each turn, it sets the title only when the
// song changed.
static void nameWindowAfterSong(unsigned* shown) {
  char title[256], artist[256], text[600];
  unsigned changes = currentSong(title, artist, sizeof title);
  if (changes == *shown) return;
  *shown = changes;
  snprintf(text, sizeof text, "%s%s%s%sGloam", title, title[0] ? " \u2014 " : "", artist,
           artist[0] ? " \u2014 " : "");
  SDL_SetWindowTitle(view.window, text);
  // SDL 2.26 on X11 leaves _NET_WM_NAME, the name window managers show, at
  // the old text when the new one has a character outside Latin-1's ASCII
  // (it gives up after the legacy WM_NAME conversion): set it here.
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(view.window, &wm) && wm.subsystem == SDL_SYSWM_X11) {
    Display* display = wm.info.x11.display;
    XChangeProperty(display, wm.info.x11.window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
    XFlush(display);
  }
}

// With GLOAM_PLAYER_STATS=S, the frames rendered from S seconds after the
// first one (the start-up left out) to the window's close, and their rate,
// on standard error (the benchmarks read it).
struct FrameCount {
  double skip;     // the seconds left out, or -1 when not asked
  Uint64 from;     // when counting began; 0 before
  int64_t frames;  // rendered before counting began
};

static FrameCount beginFrameCount() {
  const char* asked = getenv("GLOAM_PLAYER_STATS");
  return FrameCount{asked && asked[0] ? atof(asked) : -1.0, 0, 0};
}

static void countFrames(FrameCount* count, Uint64 firstFrame) {
  if (count->skip < 0 || count->from) return;
  Uint64 now = SDL_GetPerformanceCounter();
  if (static_cast<double>(now - firstFrame) / SDL_GetPerformanceFrequency() < count->skip) return;
  count->from = now;
  count->frames = view.stats.rendered;
}

static void reportFrameRate(const FrameCount* count) {
  if (count->skip < 0 || !count->from) return;
  double seconds = static_cast<double>(SDL_GetPerformanceCounter() - count->from) /
                   SDL_GetPerformanceFrequency();
  int64_t frames = view.stats.rendered - count->frames;
  fprintf(stderr, "gloam: %lld frames in %.2f s: %.1f fps, through %s\n",
          static_cast<long long>(frames), seconds, seconds > 0 ? frames / seconds : 0.0,
          presenterDescription());
}

int runWindow(const PlayJob* job, char* error, size_t errorSize) {
  view.stats = WindowStats{};
  if (openWindow(job, error, errorSize) != 0) {
    resetWindow();
    return -1;
  }
  view.track = job->track;
  view.loop = job->loop;
  view.played = 0;
  view.finished = 0;
  view.paused = 0;
  view.trackStep = 0;
  view.volume = 100;
  view.stats.volumePercent = 100;
  view.job = job;
  view.displayUntil = 0;
  view.displayShown = 0;
  view.rateStart = 0;
  view.rateFrames = 0;
  view.framesPerSecond = 0;
  if (job->favourites) openFavourites(job->favourites);
  int audioOpen = job->track && openAudio(job->track) == 0;
  view.stats.audioOpen = audioOpen;
  // Script reports are lines over the picture, not dialogs that would hide
  // behind a full-screen window and hold up the frames.
  (void)setModuleReportSink(GLOAM_REPORTS_IN_FRAME);
  const ModuleInfo* module = moduleInfo();
  static SoundFrame sound;
  static float window[kWindowFrames * 2];
  Uint64 start = SDL_GetPerformanceCounter(), last = start, clockCounter = start;
  int result = 0;
  unsigned songShown = 0;
  Uint64 firstFrame = 0;  // when the first frame was rendered, for the closing figures
  FrameCount frameCount = beginFrameCount();
  for (int64_t turn = 0; job->frames == 0 || turn < job->frames; turn++) {
    nameWindowAfterSong(&songShown);
    view.stats.turns = turn;
    view.stats.played = view.played.load();
    if (job->eachTurn) job->eachTurn(turn, job->context);
    if (handleEvents() || obeyRemote() || stopRequested()) break;
    int step = view.trackStep;
    view.trackStep = 0;
    if (view.finished && !step) step = 1;
    if (step && !switchTrack(job, step) && view.finished) break;
    if (view.paused) {
      publishToRemote();
      // The picture holds still: the last frame is shown again, nothing rendered.
      presentPicture();
      paceFrame(1, &last);
      clockCounter = SDL_GetPerformanceCounter();
      continue;
    }
    if (windowHidden()) {
      // Nothing is drawn while nobody can see it; the sound plays on.
      paceFrame(1, &last);
      continue;
    }
    int64_t position = currentSound(job, audioOpen, &clockCounter, window);
    view.stats.position = position;
    publishToRemote();
    if (job->beforeFrame && job->track) job->beforeFrame(position * 1000 / job->track->sampleRate);
    if (analyseWindow(window, &sound) != 0) {
      snprintf(error, errorSize, "cannot set up the sound analysis");
      result = -1;
      break;
    }
    int w = view.stats.renderWidth, h = view.stats.renderHeight;
    refreshDisplay();
    module->renderFrame(view.pixels, w, h, w, &sound);
    view.stats.rendered++;
    countFrame();
    if (view.stats.rendered == 1) firstFrame = SDL_GetPerformanceCounter();
    countFrames(&frameCount, firstFrame);
    presentPicture();
    // Asked each turn: a resize can move the picture between the paths.
    paceFrame(!presenterPacesItself(), &last);
  }
  reportFrameRate(&frameCount);
  resetWindow();
  return result;
}

void resetWindow() {
  // The display goes with the window, not into the next run's frames.
  if (view.displayUntil) (void)showOnModuleScreen(nullptr, 0);
  view.displayUntil = 0;
  if (view.audio) SDL_CloseAudioDevice(view.audio);
  closePresenter();
  if (view.window) SDL_DestroyWindow(view.window);
  view.audio = 0;
  view.window = nullptr;
  view.stats.pixels = nullptr;  // the counts stay for the caller to read
  free(view.pixels);
  view.pixels = nullptr;
  view.track = nullptr;
  view.job = nullptr;
  view.played = 0;
  view.finished = 0;
  view.paused = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_VIDEO);
}

}  // namespace gloam
