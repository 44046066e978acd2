// Text surfaces drawn through FreeType, with faces chosen by fontconfig.
// Faces are matched and opened once per name and weight and kept, with their
// sizes, for the life of the module; glyphs are rendered monochrome. A
// character the chosen face lacks is drawn with the face fontconfig finds
// for it (its fallback), so any script the machine has fonts for shows.
// Text is put in visual order and Arabic letters in their joined forms by
// FriBidi before it is drawn, so right-to-left words read right to left; a
// right-to-left line too wide for the surface loses its end, not its start.
// A face made only of colour bitmaps (emoji) is the last choice for a
// character, and its bitmaps are scaled to the size and drawn as masks.
#include "platform/text_surface.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#include "common/utf8.h"

namespace gloam {

constexpr int kMaxFaces = 24;        // asked-for faces and the fallbacks found for characters
constexpr int kMaxSizes = 32;        // a resize brings new sizes; the oldest are let go
constexpr int kFaceNameSize = 64;    // longer names are matched by their first 63 characters
constexpr int kFallbackMemory = 128; // characters whose fallback face is remembered
constexpr int32_t kMaxCodePoints = 1024;  // characters one draw takes
constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kJoinFiller = 0xFEFF;  // what Arabic ligature shaping leaves in a joined letter's place

struct FaceEntry {
  char name[kFaceNameSize];  // the name asked for; empty for a fallback face
  int32_t weight;
  FT_Face face;  // null when nothing served the request
  char* file;    // the font file fontconfig chose, owned
  int index;     // the face's index in the file
  double bitmapScale;  // for a face of fixed-size bitmaps: the size asked for over the strike's
};

// The face that draws a character the asked-for face lacks.
struct FallbackEntry {
  uint32_t codePoint;
  int32_t primary;  // the asked-for face
  int32_t face;     // the face that has the character, or -1 when none has it
};

struct SizeEntry {
  int32_t face;  // index into faces, -1 for a free entry
  int32_t pixelHeight;
  FT_Size size;
  double bitmapScale;  // the face's bitmapScale at this size
};

static struct {
  bool releaseAtExit;  // releaseFonts runs when the process exits
  bool libraryTried;
  FT_Library library;  // null when FreeType or fontconfig could not start
  FcConfig* config;    // our own font configuration, so the host's stays untouched
  int32_t faceCount;
  FaceEntry faces[kMaxFaces];
  SizeEntry sizes[kMaxSizes];
  int32_t nextVictim;  // the size entry replaced when all are taken
  FallbackEntry fallbacks[kFallbackMemory];
  int32_t fallbackCount;
  int32_t nextFallback;  // the entry replaced when all are taken
  uint32_t codePoints[kMaxCodePoints];  // the text of a draw, decoded
  uint32_t visual[kMaxCodePoints];      // the same in the order it is drawn
  FriBidiCharType types[kMaxCodePoints];  // the bidirectional classes of a text's characters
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
    std::free(fonts.faces[i].file);
  }
  if (fonts.library) FT_Done_FreeType(fonts.library);
  if (fonts.config) FcConfigDestroy(fonts.config);
  bool registered = fonts.releaseAtExit;
  std::memset(&fonts, 0, sizeof fonts);
  fonts.releaseAtExit = registered;
}

void resetSurfaceFonts() { releaseFonts(); }

// The FreeType library and the font configuration, started on first use;
// null when either cannot start.
static FT_Library fontLibrary() {
  if (!fonts.libraryTried) {
    fonts.libraryTried = true;
    for (SizeEntry& entry : fonts.sizes) entry.face = -1;
    fonts.config = FcInitLoadConfigAndFonts();
    if (FT_Init_FreeType(&fonts.library) != 0) fonts.library = nullptr;
    if (!fonts.releaseAtExit) fonts.releaseAtExit = std::atexit(releaseFonts) == 0;
    if (!fonts.config && fonts.library) {
      FT_Done_FreeType(fonts.library);
      fonts.library = nullptr;
    }
  }
  return fonts.library;
}

// True when the font has the character.
static bool fontHas(FcPattern* font, uint32_t codePoint) {
  FcCharSet* set = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &set) == FcResultMatch && FcCharSetHasChar(set, codePoint);
}

// True for a font of outlines in one colour, which the monochrome mask
// shows as its designer drew it; a colour font's glyphs (emoji) are bitmaps
// or layers that only survive as silhouettes.
static bool outlineFont(FcPattern* font) {
  FcBool scalable = FcFalse, colour = FcFalse;
  FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
  FcPatternGetBool(font, FC_COLOR, 0, &colour);
  return scalable && !colour;
}

// The best font for a character, from fontconfig's list in order of
// preference: the first outline font that has it, else the first font of
// any kind that has it, else the best match (which lacks it). The font,
// prepared for use and owned by the caller, or null.
static FcPattern* matchCharacter(FcConfig* config, FcPattern* pattern, uint32_t codePoint) {
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  if (!sorted) return nullptr;
  FcPattern* chosen = nullptr;
  for (int pass = 0; pass < 2 && !chosen; pass++)
    for (int i = 0; i < sorted->nfont && !chosen; i++)
      if (fontHas(sorted->fonts[i], codePoint) && (pass == 1 || outlineFont(sorted->fonts[i])))
        chosen = sorted->fonts[i];
  if (!chosen && sorted->nfont > 0) chosen = sorted->fonts[0];
  FcPattern* prepared = chosen ? FcFontRenderPrepare(config, pattern, chosen) : nullptr;
  FcFontSetDestroy(sorted);
  return prepared;
}

// Asks fontconfig for the best file for the name and weight, and, when
// codePoint is not 0, one that has that character: the file (owned by the
// caller) and its face index, or null.
static char* matchFile(FcConfig* config, const char* name, int32_t weight, uint32_t codePoint,
                       int* index) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return nullptr;
  if (name[0]) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
  // A face that is not installed is replaced by a plain sans-serif one.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  if (weight > 0) {
    int32_t openType = weight > 1000 ? 1000 : weight;
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(openType));
  }
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcCharSet* characters = nullptr;
  if (codePoint != 0 && (characters = FcCharSetCreate()) != nullptr) {
    FcCharSetAddChar(characters, codePoint);
    FcPatternAddCharSet(pattern, FC_CHARSET, characters);
  }
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = codePoint != 0 ? matchCharacter(config, pattern, codePoint)
                                    : FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (characters) FcCharSetDestroy(characters);
  if (!match) return nullptr;
  char* file = nullptr;
  FcChar8* found = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &found) == FcResultMatch) {
    if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
    file = strdup(reinterpret_cast<const char*>(found));
  }
  FcPatternDestroy(match);
  return file;
}

// Opens a face of a font file with its Unicode character map: the face, or null.
static FT_Face openFace(FT_Library library, const char* file, int index) {
  FT_Face face = nullptr;
  if (FT_New_Face(library, file, index, &face) != 0) return nullptr;
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0 && face->num_charmaps > 0) {
    FT_Set_Charmap(face, face->charmaps[0]);
  }
  return face;
}

// Adds a face to the table, taking ownership of file: its index, or -1
// when the table is full (file then released).
static int32_t addFace(const char* name, int32_t weight, char* file, int index) {
  if (fonts.faceCount == kMaxFaces) {
    std::free(file);
    return -1;
  }
  FaceEntry& entry = fonts.faces[fonts.faceCount];
  std::memset(&entry, 0, sizeof entry);
  std::strncpy(entry.name, name, kFaceNameSize - 1);
  entry.weight = weight;
  entry.file = file;
  entry.index = index;
  entry.face = file ? openFace(fonts.library, file, index) : nullptr;
  return fonts.faceCount++;
}

// The index of the kept face for the name and weight, opening it on first
// use; -1 when nothing serves or the table is full.
static int32_t faceFor(const char* name, int32_t weight) {
  char key[kFaceNameSize];
  std::strncpy(key, name, kFaceNameSize - 1);
  key[kFaceNameSize - 1] = '\0';
  if (!key[0]) return -1;  // the empty name marks fallback faces
  for (int32_t i = 0; i < fonts.faceCount; i++) {
    const FaceEntry& entry = fonts.faces[i];
    if (entry.weight == weight && std::strcmp(entry.name, key) == 0) return entry.face ? i : -1;
  }
  if (!fontLibrary()) return -1;
  int index = 0;
  char* file = matchFile(fonts.config, key, weight, 0, &index);
  int32_t added = addFace(key, weight, file, index);
  return added >= 0 && fonts.faces[added].face ? added : -1;
}

// The face that draws codePoint for text set in the primary face: the
// primary itself when it has the character, else the fallback fontconfig
// finds, opened once and remembered; -1 when no face has it.
static int32_t faceForCharacter(int32_t primary, uint32_t codePoint, FT_UInt* glyph) {
  *glyph = FT_Get_Char_Index(fonts.faces[primary].face, codePoint);
  if (*glyph != 0) return primary;
  int32_t face = -2;
  for (int32_t i = 0; i < fonts.fallbackCount; i++) {
    const FallbackEntry& f = fonts.fallbacks[i];
    if (f.codePoint == codePoint && f.primary == primary) face = f.face;
  }
  if (face == -2) {
    face = -1;
    const FaceEntry& asked = fonts.faces[primary];
    int index = 0;
    char* file = matchFile(fonts.config, asked.name, asked.weight, codePoint, &index);
    for (int32_t i = 0; file && i < fonts.faceCount && face < 0; i++) {
      const FaceEntry& entry = fonts.faces[i];
      if (entry.face && entry.file && entry.index == index && std::strcmp(entry.file, file) == 0)
        face = i;
    }
    if (face >= 0) {
      std::free(file);
    } else if (file) {
      face = addFace("", asked.weight, file, index);
      if (face >= 0 && !fonts.faces[face].face) face = -1;
    }
    if (face >= 0 && FT_Get_Char_Index(fonts.faces[face].face, codePoint) == 0) face = -1;
    FallbackEntry& slot = fonts.fallbacks[fonts.nextFallback];
    fonts.nextFallback = (fonts.nextFallback + 1) % kFallbackMemory;
    if (fonts.fallbackCount < kFallbackMemory) fonts.fallbackCount++;
    slot = {codePoint, primary, face};
  }
  *glyph = face >= 0 ? FT_Get_Char_Index(fonts.faces[face].face, codePoint) : 0;
  return face;
}

// Sets the active size of the face to pixelHeight: outlines are scaled to
// it, a face of fixed-size bitmaps takes the strike nearest above it (else
// the largest) and the scale from there. 0, or -1.
static int setFaceSize(int32_t faceIndex, int32_t pixelHeight) {
  FaceEntry& entry = fonts.faces[faceIndex];
  FT_Face face = entry.face;
  entry.bitmapScale = 1.0;
  if (FT_IS_SCALABLE(face) || face->num_fixed_sizes <= 0)
    return FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelHeight)) == 0 ? 0 : -1;
  int best = 0;
  for (int i = 1; i < face->num_fixed_sizes; i++) {
    FT_Pos have = face->available_sizes[best].y_ppem, next = face->available_sizes[i].y_ppem;
    FT_Pos want = static_cast<FT_Pos>(pixelHeight) << 6;
    if (have < want ? next > have : next >= want && next < have) best = i;
  }
  if (FT_Select_Size(face, best) != 0) return -1;
  FT_Pos ppem = face->available_sizes[best].y_ppem;
  entry.bitmapScale = ppem > 0 ? static_cast<double>(pixelHeight) * 64.0 / static_cast<double>(ppem) : 1.0;
  return 0;
}

// Makes the face's size for pixelHeight the active one, creating it when it
// is not kept: 0, or -1 when the face cannot be set to that size.
static int activateSize(int32_t faceIndex, int32_t pixelHeight) {
  FT_Face face = fonts.faces[faceIndex].face;
  for (SizeEntry& entry : fonts.sizes) {
    if (entry.face == faceIndex && entry.pixelHeight == pixelHeight) {
      fonts.faces[faceIndex].bitmapScale = entry.bitmapScale;
      return FT_Activate_Size(entry.size) == 0 ? 0 : -1;
    }
  }
  SizeEntry& entry = fonts.sizes[fonts.nextVictim];
  fonts.nextVictim = (fonts.nextVictim + 1) % kMaxSizes;
  if (entry.face >= 0) FT_Done_Size(entry.size);
  entry.face = -1;
  FT_Size size = nullptr;
  if (FT_New_Size(face, &size) != 0) return -1;
  if (FT_Activate_Size(size) != 0 || setFaceSize(faceIndex, pixelHeight) != 0) {
    FT_Done_Size(size);
    return -1;
  }
  entry.face = faceIndex;
  entry.pixelHeight = pixelHeight;
  entry.size = size;
  entry.bitmapScale = fonts.faces[faceIndex].bitmapScale;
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

// True where the bitmap's pixel at (row, column) is ink: set in a mono
// bitmap, at least half lit in a grey one, at least half opaque in a colour one.
static bool inkAt(const FT_Bitmap& bitmap, const unsigned char* row, int32_t column) {
  switch (bitmap.pixel_mode) {
    case FT_PIXEL_MODE_MONO:
      return (row[column >> 3] & (0x80 >> (column & 7))) != 0;
    case FT_PIXEL_MODE_BGRA:
      return row[column * 4 + 3] >= 128;
    default:
      return row[column] >= 128;
  }
}

// Sets the surface pixels under the glyph's bitmap, drawn scale times its
// size with its top-left at (left, top), to 255; what falls outside the
// surface is cut off.
static void stampGlyph(TextSurface* surface, const FT_Bitmap& bitmap, double scale, int32_t left, int32_t top) {
  int32_t sourceRows = static_cast<int32_t>(bitmap.rows);
  int32_t sourceColumns = static_cast<int32_t>(bitmap.width);
  int32_t rows = scale == 1.0 ? sourceRows : static_cast<int32_t>(std::lround(sourceRows * scale));
  int32_t columns = scale == 1.0 ? sourceColumns : static_cast<int32_t>(std::lround(sourceColumns * scale));
  const unsigned char* first = bitmap.buffer;
  if (bitmap.pitch < 0) first -= static_cast<std::ptrdiff_t>(bitmap.pitch) * (sourceRows - 1);
  for (int32_t r = 0; r < rows; r++) {
    int32_t y = top + r;
    if (y < 0 || y >= surface->height) continue;
    int32_t sourceRow = scale == 1.0 ? r : std::min(static_cast<int32_t>(r / scale), sourceRows - 1);
    const unsigned char* row = first + static_cast<std::ptrdiff_t>(bitmap.pitch) * sourceRow;
    uint8_t* out = surface->pixels + static_cast<size_t>(y) * static_cast<size_t>(surface->width);
    for (int32_t c = 0; c < columns; c++) {
      int32_t x = left + c;
      if (x < 0 || x >= surface->width) continue;
      int32_t sourceColumn = scale == 1.0 ? c : std::min(static_cast<int32_t>(c / scale), sourceColumns - 1);
      if (inkAt(bitmap, row, sourceColumn)) out[x] = 255;
    }
  }
}

// Loads the glyph of one character at the font's size, rendered when
// render is set: its slot, with *scale the factor its bitmap and metrics
// are drawn at (1 but for a face of fixed-size bitmaps); null when no face
// has it or it cannot be loaded.
static FT_GlyphSlot loadCharacter(const SurfaceFont* font, uint32_t codePoint, bool render, double* scale) {
  if (codePoint < kFirstPrintable) return nullptr;
  FT_UInt glyph = 0;
  int32_t face = faceForCharacter(font->face, codePoint, &glyph);
  if (face < 0 || activateSize(face, font->pixelHeight) != 0) return nullptr;
  const FaceEntry& entry = fonts.faces[face];
  bool bitmaps = !FT_IS_SCALABLE(entry.face);
  FT_Int32 flags = (bitmaps ? FT_LOAD_COLOR : FT_LOAD_TARGET_MONO) | (render ? FT_LOAD_RENDER : 0);
  *scale = bitmaps ? entry.bitmapScale : 1.0;
  return FT_Load_Glyph(entry.face, glyph, flags) == 0 ? entry.face->glyph : nullptr;
}

// The glyph's hinted advance in whole pixels.
static int64_t glyphAdvance(FT_GlyphSlot glyph, double scale) {
  if (scale == 1.0) return (glyph->advance.x + 32) >> 6;
  return std::llround(static_cast<double>(glyph->advance.x) * scale / 64.0);
}

// Sum of the advances of the characters' glyphs, in pixels.
static int64_t advanceWidth(const SurfaceFont* font, const uint32_t* codePoints, int32_t count) {
  int64_t width = 0;
  for (int32_t i = 0; i < count; i++) {
    double scale = 1.0;
    FT_GlyphSlot glyph = loadCharacter(font, codePoints[i], false, &scale);
    if (glyph) width += glyphAdvance(glyph, scale);
  }
  return width;
}

static bool usableFont(const SurfaceFont* font) {
  return font && font->face >= 0 && font->face < fonts.faceCount;
}

int drawSurfaceCodePoints(TextSurface* surface, const SurfaceFont* font, int32_t x, int32_t y,
                          const uint32_t* codePoints, int32_t count, SurfaceAlign align) {
  if (!surface->pixels || !usableFont(font)) return -1;
  if (activateSize(font->face, font->pixelHeight) != 0) return -1;
  // Every character sits on the asked-for face's baseline.
  int64_t baseline =
      static_cast<int64_t>(y) + ((fonts.faces[font->face].face->size->metrics.ascender + 63) >> 6);
  int64_t pen = x;
  if (align == AlignCentreTop) pen -= advanceWidth(font, codePoints, count) / 2;
  for (int32_t i = 0; i < count && pen < surface->width; i++) {
    double scale = 1.0;
    FT_GlyphSlot glyph = loadCharacter(font, codePoints[i], true, &scale);
    if (!glyph) continue;  // a character no face has: the others are drawn
    int64_t left = pen + (scale == 1.0 ? glyph->bitmap_left : std::lround(glyph->bitmap_left * scale));
    int64_t top = baseline - (scale == 1.0 ? glyph->bitmap_top : std::lround(glyph->bitmap_top * scale));
    if (left < surface->width && top < surface->height && left > -65536 && top > -65536) {
      stampGlyph(surface, glyph->bitmap, scale, static_cast<int32_t>(left), static_cast<int32_t>(top));
    }
    pen += glyphAdvance(glyph, scale);
  }
  return 0;
}

int32_t visualOrder(const uint32_t* codePoints, int32_t count, uint32_t* out) {
  static_assert(sizeof(FriBidiChar) == sizeof(uint32_t), "FriBidi characters are UTF-32");
  FriBidiParType direction = FRIBIDI_PAR_ON;  // from the first letter with a direction
  if (count <= 0 ||
      fribidi_log2vis(reinterpret_cast<const FriBidiChar*>(codePoints), count, &direction,
                      reinterpret_cast<FriBidiChar*>(out), nullptr, nullptr, nullptr) == 0) {
    for (int32_t i = 0; i < count; i++) out[i] = codePoints[i];
  }
  // A joined pair leaves a zero-width no-break space behind: nothing to draw.
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++)
    if (out[i] != kJoinFiller) out[kept++] = out[i];
  return kept;
}

bool readsRightToLeft(const uint32_t* codePoints, int32_t count) {
  if (count <= 0) return false;
  int32_t n = count < kMaxCodePoints ? count : kMaxCodePoints;
  fribidi_get_bidi_types(reinterpret_cast<const FriBidiChar*>(codePoints), n, fonts.types);
  return fribidi_get_par_direction(fonts.types, n) == FRIBIDI_PAR_RTL;
}

// The number of the decoded text's first characters, in reading order,
// whose line is at most room pixels wide; the line's width grows with
// every character kept, so the longest is found by halving.
static int32_t fittingBeginning(const SurfaceFont* font, int32_t count, int64_t room) {
  int32_t fits = 0, tooLong = count + 1;
  while (tooLong - fits > 1) {
    int32_t middle = fits + (tooLong - fits) / 2;
    int32_t n = visualOrder(fonts.codePoints, middle, fonts.visual);
    if (advanceWidth(font, fonts.visual, n) <= room)
      fits = middle;
    else
      tooLong = middle;
  }
  return fits;
}

int drawSurfaceText(TextSurface* surface, const SurfaceFont* font, int32_t x, int32_t y, const char* text,
                    int32_t length, SurfaceAlign align) {
  int32_t count = 0;
  for (int32_t at = 0; at < length && count < kMaxCodePoints; count++) {
    at += decodeUtf8(text + at, static_cast<size_t>(length - at), &fonts.codePoints[count]);
  }
  // A left-to-right line too wide runs off the right edge and loses its
  // end. A right-to-left one would lose its beginning off the same edge, so
  // it keeps the beginning that fits, in reading order, and drops the rest.
  if (surface->pixels && usableFont(font) && readsRightToLeft(fonts.codePoints, count)) {
    int64_t room = align == AlignCentreTop ? surface->width : static_cast<int64_t>(surface->width) - x;
    int32_t n = visualOrder(fonts.codePoints, count, fonts.visual);
    if (advanceWidth(font, fonts.visual, n) > room) count = fittingBeginning(font, count, room);
  }
  count = visualOrder(fonts.codePoints, count, fonts.visual);
  return drawSurfaceCodePoints(surface, font, x, y, fonts.visual, count, align);
}

void readTextSurface(const TextSurface* surface, uint8_t* out) {
  if (!surface->pixels) return;
  std::memcpy(out, surface->pixels, static_cast<size_t>(surface->width) * static_cast<size_t>(surface->height));
}

}  // namespace gloam
