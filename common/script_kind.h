// Which kind of script a file is by its extension (.sms, .scs, .sws, .sps,
// the rows of kGloamKinds), for the module's linter and the hosts alike.
#pragma once

namespace gloam {

// The kind (GLOAM_KIND_*) the extension of the path's last part names,
// ignoring case, or -1 for any other name.
int scriptKindOfPath(const char* path);

}  // namespace gloam
