// The window player: an SDL2 window that shows one module frame per display
// refresh, plays the track through SDL2's audio or shows the desktop's
// capture, and turns keys and clicks into module calls and script posts.
#include "player/window.h"

#include <SDL.h>
#include <dirent.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostkit/analysis.h"
#include "player/capture.h"
#include "hostkit/module_host.h"

namespace gloam {

constexpr int kKinds = GLOAM_KIND_COUNT;
constexpr int kMaxChoices = 512;   // scripts a kind the keys choose from
constexpr int kChoiceSize = GLOAM_MAX_SCRIPT_NAME + 1;  // the longest name a post carries, and its NUL
constexpr int kAudioBuffer = 1024; // frames an audio callback; about 23 ms at 44.1 kHz
constexpr double kFallbackHz = 60.0;  // frame rate when the display gives no vsync

// The module's folders and extensions, in the order of the keys m, c, w, p.
static const GloamKindInfo* const kKindFolders = kGloamKinds;

static const char kKeyHelp[] =
    "keys:\n"
    "  F11, f     toggle full screen\n"
    "  click, Tab show or hide the names of the scripts in use\n"
    "  m c w p    next move, colour, waveform or particle script, chosen at random\n"
    "  F1, h      this help\n"
    "  Esc, q     quit\n";

static struct {
  SDL_Window* window;
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  int textureWidth;
  int textureHeight;
  SDL_AudioDeviceID audio;
  const AudioTrack* track;
  int loop;
  std::atomic<int64_t> played;  // track frames handed to the audio device
  std::atomic<int> finished;    // the track has played to its end
  char choices[kKinds][kMaxChoices][kChoiceSize];
  int choiceCounts[kKinds];
  uint32_t random;
} view;

const char* keyHelpText() { return kKeyHelp; }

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
  view.played = at;
}

// Opens the audio device for the track; without one the track still plays
// silently on the wall clock. 0 when a device plays it.
static int openAudio(const AudioTrack* track) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return -1;
  }
  SDL_AudioSpec want = {};
  want.freq = track->sampleRate;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = kAudioBuffer;
  want.callback = fillAudio;
  SDL_AudioSpec got;
  view.audio = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
  if (view.audio == 0) return -1;
  SDL_PauseAudioDevice(view.audio, 0);
  return 0;
}

// Makes the streaming texture match the renderer's output size: 0 or -1.
static int fitTexture() {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(view.renderer, &w, &h) != 0 || w <= 0 || h <= 0) return -1;
  if (view.texture && w == view.textureWidth && h == view.textureHeight) return 0;
  if (view.texture) SDL_DestroyTexture(view.texture);
  view.texture = SDL_CreateTexture(view.renderer, SDL_PIXELFORMAT_RGB888,
                                   SDL_TEXTUREACCESS_STREAMING, w, h);
  view.textureWidth = w;
  view.textureHeight = h;
  return view.texture ? 0 : -1;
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
  view.window = SDL_CreateWindow("Gloam", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                 job->width, job->height, flags);
  if (view.window)
    view.renderer = SDL_CreateRenderer(view.window, -1, SDL_RENDERER_PRESENTVSYNC);
  if (view.window && !view.renderer)
    view.renderer = SDL_CreateRenderer(view.window, -1, SDL_RENDERER_SOFTWARE);
  if (!view.renderer || fitTexture() != 0) {
    snprintf(error, errorSize, "cannot open a window: %s", SDL_GetError());
    return -1;
  }
  return 0;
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
  postModuleScript(kKindFolders[kind].nextRequest, name);
  printf("next: %s\n", name);
  fflush(stdout);
}

// Handles one key: 1 when it asks to quit.
static int handleKey(SDL_Keycode key) {
  switch (key) {
    case SDLK_ESCAPE: case SDLK_q: return 1;
    case SDLK_F11: case SDLK_f: toggleFullscreen(); return 0;
    case SDLK_TAB: moduleInfo()->moduleClicked(); return 0;
    case SDLK_m: postRandomScript(0); return 0;
    case SDLK_c: postRandomScript(1); return 0;
    case SDLK_w: postRandomScript(2); return 0;
    case SDLK_p: postRandomScript(3); return 0;
    case SDLK_F1: case SDLK_h: fputs(kKeyHelp, stdout); fflush(stdout); return 0;
    default: return 0;
  }
}

// Drains the event queue: 1 when the user asked to quit.
static int handleEvents() {
  SDL_Event event;
  int quit = 0;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT) quit = 1;
    if (event.type == SDL_KEYDOWN && !event.key.repeat) quit |= handleKey(event.key.keysym.sym);
    if (event.type == SDL_MOUSEBUTTONDOWN) moduleInfo()->moduleClicked();
  }
  return quit;
}

// The window of sound for this frame, from the capture or the track.
static void currentSound(const PlayJob* job, int audioOpen, Uint64 startCounter, float* window) {
  if (!job->track) {
    latestCaptureWindow(window);
    return;
  }
  int64_t position;
  if (audioOpen) {
    position = view.played.load() - kAudioBuffer;  // the buffer now sounding
  } else {
    double seconds = static_cast<double>(SDL_GetPerformanceCounter() - startCounter) /
                     SDL_GetPerformanceFrequency();
    position = static_cast<int64_t>(seconds * job->track->sampleRate);
    if (job->loop && job->track->frames > 0) position %= job->track->frames;
    float probe[2];
    if (!job->loop && readTrackFrames(job->track, position, 1, probe) == 0) view.finished = 1;
  }
  takeWindow(job->track, position, window);
}

// Waits out the rest of a frame when the display does not pace frames.
static void paceFrame(int paced, Uint64* last) {
  if (!paced) return;
  Uint64 frequency = SDL_GetPerformanceFrequency();
  Uint64 target = *last + static_cast<Uint64>(frequency / kFallbackHz);
  Uint64 now = SDL_GetPerformanceCounter();
  if (now < target) SDL_Delay(static_cast<Uint32>((target - now) * 1000 / frequency));
  *last = SDL_GetPerformanceCounter();
}

int runWindow(const PlayJob* job, char* error, size_t errorSize) {
  if (openWindow(job, error, errorSize) != 0) return -1;
  view.track = job->track;
  view.loop = job->loop;
  view.played = 0;
  view.finished = 0;
  int audioOpen = job->track && openAudio(job->track) == 0;
  SDL_RendererInfo info = {};
  SDL_GetRendererInfo(view.renderer, &info);
  const char* driver = SDL_GetCurrentVideoDriver();
  int paced = !(info.flags & SDL_RENDERER_PRESENTVSYNC) || (driver && !strcmp(driver, "dummy"));
  const ModuleInfo* module = moduleInfo();
  static SoundFrame sound;
  static float window[kWindowFrames * 2];
  Uint64 start = SDL_GetPerformanceCounter(), last = start;
  int result = 0;
  for (int64_t frame = 0; job->frames == 0 || frame < job->frames; frame++) {
    if (handleEvents() || view.finished) break;
    if (fitTexture() != 0) {
      snprintf(error, errorSize, "cannot resize the picture: %s", SDL_GetError());
      result = -1;
      break;
    }
    currentSound(job, audioOpen, start, window);
    if (analyseWindow(window, &sound) != 0) {
      snprintf(error, errorSize, "cannot set up the sound analysis");
      result = -1;
      break;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(view.texture, nullptr, &pixels, &pitch) == 0) {
      module->renderFrame(static_cast<uint32_t*>(pixels), view.textureWidth, view.textureHeight,
                          pitch / 4, &sound);
      SDL_UnlockTexture(view.texture);
    }
    SDL_RenderCopy(view.renderer, view.texture, nullptr, nullptr);
    SDL_RenderPresent(view.renderer);
    paceFrame(paced, &last);
  }
  resetWindow();
  return result;
}

void resetWindow() {
  if (view.audio) SDL_CloseAudioDevice(view.audio);
  if (view.texture) SDL_DestroyTexture(view.texture);
  if (view.renderer) SDL_DestroyRenderer(view.renderer);
  if (view.window) SDL_DestroyWindow(view.window);
  view.audio = 0;
  view.texture = nullptr;
  view.renderer = nullptr;
  view.window = nullptr;
  view.textureWidth = view.textureHeight = 0;
  view.track = nullptr;
  view.played = 0;
  view.finished = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_VIDEO);
}

}  // namespace gloam
