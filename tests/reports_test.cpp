// Where script reports go when a host asks: its own callback with the parts
// taken apart, or lines kept for the overlay over the frame, the newest few,
// gone once faded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/module.h"
#include "overlay/reports.h"
#include "platform/clock.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "test_support.h"

namespace gloam {
namespace {

std::vector<std::string> received;

void takeReport(const GloamReport* r, void*) {
  received.push_back(std::to_string(r->runtime) + "|" + r->script + "|" + std::to_string(r->line) + "|" +
                     r->message);
}

class Reports : public testing::Test {
 protected:
  void SetUp() override {
    resetModule();
    received.clear();
    setScriptDebugging(true);
  }
  void TearDown() override {
    setScriptDebugging(false);
    setTickSource(nullptr);
    resetModule();
  }
};

TEST_F(Reports, TheHostsCallbackGetsScriptLineAndMessage) {
  setReportDestination(GLOAM_REPORTS_CALLBACK, takeReport, nullptr);
  beginReportTurn("Color/zero.scs");
  reportRuntimeError("Sciprt: %s\n\nDivide by Zero (/)", "Color/zero.scs");
  reportRuntimeError("Sciprt: %s\n\nDivide by Zero (/)", "Color/zero.scs");  // once a turn
  const char text[] = "(declare color\n (foo))";
  EXPECT_EQ(compileText(text, sizeof text - 1, "Color/bad.scs"), nullptr);
  EXPECT_EQ(received, (std::vector<std::string>{"1|Color/zero.scs|0|Divide by Zero (/)",
                                                 "0|Color/bad.scs|2|Invalid function 'foo'"}));
  // Without a callback the choice means the dialogs again.
  setReportDestination(GLOAM_REPORTS_CALLBACK, nullptr, nullptr);
  reportRuntimeError("Sciprt: %s\n\nInvalid LValue", "x.sms");
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(Reports, InTheFrameTheNewestFewLinesUntilFaded) {
  test::fakeNow = 1000;
  test::fakeStep = 0;
  setTickSource(test::fakeTick);
  setReportDestination(GLOAM_REPORTS_IN_FRAME, nullptr, nullptr);
  const char text[] = "(declare color\n\n (foo))";
  EXPECT_EQ(compileText(text, sizeof text - 1, "lib/Color/bad.scs"), nullptr);
  ASSERT_EQ(reportLineCount(), 1);
  EXPECT_STREQ(reportLine(0), "bad.scs:3: Invalid function 'foo'");
  for (int i = 0; i < kReportLines; i++) {
    std::string name = "s" + std::to_string(i) + ".sps";
    beginReportTurn(name.c_str());
    reportRuntimeError("Sciprt: %s\n\nDivide by Zero\n(%%=)", name.c_str());
  }
  ASSERT_EQ(reportLineCount(), kReportLines);  // the oldest made room
  EXPECT_STREQ(reportLine(0), "s0.sps: Divide by Zero (%=)");
  EXPECT_STREQ(reportLine(kReportLines - 1), "s3.sps: Divide by Zero (%=)");
  test::fakeNow += kReportShowMs + kReportFadeMs;
  drawReportOverlay();
  EXPECT_EQ(reportLineCount(), 0);
}

}  // namespace
}  // namespace gloam
