#!/bin/bash
# The module's folders include one another only downward: platform <- script
# <- engine <- overlay <- host, the checker on script. Reads the #include
# lines of every source and fails on an arrow that runs back up, and on an
# operating-system header included outside platform/; and checks that the
# console checker, which shows no dialog and draws no text, links neither
# SDL2 nor FreeType.
# Usage: layering_test.sh BUILD_DIR SOURCE_DIR
set -u
build=${1:?build dir}
src=${2:?source dir}

# The folders each folder may include, itself and include/gloam/ always.
declare -A allowed=(
  [platform]="platform"
  [script]="script platform"
  [engine]="engine script platform"
  [overlay]="overlay engine script platform"
  [host]="host overlay engine script platform"
  [checker]="checker script platform"
  [obs]="obs hostkit"
)
# The hosts, glue to their frameworks, include the system's headers.
system_folders="obs"
# Headers of the compiler rather than of the system, allowed anywhere.
compiler_headers="immintrin.h"

failures=0
checked=0
for folder in "${!allowed[@]}"; do
  for file in "$src/$folder"/*.cpp "$src/$folder"/*.h "$src/$folder"/tests/*.cpp "$src/$folder"/tests/*.h; do
    [ -e "$file" ] || continue
    checked=$((checked + 1))
    while IFS= read -r line; do
      number=${line%%:*}
      target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"$line")
      case "$target" in
        gloam/*) continue ;;
        */*)
          top=${target%%/*}
          if [ -n "${allowed[$top]+set}" ] && [[ " ${allowed[$folder]} " != *" $top "* ]]; then
            echo "$folder/${file##*/}:$number: includes $target: $folder may not include $top/"
            failures=$((failures + 1))
          fi
          ;;
        *.h)
          # A project header always names its folder; a bare name with .h
          # is the system's, which only platform/ wraps.
          if [ "$folder" != platform ] && [[ " $system_folders " != *" $folder "* ]] &&
            [[ " $compiler_headers " != *" $target "* ]]; then
            echo "$folder/${file##*/}:$number: includes <$target>: only platform/ includes system headers"
            failures=$((failures + 1))
          fi
          ;;
      esac
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file")
  done
done

checker="$build/bin/zovedazo"
if [ ! -x "$checker" ]; then
  echo "no checker at $checker"
  failures=$((failures + 1))
elif ldd "$checker" | grep -E 'lib(SDL2|freetype|fontconfig)'; then
  echo "zovedazo links a library only the module needs"
  failures=$((failures + 1))
fi

if [ "$checked" -eq 0 ]; then
  echo "no sources found under $src"
  exit 1
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures fault(s) against the layering"
  exit 1
fi
echo "layering: $checked files, every include runs downward"
