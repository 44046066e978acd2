// Putting the module's picture on screen: the choice between SDL's renderer
// with a streaming texture and the window's own surface, and both paths.
// The surface path copies the picture once, into the shared-memory image
// the X server shows, scaled there by the module's band workers; the
// renderer is made once at the start only to learn what it draws with.
#include "player/present.h"

#include <SDL.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostkit/module_host.h"

namespace gloam {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER, for glGetString
constexpr double kDefaultRate = 60.0;     // frames a second when the display does not say

// Texts in GL_RENDERER that name a driver drawing on the processor.
static const char* const kSoftwareDrivers[] = {"llvmpipe", "softpipe", "swrast", "software"};

static struct {
  SDL_Window* window;
  SDL_Renderer* renderer;
  SDL_Texture* texture;  // the picture at its size, on the texture path
  int textureWidth, textureHeight;
  PresentPath path;
  bool forced;         // GLOAM_PRESENT chose the path
  bool software;       // the renderer would draw on the processor
  bool surfaceFailed;  // the window gave no surface: textures from then on
  bool dirty;          // the window's contents were lost: show the frame again
  int64_t shownSerial;
  uint32_t* scratch;   // a surface-sized picture for surfaces of another format
  size_t scratchCount;
  double rate;
  char rendererName[64];
  char glRenderer[160];
  char description[256];
} presenter;

static bool containsWord(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; p++)
    if (strncasecmp(p, word, n) == 0) return true;
  return false;
}

bool softwareRenderer(const char* rendererName, const char* glRenderer) {
  if (!rendererName || strcmp(rendererName, "software") == 0) return true;
  if (!glRenderer) return false;
  for (const char* driver : kSoftwareDrivers)
    if (containsWord(glRenderer, driver)) return true;
  return false;
}

PresentPath choosePresentPath(const char* rendererName, const char* glRenderer, int windowWidth,
                              int windowHeight, int pictureWidth, int pictureHeight) {
  if (softwareRenderer(rendererName, glRenderer)) return PresentPath::Surface;
  if (windowWidth == pictureWidth && windowHeight == pictureHeight) return PresentPath::Surface;
  return PresentPath::Texture;
}

// The renderer, with vsync where it can, else SDL's software one: 0 or -1.
static int makeRenderer() {
  presenter.renderer = SDL_CreateRenderer(presenter.window, -1, SDL_RENDERER_PRESENTVSYNC);
  if (!presenter.renderer)
    presenter.renderer = SDL_CreateRenderer(presenter.window, -1, SDL_RENDERER_SOFTWARE);
  return presenter.renderer ? 0 : -1;
}

static void dropRenderer() {
  if (presenter.texture) SDL_DestroyTexture(presenter.texture);
  if (presenter.renderer) SDL_DestroyRenderer(presenter.renderer);
  presenter.texture = nullptr;
  presenter.renderer = nullptr;
  presenter.textureWidth = presenter.textureHeight = 0;
}

// What the renderer draws with: SDL's name for it and, behind OpenGL, the
// driver's own, read while the renderer's context is current.
static void learnRenderer() {
  SDL_RendererInfo info = {};
  presenter.rendererName[0] = presenter.glRenderer[0] = '\0';
  if (!presenter.renderer || SDL_GetRendererInfo(presenter.renderer, &info) != 0) return;
  snprintf(presenter.rendererName, sizeof presenter.rendererName, "%s", info.name ? info.name : "");
  if (strncmp(presenter.rendererName, "opengl", 6) != 0 || !SDL_GL_GetCurrentContext()) return;
  using GetString = const unsigned char* (*)(unsigned);
  auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* text = getString ? getString(kGlRenderer) : nullptr;
  if (text)
    snprintf(presenter.glRenderer, sizeof presenter.glRenderer, "%s",
             reinterpret_cast<const char*>(text));
}

int presenterOutputSize(int* width, int* height) {
  *width = *height = 0;
  if (presenter.renderer) {
    if (SDL_GetRendererOutputSize(presenter.renderer, width, height) != 0) return -1;
  } else if (presenter.window) {
    SDL_GetWindowSizeInPixels(presenter.window, width, height);
  }
  return *width > 0 && *height > 0 ? 0 : -1;
}

static void describe() {
  const char* driver = presenter.glRenderer[0] ? presenter.glRenderer : presenter.rendererName;
  snprintf(presenter.description, sizeof presenter.description, "%s (%s renderer%s%s)",
           presenter.path == PresentPath::Surface ? "the window's surface" : "a texture",
           presenter.software ? "software" : "GPU", driver[0] ? ": " : "", driver);
}

// Moves to the path: 0, or -1 when it cannot be had (the other stays).
static int takePath(PresentPath path) {
  if (path == PresentPath::Surface) {
    dropRenderer();
    if (!SDL_GetWindowSurface(presenter.window)) {
      presenter.surfaceFailed = true;
      if (makeRenderer() != 0) return -1;
      presenter.path = PresentPath::Texture;
      describe();
      return -1;
    }
  } else if (!presenter.renderer && makeRenderer() != 0) {
    return -1;
  }
  presenter.path = path;
  presenter.dirty = true;
  describe();
  return 0;
}

int openPresenter(SDL_Window* window, int pictureWidth, int pictureHeight) {
  closePresenter();
  presenter.window = window;
  presenter.shownSerial = -1;
  // The window's surface is the X server's shared image, never a texture
  // of a renderer SDL would make behind it.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");  // a scaled picture stays smooth
  (void)makeRenderer();
  learnRenderer();
  presenter.software = softwareRenderer(presenter.renderer ? presenter.rendererName : nullptr,
                                        presenter.glRenderer[0] ? presenter.glRenderer : nullptr);
  int w = 0, h = 0;
  (void)presenterOutputSize(&w, &h);
  PresentPath path = choosePresentPath(presenter.renderer ? presenter.rendererName : nullptr,
                                       presenter.glRenderer[0] ? presenter.glRenderer : nullptr, w,
                                       h, pictureWidth, pictureHeight);
  const char* asked = getenv("GLOAM_PRESENT");
  if (asked && strcmp(asked, "texture") == 0) {
    path = PresentPath::Texture;
    presenter.forced = true;
  } else if (asked && strcmp(asked, "surface") == 0) {
    path = PresentPath::Surface;
    presenter.forced = true;
  }
  presenter.path = presenter.renderer ? PresentPath::Texture : PresentPath::Surface;
  if (takePath(path) != 0 && !presenter.renderer) return -1;
  SDL_DisplayMode mode;
  int display = SDL_GetWindowDisplayIndex(window);
  presenter.rate = SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) == 0 &&
                           mode.refresh_rate > 0
                       ? mode.refresh_rate
                       : kDefaultRate;
  return 0;
}

// Where a width x height picture sits in a w x h window with its aspect
// kept: the whole width with bars above and below, or the whole height with
// bars left and right.
static SDL_Rect placeInside(int width, int height, int w, int h) {
  int64_t rw = width, rh = height;
  SDL_Rect place = {0, 0, w, h};
  if (static_cast<int64_t>(w) * rh > static_cast<int64_t>(h) * rw) {
    place.w = static_cast<int>(h * rw / rh);  // bars left and right
    place.x = (w - place.w) / 2;
  } else {
    place.h = static_cast<int>(w * rh / rw);  // bars above and below
    place.y = (h - place.h) / 2;
  }
  return place;
}

// The texture path: the picture uploaded when it is new, then drawn scaled
// by the renderer between black bars.
static void presentTexture(const uint32_t* pixels, int width, int height, int64_t serial) {
  if (!presenter.texture || presenter.textureWidth != width || presenter.textureHeight != height) {
    if (presenter.texture) SDL_DestroyTexture(presenter.texture);
    presenter.texture = SDL_CreateTexture(presenter.renderer, SDL_PIXELFORMAT_RGB888,
                                          SDL_TEXTUREACCESS_STREAMING, width, height);
    presenter.textureWidth = presenter.texture ? width : 0;
    presenter.textureHeight = presenter.texture ? height : 0;
    presenter.shownSerial = -1;
    if (!presenter.texture) return;
  }
  if (serial != presenter.shownSerial) {
    SDL_UpdateTexture(presenter.texture, nullptr, pixels, width * 4);
    presenter.shownSerial = serial;
  }
  int w = 0, h = 0;
  if (presenterOutputSize(&w, &h) != 0) return;
  SDL_Rect place = placeInside(width, height, w, h);
  SDL_SetRenderDrawColor(presenter.renderer, 0, 0, 0, 255);
  SDL_RenderClear(presenter.renderer);
  SDL_RenderCopy(presenter.renderer, presenter.texture, nullptr, &place);
  SDL_RenderPresent(presenter.renderer);
}

// Scales the picture into a surface of the picture's own format with SDL's
// own stretch, for a module that does not scale: 0 or -1.
static int scaleWithSdl(const uint32_t* pixels, int width, int height, uint32_t* target,
                        int targetWidth, int targetHeight, int targetPitch) {
  SDL_Surface* from = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(pixels), width,
                                                         height, 32, width * 4,
                                                         SDL_PIXELFORMAT_RGB888);
  SDL_Surface* to = SDL_CreateRGBSurfaceWithFormatFrom(target, targetWidth, targetHeight, 32,
                                                       targetPitch * 4, SDL_PIXELFORMAT_RGB888);
  int result = -1;
  if (from && to) {
    SDL_Rect place = placeInside(width, height, targetWidth, targetHeight);
    SDL_FillRect(to, nullptr, 0);
    result = SDL_SoftStretchLinear(from, nullptr, to, &place);
  }
  SDL_FreeSurface(from);
  SDL_FreeSurface(to);
  return result;
}

static int scaleInto(const uint32_t* pixels, int width, int height, uint32_t* target,
                     int targetWidth, int targetHeight, int targetPitch) {
  if (moduleCanScale())
    return scaleModulePicture(pixels, width, height, width, target, targetWidth, targetHeight,
                              targetPitch);
  return scaleWithSdl(pixels, width, height, target, targetWidth, targetHeight, targetPitch);
}

// The surface path: the picture scaled straight into the window's surface
// when it holds 0x00RRGGBB pixels, else through a picture of that size and
// SDL's conversion, then handed to the window. A surface a resize made
// stale is asked for again on the next frame.
static void presentSurface(const uint32_t* pixels, int width, int height, int64_t serial) {
  if (serial == presenter.shownSerial && !presenter.dirty) return;
  SDL_Surface* surface = SDL_GetWindowSurface(presenter.window);
  if (!surface || surface->w < 1 || surface->h < 1) return;
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
  int scaled;
  if (surface->format->format == SDL_PIXELFORMAT_RGB888) {
    scaled = scaleInto(pixels, width, height, static_cast<uint32_t*>(surface->pixels), surface->w,
                       surface->h, surface->pitch / 4);
  } else {
    size_t count = static_cast<size_t>(surface->w) * static_cast<size_t>(surface->h);
    if (count > presenter.scratchCount) {
      free(presenter.scratch);
      presenter.scratch = static_cast<uint32_t*>(malloc(count * 4));
      presenter.scratchCount = presenter.scratch ? count : 0;
    }
    scaled = presenter.scratch ? scaleInto(pixels, width, height, presenter.scratch, surface->w,
                                           surface->h, surface->w)
                               : -1;
    if (scaled == 0)
      scaled = SDL_ConvertPixels(surface->w, surface->h, SDL_PIXELFORMAT_RGB888, presenter.scratch,
                                 surface->w * 4, surface->format->format, surface->pixels,
                                 surface->pitch);
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  if (scaled != 0 || SDL_UpdateWindowSurface(presenter.window) != 0) {
    presenter.dirty = true;
    return;
  }
  presenter.shownSerial = serial;
  presenter.dirty = false;
}

void presentFrame(const uint32_t* pixels, int width, int height, int64_t serial) {
  if (!presenter.window || !pixels) return;
  // With a GPU the surface serves only while the picture fits the window
  // exactly; a resize moves between the two.
  if (!presenter.forced && !presenter.software && !presenter.surfaceFailed) {
    int w = 0, h = 0;
    if (presenter.path == PresentPath::Surface)
      SDL_GetWindowSizeInPixels(presenter.window, &w, &h);
    else
      (void)presenterOutputSize(&w, &h);
    PresentPath want = w == width && h == height ? PresentPath::Surface : PresentPath::Texture;
    if (want != presenter.path) (void)takePath(want);
  }
  if (presenter.path == PresentPath::Surface)
    presentSurface(pixels, width, height, serial);
  else if (presenter.renderer)
    presentTexture(pixels, width, height, serial);
}

bool presenterPacesItself() {
  if (presenter.path != PresentPath::Texture || !presenter.renderer) return false;
  SDL_RendererInfo info = {};
  SDL_GetRendererInfo(presenter.renderer, &info);
  const char* driver = SDL_GetCurrentVideoDriver();
  return (info.flags & SDL_RENDERER_PRESENTVSYNC) && !(driver && strcmp(driver, "dummy") == 0);
}

double presenterFrameRate() { return presenter.rate > 0 ? presenter.rate : kDefaultRate; }

void presenterWindowEvent(int event) {
  if (event == SDL_WINDOWEVENT_EXPOSED || event == SDL_WINDOWEVENT_SIZE_CHANGED ||
      event == SDL_WINDOWEVENT_SHOWN || event == SDL_WINDOWEVENT_RESTORED)
    presenter.dirty = true;
}

PresentPath presentPathInUse() { return presenter.path; }

const char* presenterDescription() { return presenter.description; }

void closePresenter() {
  dropRenderer();
  free(presenter.scratch);
  presenter = {};
}

}  // namespace gloam
