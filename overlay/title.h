// The title screen: the product name and its credit line burnt into a new
// picture until the first movemap is shown.
#pragma once

namespace gloam {

void drawTitleScreen();

}  // namespace gloam
