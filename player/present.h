// Putting the module's picture on screen. With a GPU behind SDL's renderer
// the picture goes up as a texture that the GPU scales; where the renderer
// would be software (Mesa's llvmpipe or softpipe behind OpenGL, or SDL's own)
// or the picture fits the window exactly, it goes straight into the
// window's surface (one copy, shared memory on X11), scaled by the module's
// band workers, and the player paces the frames itself.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace gloam {

enum class PresentPath { Texture, Surface };

// The path for a renderer and sizes: rendererName is SDL's name for its
// renderer ("opengl", "software"; null when none could be made), glRenderer
// the OpenGL driver's GL_RENDERER text (null when not OpenGL), then the
// window's drawable size and the picture's.
PresentPath choosePresentPath(const char* rendererName, const char* glRenderer, int windowWidth,
                              int windowHeight, int pictureWidth, int pictureHeight);
// True when the renderer draws on the processor.
bool softwareRenderer(const char* rendererName, const char* glRenderer);

// Makes the window's presenter for a picture of pictureWidth x pictureHeight:
// 0, or -1 when neither a renderer nor the window's surface can be had. The
// environment variable GLOAM_PRESENT=texture or surface picks a path over
// the choice.
[[nodiscard]] int openPresenter(SDL_Window* window, int pictureWidth, int pictureHeight);
// Shows the picture scaled to the window with its aspect kept, black bars
// filling the rest. serial names the frame: on the surface path a frame
// already on screen is not copied again unless the window was resized or
// uncovered since.
void presentFrame(const uint32_t* pixels, int width, int height, int64_t serial);
// The window's drawable size in pixels: 0 or -1.
int presenterOutputSize(int* width, int* height);
// True when presenting waits for the display's refresh (a texture with
// vsync): otherwise the player paces frames at presenterFrameRate().
bool presenterPacesItself();
double presenterFrameRate();
// A window event (SDL_WINDOWEVENT_*): a resize or an uncovering shows the
// frame again.
void presenterWindowEvent(int event);
// The path in use, and the renderer's names, for the player's line and tests.
PresentPath presentPathInUse();
const char* presenterDescription();
void closePresenter();

}  // namespace gloam
