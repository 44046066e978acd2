#!/bin/bash
# The TextMate grammar under a real tokenizer: vscode-textmate with the
# Oniguruma engine (from npm, installed into the build tree's cache on the
# first run) tokenizes every library script without an invalid mark, and
# gives the built-ins, variables, numbers and comments their scopes.
# Skips (status 77) only when npm cannot be had: no npm, or no registry.
# Usage: textmate_test.sh BUILD_DIR SOURCE_DIR
build="$1"
src="$2"
cache="$build/npm-textmate"
modules="$cache/node_modules"
if [ ! -f "$modules/vscode-textmate/package.json" ] || [ ! -f "$modules/vscode-oniguruma/release/onig.wasm" ]; then
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "SKIP: no npm and node to fetch vscode-textmate with"
    exit 77
  fi
  mkdir -p "$cache"
  export npm_config_cache="$cache/npm-cache"
  if ! npm ping >/dev/null 2>&1; then
    echo "SKIP: the npm registry cannot be reached"
    exit 77
  fi
  npm install --prefix "$cache" --no-audit --no-fund --no-save --loglevel=error \
    vscode-textmate@9 vscode-oniguruma@2 || { echo "FAIL: npm could not install vscode-textmate"; exit 1; }
fi
node "$src/tests/textmate_tokenize.js" "$modules" "$src"
