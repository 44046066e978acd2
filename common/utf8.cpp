// UTF-8 text read one character at a time, a malformed byte taken as its
// Latin-1 character.
#include "common/utf8.h"

namespace gloam {

// Decodes the character at text (length bytes left, at least 1) into
// *codePoint: the number of bytes it takes, 1 to 4.
int decodeUtf8(const char* text, size_t length, uint32_t* codePoint) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned char lead = p[0];
  *codePoint = lead;
  if (lead < 0x80) return 1;
  int extra;
  uint32_t value, least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    return 1;
  }
  if (length < static_cast<size_t>(extra) + 1) return 1;
  for (int i = 1; i <= extra; i++) {
    if ((p[i] & 0xC0) != 0x80) return 1;
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  *codePoint = value;
  return extra + 1;
}

// The longest prefix of text's first length bytes that holds whole
// characters only and is at most limit bytes long.
size_t wholeCharacterPrefix(const char* text, size_t length, size_t limit) {
  size_t at = 0;
  while (at < length) {
    uint32_t codePoint;
    size_t next = at + static_cast<size_t>(decodeUtf8(text + at, length - at, &codePoint));
    if (next > limit) break;
    at = next;
  }
  return at;
}

}  // namespace gloam
