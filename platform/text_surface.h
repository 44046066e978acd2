// Off-screen text surfaces and the system's fonts: a surface of one byte a
// pixel on which UTF-8 text is drawn white (255) on black (0) without
// anti-aliasing, in faces chosen by name and weight and sized in
// character-height pixels, each character in a face that has it.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int32_t kScreenPixelsPerInch = 96;  // the screen resolution text sizes assume

struct TextSurface {
  int32_t width;
  int32_t height;
  uint8_t* pixels;  // width * height bytes, rows top to bottom, 0 or 255
};

// A face at one size; face is -1 for none, which draws nothing.
struct SurfaceFont {
  int32_t face;
  int32_t pixelHeight;  // character (em) height in pixels
};

enum SurfaceAlign : int {
  AlignLeftTop = 0,    // x is the text's left edge
  AlignCentreTop = 1,  // x is the middle of the text's advance width
};

// Gives the surface width * height black pixels, reusing its memory when the
// size is unchanged: 0, or -1 when the memory cannot be had (surface empty).
int setupTextSurface(TextSurface* surface, int32_t width, int32_t height);
void releaseTextSurface(TextSurface* surface);

// Vertical pixels an inch of the surfaces.
int32_t surfacePixelsPerInch();

// Chooses the face that serves the name and weight (100 to 1000, 700 bold,
// 0 or less any weight) and readies it at pixelHeight. Faces and sizes are
// kept once loaded. 0, or -1 when no face or size serves (font->face -1).
int loadSurfaceFont(const char* face, int32_t weight, int32_t pixelHeight, SurfaceFont* font);

// Draws count characters, given as Unicode code points, with the top of the
// font's cell at y. A character the font lacks is drawn in the face that
// fontconfig finds for it; one that no face has is left out. Pixels outside
// the surface are cut off. 0 when drawn, -1 without a font or surface.
int drawSurfaceCodePoints(TextSurface* surface, const SurfaceFont* font, int32_t x, int32_t y,
                          const uint32_t* codePoints, int32_t count, SurfaceAlign align);
// Puts count characters in logical order into the order they are drawn in,
// left to right, by the Unicode bidirectional algorithm (the paragraph's
// direction from its first letter that has one), with Arabic letters in
// their joined presentation forms: the number of characters in out.
int32_t visualOrder(const uint32_t* codePoints, int32_t count, uint32_t* out);
// True when a paragraph of the characters reads right to left, by its first
// letter that has a direction.
bool readsRightToLeft(const uint32_t* codePoints, int32_t count);
// Draws length bytes of UTF-8 text (a byte that starts no well-formed
// character counts as the Latin-1 character of its value) in visual order,
// as drawSurfaceCodePoints does; at most 1024 characters. A right-to-left
// line wider than the room from x to the surface's right edge (the whole
// width when centred) keeps its beginning in reading order: the characters
// after the last that fits are left out.
int drawSurfaceText(TextSurface* surface, const SurfaceFont* font, int32_t x, int32_t y, const char* text,
                    int32_t length, SurfaceAlign align);

// Lets go of every face and the font configuration, as at load: the next
// font asked for is looked up afresh, under the FONTCONFIG_FILE then in force.
void resetSurfaceFonts();

// Copies the surface's pixels, rows top to bottom, into out (width * height bytes).
void readTextSurface(const TextSurface* surface, uint8_t* out);

}  // namespace gloam
