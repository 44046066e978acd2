" Vim syntax file
" Language: Warble, the script language of the Gloam visualiser
" Files:    *.sms (move), *.scs (colour), *.sws (waveform), *.sps (particle)

if exists("b:current_syntax")
  finish
endif

syntax case ignore
" Words run to white space or a bracket; "//" starts a comment anywhere.
setlocal iskeyword=@,48-57,_,192-255,$
setlocal commentstring=//\ %s

syntax match warbleBracket "[()\[\]]"
syntax match warbleIgnored "\%(^\|[ \t()\[\]]\)\@<=[^ \t()\[\]$0-9.-]\%([^ \t()\[\]/]\|/\%(/\)\@!\)*"
syntax match warbleNumber "\%(^\|[ \t()\[\]]\)\@<=[-.0-9]\%([^ \t()\[\]/]\|/\%(/\)\@!\)*"
syntax match warbleVariable "\$[A-Za-z_][A-Za-z0-9_]*\%([ \t()\[\]]\|//\|$\)\@="
syntax match warbleBadVariable "\$\%([A-Za-z_][A-Za-z0-9_]*\%([ \t()\[\]]\|//\|$\)\)\@![^ \t()\[\]]*"

" The name after an opening bracket: a built-in, or a name the language lacks.
syntax match warbleUnknown "(\@<=\s*[^ \t()\[\]]\+" contains=warbleFunction,warbleOperator
syntax keyword warbleFunction contained block sin cos tan echo if rnd wrap abs trunc sqrt atan asin acos
syntax keyword warbleFunction contained sign log exp pow mod clamp pos set loop while polar cart
syntax keyword warbleFunction contained lspect rspect lwave rwave neg case 3dsetup 3drotate
syntax match warbleOperator contained "\%(^\|\s\)\@<=\%(<<\|>>\|<=\|>=\|==\|!=\|&&\|||\|+=\|-=\|\*=\|/=\|%=\|[-+*/%!<>=&|]\)\%(\s\|$\)\@="
syntax match warbleOperator contained "\%(<<\|>>\|<=\|>=\|==\|!=\|&&\|||\|+=\|-=\|\*=\|/=\|%=\|[-+*/%!<>=&|]\)\%([ \t()\[\]]\|$\)\@="
syntax match warbleDeclare "(\@<=\s*declare\>" nextgroup=warbleBlockName skipwhite
syntax match warbleBlockName contained "[A-Za-z_][A-Za-z0-9_]*"
" Last, so that it wins over a word that starts where it starts.
syntax match warbleComment "//.*$" contains=@Spell

highlight default link warbleComment Comment
highlight default link warbleBracket Delimiter
highlight default link warbleNumber Number
highlight default link warbleVariable Identifier
highlight default link warbleBadVariable Error
highlight default link warbleFunction Function
highlight default link warbleOperator Operator
highlight default link warbleUnknown Error
highlight default link warbleDeclare Keyword
highlight default link warbleBlockName Type
highlight default link warbleIgnored Comment

let b:current_syntax = "warble"
