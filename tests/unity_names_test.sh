#!/usr/bin/env bash
# The test sources of a folder are compiled together a few at a time (one
# program a folder, built as a unity build), where one source's file-scope
# helpers are in scope in the next: a name one source declares at file scope
# that another source, or a test header of the folder, declares too may take
# the other's calls in place of its own. This lists every such name.
# Usage: unity_names_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$(cd "$2" && pwd)

# The names a file declares at file scope (lines that start in column 0:
# functions, variables, constants, records), one "name file" a line.
declared() {
  awk -v file="$1" '
    /^[ \t#\/}{]/ || /^$/ { next }
    /^(TEST|TYPED_TEST|INSTANTIATE|using|namespace|template|return|extern)/ { next }
    {
      line = $0
      sub(/^((static|inline|constexpr|const|extern|thread_local) +)*/, "", line)
      if (match(line, /^(struct|class|enum( class)?) +[A-Za-z_][A-Za-z0-9_]*/)) {
        n = split(substr(line, RSTART, RLENGTH), w, / +/); print w[n], file; next
      }
      # the last word before the first "(", "=", ";", "[" or "{" that is not
      # qualified (an out-of-line member has its class before "::")
      if (match(line, /^[^(=;\[{]*[A-Za-z_][A-Za-z0-9_]* *[(=;\[{]/)) {
        head = substr(line, 1, RLENGTH - 1)
        sub(/ +$/, "", head)
        if (head ~ /::[A-Za-z_0-9]*$/ || head ~ /operator/) next
        if (match(head, /[A-Za-z_][A-Za-z0-9_]*$/) && RSTART > 1) print substr(head, RSTART), file
      }
    }' "$1"
}

status=0
# Each program built from sources compiled together: the sources its batches
# include (the batches change as sources come and go, so the program's whole
# set counts), with the test headers of their folders.
for program in $(find "$build_dir" -path '*/Unity/unity_*_cxx.cxx' -printf '%h\n' | sort -u); do
  sources=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$program"/unity_*_cxx.cxx | sort -u)
  headers=$(for f in $sources; do ls "$(dirname "$f")"/*.h; done; echo "$source_dir/tests/test_support.h")
  headers=$(echo "$headers" | sort -u)
  clashes=$(for f in $sources $headers; do declared "$f" | sort -u; done | sort -u |
            awk '{ count[$1]++; files[$1] = files[$1] " " $2 } END {
              for (n in count) if (count[n] > 1) print n ":" files[n] }')
  if [ -n "$clashes" ]; then
    name=$(basename "$(dirname "$program")" .dir)
    echo "names declared at file scope by more than one test source or header of $name:" >&2
    echo "$clashes" | sed "s|$source_dir/||g" >&2
    status=1
  fi
done
[ -n "${program:-}" ] || { echo "no program built from sources compiled together in $build_dir" >&2; exit 1; }
exit $status
