// The message box for script diagnostics: always written to standard error,
// and shown as a warning dialog where a display exists. It returns when the
// user has closed it.
#pragma once

namespace gloam {

void showMessageBox(const char* caption, const char* text);

}  // namespace gloam
