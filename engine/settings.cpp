// The module-wide settings record; all zero until the settings file is read.
#include "engine/settings.h"

#include <cstring>

namespace gloam {

static Settings settingsState;

Settings& settings() { return settingsState; }

void resetSettings() { std::memset(&settingsState, 0, sizeof settingsState); }

}  // namespace gloam
