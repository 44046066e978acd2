// The settings file: section "gloam" of an INI file, read with ranges,
// defaults and forcing rules, and written back only where keys were missing.
#pragma once

#include <cstdint>

namespace gloam {

int32_t openSettings(const char* path);  // always 1
int32_t saveSettings(const char* path);  // always 1

}  // namespace gloam
