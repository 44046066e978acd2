#!/bin/bash
# warble-ls under a real LSP client: headless Neovim with its built-in client
# opens a broken script and must receive the compile error with its place;
# after an edit that mends it into a script that only compiles, it must
# receive the linter's warning in its place. Neovim runs with a home and
# XDG folders of its own and no user configuration. Last, the Vim syntax and
# file-type files as cmake --install puts them: Neovim takes a .scs file for
# Warble and gives its words their groups.
# Usage: lsp_nvim_test.sh BUILD_DIR SOURCE_DIR
build="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v nvim >/dev/null || fail "no nvim: scripts/setup installs neovim"

printf '(declare color\n  (foo 1))\n' > "$work/broken.scs"
cat > "$work/client.lua" <<'LUA'
local client = vim.lsp.start_client({
  name = 'warble-ls',
  cmd = { os.getenv('WARBLE_LS'), '--module', os.getenv('GLOAM_MODULE') },
  root_dir = os.getenv('WORK'),
})
local out = {}
local function note(text) table.insert(out, text) end
if not client then
  note('no client')
else
  vim.cmd('edit ' .. os.getenv('WORK') .. '/broken.scs')
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, client)
  local function seen(severity)
    for _, d in ipairs(vim.diagnostic.get(buf)) do
      if d.severity == severity then return true end
    end
    return false
  end
  local function dump(label)
    for _, d in ipairs(vim.diagnostic.get(buf)) do
      note(string.format('%s %d:%d:%d:%s', label, d.lnum, d.col, d.severity, d.message))
    end
  end
  if not vim.wait(20000, function() return seen(vim.diagnostic.severity.ERROR) end, 20) then note('no error') end
  dump('open')
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, { '(declare color', '  (set $r $valeu))' })
  if not vim.wait(20000, function() return seen(vim.diagnostic.severity.WARN) end, 20) then note('no warning') end
  dump('edit')
  vim.lsp.stop_client(client)
end
vim.fn.writefile(out, os.getenv('WORK') .. '/seen.txt')
vim.cmd('qa!')
LUA

HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work" WORK="$work" \
  WARBLE_LS="$build/bin/warble-ls" GLOAM_MODULE="$build/lib/gloam.so" \
  timeout 120 nvim --headless -u NONE -i NONE -n -c "luafile $work/client.lua" </dev/null >"$work/nvim.out" 2>&1
status=$?
[ "$status" = 0 ] || fail "nvim exited $status: $(cat "$work/nvim.out")"
[ -f "$work/seen.txt" ] || fail "the client wrote nothing: $(cat "$work/nvim.out")"
seen=$(cat "$work/seen.txt")
want_open="open 1:3:1:Invalid function 'foo'"
want_edit='edit 1:10:2:$valeu: did you mean $value? ($valeu is read but never set)'
grep -qxF "$want_open" <<<"$seen" || fail "wanted '$want_open', the client saw: $seen"
grep -qxF "$want_edit" <<<"$seen" || fail "wanted '$want_edit', the client saw: $seen"
grep -q '^edit .*:1:' <<<"$seen" && fail "the mended script still had an error: $seen"

cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
site="$work/prefix/share/nvim/site"
[ -f "$site/syntax/warble.vim" ] && [ -f "$site/ftdetect/warble.vim" ] || fail "no Vim files under $site"
[ -f "$work/prefix/share/vim/vimfiles/syntax/warble.vim" ] || fail "no Vim syntax under share/vim"
for f in textmate/warble.tmLanguage.json vscode/package.json vscode/syntaxes/warble.tmLanguage.json; do
  [ -f "$work/prefix/share/gloam/editors/$f" ] || fail "no editors/$f under share/gloam"
done
printf '(declare color (set $r (sin 1)) (foo 2)) // note\n' > "$work/look.scs"
cat > "$work/syntax.lua" <<'LUA'
vim.opt.runtimepath:prepend(os.getenv('SITE'))
vim.cmd('filetype on')
vim.cmd('syntax on')
vim.cmd('edit ' .. os.getenv('WORK') .. '/look.scs')
local out = { 'filetype ' .. vim.bo.filetype }
for _, col in ipairs({ 2, 10, 17, 21, 25, 29, 34, 42 }) do
  table.insert(out, col .. ' ' .. vim.fn.synIDattr(vim.fn.synID(1, col, 1), 'name'))
end
vim.fn.writefile(out, os.getenv('WORK') .. '/groups.txt')
vim.cmd('qa!')
LUA
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work" WORK="$work" SITE="$site" \
  timeout 60 nvim --headless -u NONE -i NONE -n -c "luafile $work/syntax.lua" </dev/null >"$work/nvim.out" 2>&1
groups=$(cat "$work/groups.txt" 2>/dev/null)
want="filetype warble
2 warbleDeclare
10 warbleBlockName
17 warbleFunction
21 warbleVariable
25 warbleFunction
29 warbleNumber
34 warbleUnknown
42 warbleComment"
[ "$groups" = "$want" ] || fail "the syntax groups were: $groups $(cat "$work/nvim.out")"
echo "Neovim's LSP client received the diagnostics; the installed syntax highlights"
