// The checker front end: compiles every file that the command line names,
// directly or through wildcards, and prints one verdict line for each.
#pragma once

namespace gloam {

// Runs the checker over argv; the exit status: 0 when every file passed (or
// for the usage text), 1 when any file failed or a pattern matched nothing,
// or with --lint --strict when anything was warned of; 2 for an unknown
// --format.
int runChecker(int argc, char** argv);

// Checks one pattern: the number of files that failed, plus 1 when nothing
// matched at all.
int checkPattern(const char* pattern);

}  // namespace gloam
