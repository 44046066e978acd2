#!/bin/bash
# The public header as a C host sees it: it compiles as strict C99, and a
# C program that dlopens the module reaches the optional entry points
# through it (GloamWords, GloamLint, GloamSetReportSink).
# Usage: c_host_test.sh BUILD_DIR SOURCE_DIR
build="$1"
src="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/host.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "gloam/module.h"

static int functions, variables, warnings;

static void word(const GloamWord* w, void* context) {
  (void)context;
  if (w->category == GLOAM_WORD_FUNCTION) functions++;
  if (w->category == GLOAM_WORD_VARIABLE && strcmp(w->name, "UseHSV") == 0) variables++;
}

static void note(const GloamLintNote* n, void* context) {
  (void)context;
  if (n->kind == GLOAM_LINT_WARNING && n->line == 1) warnings++;
}

int main(int argc, char** argv) {
  void* module = dlopen(argc > 1 ? argv[1] : "", RTLD_NOW);
  if (!module) {
    printf("%s\n", dlerror());
    return 2;
  }
  int32_t (*words)(int32_t, GloamWordCallback, void*);
  int32_t (*lint)(const char*, const char*, uint32_t, int32_t, GloamLintCallback, void*);
  void (*reports)(int32_t, GloamReportCallback, void*);
  /* The POSIX way to take a function from dlsym in strict C. */
  *(void**)(&words) = dlsym(module, "GloamWords");
  *(void**)(&lint) = dlsym(module, "GloamLint");
  *(void**)(&reports) = dlsym(module, "GloamSetReportSink");
  if (!words || !lint || !reports) return 3;
  reports(GLOAM_REPORTS_DIALOG, NULL, NULL);
  words(GLOAM_KIND_COLOR, word, NULL);
  const char text[] = "(declare colour (set $r $value))";
  int32_t n = lint("c.scs", text, (uint32_t)(sizeof text - 1), 0, note, NULL);
  printf("%d %d %d %d\n", functions, variables, (int)n, warnings);
  return 0;
}
C
# A sanitizer build's module needs its runtime in the program that loads it.
flags=()
grep -q '^GLOAM_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && flags=(-fsanitize=address,undefined)
grep -q '^GLOAM_TSAN:BOOL=ON' "$build/CMakeCache.txt" && flags=(-fsanitize=thread)
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
"${cc:-cc}" -std=c99 -Wall -Wextra -pedantic -Werror "${flags[@]}" -I"$src/include" -c "$work/host.c" -o "$work/host.o" ||
  { echo "FAIL: the header does not compile as C99"; exit 1; }
# Linked by the C++ compiler, whose sanitizer runtimes the module's C++ needs.
"${cxx:-c++}" "${flags[@]}" "$work/host.o" -o "$work/host" -ldl || { echo "FAIL: the C host does not link"; exit 1; }
out=$("$work/host" "$build/lib/gloam.so" 2>&1) || { echo "FAIL: the C host exited $?: $out"; exit 1; }
# 58 functions and the MOD alias; UseHSV once; two warnings on line 1.
[ "$out" = "59 1 2 2" ] || { echo "FAIL: the C host saw '$out'"; exit 1; }
echo "a C99 host reaches the module's optional entry points"
