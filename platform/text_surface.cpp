// Text surfaces drawn through FreeType, with faces chosen by fontconfig.
// Faces are matched and opened once per name and weight and kept, with their
// sizes, for the life of the module; glyphs are rendered monochrome.
#include "platform/text_surface.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

namespace gloam {

constexpr int kMaxFaces = 8;         // distinct name and weight pairs; the overlays use one
constexpr int kMaxSizes = 16;        // a resize brings new sizes; the oldest are let go
constexpr int kFaceNameSize = 64;    // longer names are matched by their first 63 characters

struct FaceEntry {
  char name[kFaceNameSize];
  int32_t weight;
  FT_Face face;  // null when nothing served the request
};

struct SizeEntry {
  int32_t face;  // index into faces, -1 for a free entry
  int32_t pixelHeight;
  FT_Size size;
};

static struct {
  bool libraryTried;
  FT_Library library;  // null when FreeType or fontconfig could not start
  FcConfig* config;    // our own font configuration, so the host's stays untouched
  int32_t faceCount;
  FaceEntry faces[kMaxFaces];
  SizeEntry sizes[kMaxSizes];
  int32_t nextVictim;  // the size entry replaced when all are taken
} fonts;

int setupTextSurface(TextSurface* surface, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) {
    releaseTextSurface(surface);
    return 0;
  }
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (surface->pixels && surface->width == width && surface->height == height) {
    std::memset(surface->pixels, 0, bytes);
    return 0;
  }
  releaseTextSurface(surface);
  surface->pixels = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (!surface->pixels) return -1;
  surface->width = width;
  surface->height = height;
  return 0;
}

void releaseTextSurface(TextSurface* surface) {
  std::free(surface->pixels);
  surface->pixels = nullptr;
  surface->width = 0;
  surface->height = 0;
}

int32_t surfacePixelsPerInch() { return kScreenPixelsPerInch; }

// Closes the faces, FreeType and the font configuration when the process
// exits or the module is unloaded.
static void releaseFonts() {
  for (int32_t i = 0; i < fonts.faceCount; i++) {
    if (fonts.faces[i].face) FT_Done_Face(fonts.faces[i].face);
  }
  if (fonts.library) FT_Done_FreeType(fonts.library);
  if (fonts.config) FcConfigDestroy(fonts.config);
  std::memset(&fonts, 0, sizeof fonts);
}

// The FreeType library and the font configuration, started on first use;
// null when either cannot start.
static FT_Library fontLibrary() {
  if (!fonts.libraryTried) {
    fonts.libraryTried = true;
    for (SizeEntry& entry : fonts.sizes) entry.face = -1;
    fonts.config = FcInitLoadConfigAndFonts();
    if (FT_Init_FreeType(&fonts.library) != 0) fonts.library = nullptr;
    std::atexit(releaseFonts);
    if (!fonts.config && fonts.library) {
      FT_Done_FreeType(fonts.library);
      fonts.library = nullptr;
    }
  }
  return fonts.library;
}

// Opens the file fontconfig gives as the best match for the name and weight;
// null when there is none or it cannot be opened.
static FT_Face matchFace(FT_Library library, FcConfig* config, const char* name, int32_t weight) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return nullptr;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
  // A face that is not installed is replaced by a plain sans-serif one.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  if (weight > 0) {
    int32_t openType = weight > 1000 ? 1000 : weight;
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(openType));
  }
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return nullptr;
  FT_Face face = nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    if (FT_New_Face(library, reinterpret_cast<const char*>(file), index, &face) != 0) {
      face = nullptr;
    } else if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0 && face->num_charmaps > 0) {
      FT_Set_Charmap(face, face->charmaps[0]);
    }
  }
  FcPatternDestroy(match);
  return face;
}

// The index of the kept face for the name and weight, opening it on first
// use; -1 when nothing serves or the table is full.
static int32_t faceFor(const char* name, int32_t weight) {
  char key[kFaceNameSize];
  std::strncpy(key, name, kFaceNameSize - 1);
  key[kFaceNameSize - 1] = '\0';
  for (int32_t i = 0; i < fonts.faceCount; i++) {
    const FaceEntry& entry = fonts.faces[i];
    if (entry.weight == weight && std::strcmp(entry.name, key) == 0) return entry.face ? i : -1;
  }
  FT_Library library = fontLibrary();
  if (!library || fonts.faceCount == kMaxFaces) return -1;
  FaceEntry& entry = fonts.faces[fonts.faceCount];
  std::memcpy(entry.name, key, sizeof key);
  entry.weight = weight;
  entry.face = matchFace(library, fonts.config, key, weight);
  fonts.faceCount++;
  return entry.face ? fonts.faceCount - 1 : -1;
}

// Makes the face's size for pixelHeight the active one, creating it when it
// is not kept: 0, or -1 when the face cannot be set to that size.
static int activateSize(int32_t faceIndex, int32_t pixelHeight) {
  FT_Face face = fonts.faces[faceIndex].face;
  for (SizeEntry& entry : fonts.sizes) {
    if (entry.face == faceIndex && entry.pixelHeight == pixelHeight) {
      return FT_Activate_Size(entry.size) == 0 ? 0 : -1;
    }
  }
  SizeEntry& entry = fonts.sizes[fonts.nextVictim];
  fonts.nextVictim = (fonts.nextVictim + 1) % kMaxSizes;
  if (entry.face >= 0) FT_Done_Size(entry.size);
  entry.face = -1;
  FT_Size size = nullptr;
  if (FT_New_Size(face, &size) != 0) return -1;
  if (FT_Activate_Size(size) != 0 || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelHeight)) != 0) {
    FT_Done_Size(size);
    return -1;
  }
  entry.face = faceIndex;
  entry.pixelHeight = pixelHeight;
  entry.size = size;
  return 0;
}

int loadSurfaceFont(const char* face, int32_t weight, int32_t pixelHeight, SurfaceFont* font) {
  font->face = -1;
  font->pixelHeight = pixelHeight;
  if (!face || pixelHeight <= 0) return -1;
  int32_t index = faceFor(face, weight);
  if (index < 0 || activateSize(index, pixelHeight) != 0) return -1;
  font->face = index;
  return 0;
}

// Sets the surface pixels under the glyph's bitmap, whose top-left lies at
// (left, top), to 255; what falls outside the surface is cut off.
static void stampGlyph(TextSurface* surface, const FT_Bitmap& bitmap, int32_t left, int32_t top) {
  int32_t rows = static_cast<int32_t>(bitmap.rows);
  int32_t columns = static_cast<int32_t>(bitmap.width);
  const unsigned char* row = bitmap.buffer;
  if (bitmap.pitch < 0) row -= static_cast<std::ptrdiff_t>(bitmap.pitch) * (rows - 1);
  for (int32_t r = 0; r < rows; r++, row += bitmap.pitch) {
    int32_t y = top + r;
    if (y < 0 || y >= surface->height) continue;
    uint8_t* out = surface->pixels + static_cast<size_t>(y) * static_cast<size_t>(surface->width);
    for (int32_t c = 0; c < columns; c++) {
      int32_t x = left + c;
      if (x < 0 || x >= surface->width) continue;
      bool on = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? (row[c >> 3] & (0x80 >> (c & 7))) != 0
                                                       : row[c] >= 128;
      if (on) out[x] = 255;
    }
  }
}

// The glyph of a Latin-1 byte; control characters and bytes the face lacks
// give its missing-glyph shape.
static FT_UInt glyphOf(FT_Face face, char byte) {
  return FT_Get_Char_Index(face, static_cast<unsigned char>(byte));
}

// Sum of the hinted advances of the text's glyphs, in pixels.
static int64_t advanceWidth(FT_Face face, const char* text, int32_t length) {
  int64_t width = 0;
  for (int32_t i = 0; i < length; i++) {
    if (FT_Load_Glyph(face, glyphOf(face, text[i]), FT_LOAD_TARGET_MONO) != 0) continue;
    width += (face->glyph->advance.x + 32) >> 6;
  }
  return width;
}

int drawSurfaceText(TextSurface* surface, const SurfaceFont* font, int32_t x, int32_t y, const char* text,
                    int32_t length, SurfaceAlign align) {
  if (!surface->pixels || !font || font->face < 0 || font->face >= fonts.faceCount) return -1;
  if (activateSize(font->face, font->pixelHeight) != 0) return -1;
  FT_Face face = fonts.faces[font->face].face;
  int64_t pen = x;
  if (align == AlignCentreTop) pen -= advanceWidth(face, text, length) / 2;
  int64_t baseline = static_cast<int64_t>(y) + ((face->size->metrics.ascender + 63) >> 6);
  for (int32_t i = 0; i < length && pen < surface->width; i++) {
    if (FT_Load_Glyph(face, glyphOf(face, text[i]), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
    FT_GlyphSlot glyph = face->glyph;
    int64_t left = pen + glyph->bitmap_left;
    int64_t top = baseline - glyph->bitmap_top;
    if (left < surface->width && top < surface->height && left > -65536 && top > -65536) {
      stampGlyph(surface, glyph->bitmap, static_cast<int32_t>(left), static_cast<int32_t>(top));
    }
    pen += (glyph->advance.x + 32) >> 6;
  }
  return 0;
}

void readTextSurface(const TextSurface* surface, uint8_t* out) {
  if (!surface->pixels) return;
  std::memcpy(out, surface->pixels, static_cast<size_t>(surface->width) * static_cast<size_t>(surface->height));
}

}  // namespace gloam
