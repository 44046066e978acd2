#!/bin/bash
# The module's folders include one another only downward: common <- platform
# <- script <- engine <- overlay <- host, the checker on script; the hosts
# (hostkit/, the player, the element, the OBS source, gloam-ctl, warble-ls)
# include nothing of the module but include/gloam/ and the common floor.
# Reads the #include lines of every
# source (a host's tests and benchmarks count as its own) and fails on an
# arrow that runs back up, and on an operating-system header included in the
# module outside platform/; and checks that the console checker, which shows
# no dialog and draws no text, links neither SDL2 nor FreeType.
# Usage: layering_test.sh BUILD_DIR SOURCE_DIR
set -u
build=${1:?build dir}
src=${2:?source dir}

# The folders each folder may include, itself and include/gloam/ always.
declare -A allowed=(
  [common]="common"
  [platform]="platform common"
  [script]="script platform common"
  [engine]="engine script platform common"
  [overlay]="overlay engine script platform common"
  [host]="host overlay engine script platform common"
  [checker]="checker script platform common"
  [hostkit]="hostkit common"
  [player]="player hostkit common"
  [gst]="gst hostkit common"
  [ctl]="ctl common"
  [lsp]="lsp common"
  [obs]="obs hostkit common"
)
# The folders that may include the system's headers: the wrappers under the
# module, and the hosts, which are glue to their frameworks.
system_folders="platform common hostkit player gst ctl lsp obs"
# Headers of the compiler rather than of the system, allowed anywhere.
compiler_headers="immintrin.h"

failures=0
checked=0
for folder in "${!allowed[@]}"; do
  for file in "$src/$folder"/*.cpp "$src/$folder"/*.h "$src/$folder"/*/*.cpp "$src/$folder"/*/*.h; do
    [ -e "$file" ] || continue
    checked=$((checked + 1))
    while IFS= read -r line; do
      number=${line%%:*}
      target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"$line")
      if [[ "$line" =~ \#[[:space:]]*include[[:space:]]*\" ]]; then
        # A project header always names its folder.
        top=${target%%/*}
        case "$target" in
          gloam/*) ;;
          */*)
            if [ -z "${allowed[$top]+set}" ]; then
              echo "${file#"$src"/}:$number: includes $target: no such folder in the layering"
              failures=$((failures + 1))
            elif [[ " ${allowed[$folder]} " != *" $top "* ]]; then
              echo "${file#"$src"/}:$number: includes $target: $folder may not include $top/"
              failures=$((failures + 1))
            fi
            ;;
          *)
            echo "${file#"$src"/}:$number: includes \"$target\": a project header names its folder"
            failures=$((failures + 1))
            ;;
        esac
      elif [[ "$target" == *.h ]] && [[ " $system_folders " != *" $folder "* ]] &&
           [[ " $compiler_headers " != *" $target "* ]]; then
        # A header of the system, which only platform/ wraps in the module.
        echo "${file#"$src"/}:$number: includes <$target>: in the module only platform/ and common/ include system headers"
        failures=$((failures + 1))
      fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file")
  done
done

# Every folder of sources has its row; the tests, benchmarks and fuzz targets
# may include anything, and build trees are not sources.
unlisted_folders="tests bench fuzz include"
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  [ -n "${allowed[$folder]+set}" ] && continue
  [[ " $unlisted_folders " == *" $folder "* || "$folder" == build* ]] && continue
  if compgen -G "$dir*.cpp" >/dev/null || compgen -G "$dir*.h" >/dev/null; then
    echo "$folder/: sources with no row in the layering; give it one above"
    failures=$((failures + 1))
  fi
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
