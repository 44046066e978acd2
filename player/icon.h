// The window's icon, drawn in code so the program needs no file to find:
// the design of player/data/icons/gloam.svg (rings of sound around a
// glowing centre, on the night).
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kIconSize = 64;

// Draws the icon into kIconSize x kIconSize pixels, 0xAARRGGBB.
void drawIcon(uint32_t* pixels);

}  // namespace gloam
