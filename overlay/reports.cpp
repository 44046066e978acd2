// Script reports over the picture: each report becomes one line in a ring of
// the newest few; the lines are drawn into their own text slot when they
// change and stamped over the host's pixels each frame, mixed more and more
// into the picture once the newest has been up for a while.
#include "overlay/reports.h"

#include <cstdio>
#include <cstring>

#include "engine/frame.h"
#include "overlay/text.h"
#include "platform/clock.h"

namespace gloam {

constexpr int kReportSlot = 3;
constexpr int32_t kReportLineSize = 256;  // a shown line: 255 characters and the NUL
constexpr int32_t kReportWeight = 700;

static struct {
  char lines[kReportLines][kReportLineSize];  // oldest first
  int count;
  int32_t newest;  // tick of the newest report
  bool dirty;      // the slot must be drawn again
} reports;

void keepReportInFrame(const Report* report) {
  if (reports.count == kReportLines) {
    memmove(reports.lines[0], reports.lines[1], sizeof reports.lines[0] * (kReportLines - 1));
    reports.count--;
  }
  const char* script = report->script ? report->script : "";
  if (const char* slash = strrchr(script, '/')) script = slash + 1;
  char* line = reports.lines[reports.count++];
  if (report->line > 0)
    snprintf(line, kReportLineSize, "%s:%d: %s", script, report->line, report->message);
  else
    snprintf(line, kReportLineSize, "%s: %s", script, report->message);
  for (char* p = line; *p; p++)
    if (*p == '\n' || *p == '\r' || *p == '\t') *p = ' ';  // one line whatever the message holds
  reports.newest = tickNow();
  reports.dirty = true;
}

void drawReportOverlay() {
  if (reports.count == 0) return;
  int32_t age = ticksSince(tickNow(), reports.newest);
  if (age >= kReportShowMs + kReportFadeMs) {
    reports.count = 0;  // faded: the next report starts a fresh list
    return;
  }
  const FrameGeometry& frame = frameGeometry();
  if (reports.dirty) markTextSlotDirty(kReportSlot);
  if (prepareTextSlot(frame.width, frame.height, kReportSlot)) {
    int32_t rowHeight = frame.pictureHeight / 16;
    setSlotFont(kReportSlot, "verdana", rowHeight * 3 / 4, kReportWeight);
    int32_t top = frame.pictureHeight / 3;
    for (int i = 0; i < reports.count; i++) drawSlotText(5, top + i * rowHeight, reports.lines[i], kReportSlot, LeftTop);
    readSlotMask(kReportSlot);
    reports.dirty = false;
  }
  int32_t opacity = 256;
  if (age > kReportShowMs) opacity = 256 - (age - kReportShowMs) * 256 / kReportFadeMs;
  blendSlotToHost(frame.hostPixels, frame.pitch, frame.topBar, kReportColour, opacity, kReportSlot);
}

int reportLineCount() { return reports.count; }

const char* reportLine(int i) { return i >= 0 && i < reports.count ? reports.lines[i] : nullptr; }

void resetReportOverlay() {
  reports.count = 0;
  reports.dirty = false;
}

}  // namespace gloam
