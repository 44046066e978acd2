// Script reports over the picture: where a host asks for it, the compile and
// run-time messages that would open a dialog are kept as the last few lines
// and laid over the finished frame, fading out some seconds after the last.
#pragma once

#include <cstdint>

#include "script/diagnostics.h"

namespace gloam {

constexpr int kReportLines = 4;            // the newest reports shown at once
constexpr int32_t kReportShowMs = 8000;    // a report stays this long at full strength
constexpr int32_t kReportFadeMs = 2000;    // then fades out over this long
constexpr uint32_t kReportColour = 0xFFC040;  // amber: apart from every palette's text

// Keeps a report as a line "SCRIPT:LINE: MESSAGE" (run-time ones without the
// line), the script named without its folders; the oldest line makes room.
void keepReportInFrame(const Report* report);
// Lays the kept lines over the host's pixels, from the newest report's age:
// whole for kReportShowMs, then fading; nothing once faded.
void drawReportOverlay();
// The lines kept, oldest first, for tests: the count, and line i.
int reportLineCount();
const char* reportLine(int i);
void resetReportOverlay();

}  // namespace gloam
