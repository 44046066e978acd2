// UTF-8 text read one character at a time. A byte that does not start a
// well-formed sequence (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short) is taken on
// its own as the Latin-1 character of the same value, so text in either
// encoding reads as its writer meant it. The module's text and the hosts'
// song information both read text through here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

// Decodes the character at text (length bytes left, at least 1) into
// *codePoint: the number of bytes it takes, 1 to 4.
int decodeUtf8(const char* text, size_t length, uint32_t* codePoint);

// The longest prefix of text's first length bytes that holds whole
// characters only and is at most limit bytes long.
size_t wholeCharacterPrefix(const char* text, size_t length, size_t limit);

}  // namespace gloam
