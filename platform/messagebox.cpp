// The diagnostics' message box: the caption and text always go to standard
// error; with a display a warning dialog shows them too and holds up the
// caller until the user closes it.
#include "platform/messagebox.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

namespace gloam {

static bool haveDisplay() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void showMessageBox(const char* caption, const char* text) {
  fprintf(stderr, "%s\n%s\n", caption, text);
  fflush(stderr);
  if (haveDisplay()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption, text, nullptr);
}

}  // namespace gloam
