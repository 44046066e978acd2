// The movemap application, the engine's inner loop: a bilinear read of the
// previous picture at each map position, then the decay table. Runs in the
// movemap step between allocatePictures and swapPictures.
#include "engine/warp.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/frame.h"
#include "platform/worker_pool.h"
#include "script/random.h"

namespace gloam {

constexpr int kDecayRange = 500;         // draws 0 to 499 give factors 0.95 to 0.9999
constexpr double kDecayStep = 10000.0;   // one draw adds 1/10000 to the factor
constexpr double kDecayBase = 0.95;      // the fastest fade keeps 95% of a level
constexpr int kVectorLanes = 8;          // pixels per step of the AVX2 code
constexpr int kWideVectorLanes = 16;     // pixels per step of the AVX-512 code
constexpr int kWideBlock = 64;           // pixels the AVX-512 code finishes together
constexpr int32_t kWideWindowSpan = 62;  // the farthest lane's column in its 64-byte window
constexpr int32_t kWindowRows = 8;       // rows of lanes the AVX-512 window takes before it gathers
constexpr uint32_t kWindowLead = 3;     // bytes of the window left of the first lane's pixel
constexpr int64_t kMapPrefetchAhead = 256;  // map entries fetched ahead, 2 KB
constexpr int kPrefetchStep = 32;        // pixels between two prefetches, half a cache line
constexpr int32_t kNarrowLimit = 4096;   // the 32-bit blend holds up to this width and height
constexpr int64_t kLaneLimit = INT32_MAX;  // the vector code keeps offsets in 32-bit lanes

struct WarpState {
  uint8_t decay[kPaletteSize];
  bool decayBuilt;  // the table is drawn once a process, on the first frame
  int vectorLevel;  // -1 undecided, 0 scalar, 1 AVX2, 2 AVX-512 (with byte permutes)
  int levelLimit;   // the highest level the warp may use (tests lower it)
};

static WarpState warp = {{}, false, -1, 2};

void resetWarp() { warp = WarpState{{}, false, -1, 2}; }

void buildDecayTable() {
  for (int i = 0; i < kPaletteSize; i++) {
    int r = drawRandom() % kDecayRange;
    int level = static_cast<int>((r / kDecayStep + kDecayBase) * i);
    warp.decay[i] = static_cast<uint8_t>(level);
  }
  warp.decayBuilt = true;
}

void prepareDecayTable() {
  if (!warp.decayBuilt) buildDecayTable();
}

const uint8_t* decayTable() { return warp.decay; }

uint32_t blendMapCoordinate(uint32_t c0, uint32_t c1, int32_t weight) {
  uint64_t sum = static_cast<uint64_t>(c1 >> 4) * static_cast<uint32_t>(256 - weight) +
                 static_cast<uint64_t>(c0 >> 4) * static_cast<uint32_t>(weight);
  return static_cast<uint32_t>(sum >> 4);
}

// The bilinear read at (fx, fy) in 16.16, through the decay table. The four
// neighbours are tl, the byte after it, and the two bytes one row below.
static inline uint8_t samplePixel(const uint8_t* src, const int32_t* rows, int32_t width,
                                  uint32_t fx, uint32_t fy) {
  const uint8_t* tl = src + rows[fy >> 16] + (fx >> 16);
  int32_t u = static_cast<int32_t>(fx & 0xFFFF);
  int32_t v = static_cast<int32_t>(fy & 0xFFFF);
  int32_t a = tl[0], b = tl[1], c = tl[width], d = tl[width + 1];
  int32_t top = a + (((b - a) * u) >> 16);
  int32_t bottom = c + (((d - c) * u) >> 16);
  int32_t value = top + (((bottom - top) * v) >> 16);
  return warp.decay[value];
}

// Pixels begin to end - 1 one at a time; blendWeight 0 means map 0 alone.
static void warpRangeScalar(const uint8_t* src, uint8_t* dst, const MapEntry* m0,
                            const MapEntry* m1, int32_t blendWeight, int32_t width,
                            const int32_t* rows, int64_t begin, int64_t end) {
  for (int64_t p = begin; p < end; p++) {
    uint32_t fx = static_cast<uint32_t>(m0[p].x);
    uint32_t fy = static_cast<uint32_t>(m0[p].y);
    if (blendWeight != 0) {
      fx = blendMapCoordinate(fx, static_cast<uint32_t>(m1[p].x), blendWeight);
      fy = blendMapCoordinate(fy, static_cast<uint32_t>(m1[p].y), blendWeight);
    }
    dst[p] = samplePixel(src, rows, width, fx, fy);
  }
}

// Eight coordinates of the blend, exact like blendMapCoordinate in 32-bit
// lanes: with a = c >> 4 split as 16 * (c >> 8) + (a & 15), the sum's upper
// part (c1 >> 8) * (256 - w) + (c0 >> 8) * w stays below 2^32, and the low
// nibbles' part, one 16-bit multiply-add, carries what the shift keeps of it.
__attribute__((target("avx2"))) static inline __m256i blendLanes(__m256i c0, __m256i c1,
                                                                 __m256i weight0,
                                                                 __m256i weight1,
                                                                 __m256i weightPair) {
  const __m256i nibble = _mm256_set1_epi32(15);
  __m256i high = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(c1, 8), weight1),
                                  _mm256_mullo_epi32(_mm256_srli_epi32(c0, 8), weight0));
  __m256i lowPair =
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c1, 4), nibble),
                      _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(c0, 4), nibble), 16));
  __m256i low = _mm256_srli_epi32(_mm256_madd_epi16(lowPair, weightPair), 4);
  return _mm256_add_epi32(high, low);
}

// The blend in eight lanes by the 32-bit rule itself, exact while the
// coordinates stay below 4096 << 16.
__attribute__((target("avx2"))) static inline __m256i blendNarrowLanes(__m256i c0, __m256i c1,
                                                                       __m256i weight0,
                                                                       __m256i weight1) {
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(c1, 4), weight1),
                       _mm256_mullo_epi32(_mm256_srli_epi32(c0, 4), weight0)),
      4);
}

// top + (((bottom - top) * f) >> 16) in eight lanes.
__attribute__((target("avx2"))) static inline __m256i lerpLanes(__m256i from, __m256i to,
                                                                __m256i f) {
  return _mm256_add_epi32(
      from, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(to, from), f), 16));
}

// Eight x, y pairs, four in each of two vectors, split into eight x and eight y.
__attribute__((target("avx2"))) static inline void splitEntries(__m256i first, __m256i second,
                                                                __m256i* x, __m256i* y) {
  __m256 a = _mm256_castsi256_ps(first);
  __m256 b = _mm256_castsi256_ps(second);
  *x = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8);
  *y = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8);
}

// Eight x, y pairs of a map split into eight x and eight y.
__attribute__((target("avx2"))) static inline void loadEntries(const MapEntry* m, __m256i* x,
                                                               __m256i* y) {
  splitEntries(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)),
               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4)), x, y);
}

// Whether eight positions lie on two neighbouring rows, the upper one the
// higher of the first and the last lane's, within the window of the first
// lane's (16 bytes, starting kWindowLead before it), with the three 16-byte
// row loads inside the picture block; then the first load's offset, each
// lane's column within the window and whether it is on the upper row. The
// window is found from the lanes' positions in scalar code, so the loads
// need not wait for the lanes.
__attribute__((target("avx2"))) static inline bool nearAcrossRows(
    __m256i ix, __m256i iy, uint32_t firstX, uint32_t firstY, uint32_t lastY, int32_t width,
    int64_t count, int64_t* first, __m256i* relative, __m256i* onUpperRow) {
  uint32_t top = (firstY >> 16) < (lastY >> 16) ? firstY >> 16 : lastY >> 16;
  uint32_t left = (firstX >> 16) - kWindowLead;
  __m256i columns = _mm256_sub_epi32(ix, _mm256_set1_epi32(static_cast<int32_t>(left)));
  __m256i rows = _mm256_sub_epi32(iy, _mm256_set1_epi32(static_cast<int32_t>(top)));
  __m256i far = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(columns, _mm256_set1_epi32(14)),
                      _mm256_cmpgt_epi32(_mm256_setzero_si256(), columns)),
      _mm256_or_si256(_mm256_cmpgt_epi32(rows, _mm256_set1_epi32(1)),
                      _mm256_cmpgt_epi32(_mm256_setzero_si256(), rows)));
  int64_t start = int64_t{top} * width + static_cast<int32_t>(left);
  if (_mm256_movemask_epi8(far) != 0 || start < 0 || start + width + 15 > count) return false;
  *first = start;
  *relative = columns;
  *onUpperRow = _mm256_cmpeq_epi32(rows, _mm256_setzero_si256());
  return true;
}

// The source row coordinate of the last of the eight pixels from p.
static inline uint32_t lastMapY(const MapEntry* m0, const MapEntry* m1, int64_t p,
                                int32_t blendWeight) {
  uint32_t y = static_cast<uint32_t>(m0[p + kVectorLanes - 1].y);
  if (blendWeight != 0)
    y = blendMapCoordinate(y, static_cast<uint32_t>(m1[p + kVectorLanes - 1].y), blendWeight);
  return y;
}

// Each level's colour once decayed (the palette entry of the decayed
// level), as 32-bit colours and as four planes of one byte of each.
struct ShownColours {
  uint32_t colour[kPaletteSize];
  uint8_t plane[4][kPaletteSize];
};

// Pixels begin to end - 1 of a picture of count pixels, eight at a time
// (end - begin a multiple of 8). The row
// table holds row * width, so the vector code multiplies instead of looking
// it up. When the eight top-left neighbours lie within a 15-byte window of a
// row, as in any smooth map, two 16-byte loads and byte shuffles fetch all
// neighbours; across two rows, three loads; otherwise each pair is one
// 32-bit gather starting two bytes before it, so the read stays inside the
// guard bytes at both ends.
//
// With kShow each step writes its pixels' colours too: shown holds every
// level's colour once decayed (the palette entry of the decayed level), and
// host, 16-byte aligned, is the host pixel of pixel begin; those stores are
// streamed.
template <bool kWide, bool kShow>
__attribute__((target("avx2"))) static void warpRangeAvx2(const uint8_t* src, uint8_t* dst,
                                                          const MapEntry* m0, const MapEntry* m1,
                                                          int32_t blendWeight, int32_t width,
                                                          int64_t count, int64_t begin,
                                                          int64_t end, uint32_t* host,
                                                          const ShownColours* shown) {
  const __m256i lowWord = _mm256_set1_epi32(0xFFFF);
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i below = _mm256_set1_epi32(width);
  const __m256i weight0 = _mm256_set1_epi32(blendWeight);
  const __m256i weight1 = _mm256_set1_epi32(256 - blendWeight);
  const __m256i weightPair = _mm256_set1_epi32((256 - blendWeight) | (blendWeight << 16));
  const __m256i nearLimit = _mm256_set1_epi32(14);  // tr of the last lane within the 16 bytes
  const __m256i firstByteOnly = _mm256_set1_epi32(static_cast<int32_t>(0x80808000u));
  const __m256i one = _mm256_set1_epi32(1);
  // Both 16-byte loads of the one-row window end inside the picture block.
  const int64_t nearBaseLimit = count - 16;
  const uint8_t* base = src - 2;
  for (int64_t p = begin; p < end; p += kVectorLanes) {
    __m256i fx, fy;
    // Each step reads one cache line of every map in use. Beside the
    // pictures and the host's pixels that is more streams than the
    // hardware's own prefetch keeps far enough ahead of, even with one map.
    __builtin_prefetch(m0 + p + kMapPrefetchAhead);
    if (blendWeight != 0) __builtin_prefetch(m1 + p + kMapPrefetchAhead);
    if (blendWeight == 0) {
      loadEntries(m0 + p, &fx, &fy);
    } else if (kWide) {
      __m256i gx, gy;
      loadEntries(m0 + p, &fx, &fy);
      loadEntries(m1 + p, &gx, &gy);
      fx = blendLanes(fx, gx, weight0, weight1, weightPair);
      fy = blendLanes(fy, gy, weight0, weight1, weightPair);
    } else {
      // x and y take the same weights, so the entries are blended as they
      // lie in memory and split once.
      const __m256i* a = reinterpret_cast<const __m256i*>(m0 + p);
      const __m256i* b = reinterpret_cast<const __m256i*>(m1 + p);
      __m256i low = blendNarrowLanes(_mm256_loadu_si256(a), _mm256_loadu_si256(b), weight0, weight1);
      __m256i high =
          blendNarrowLanes(_mm256_loadu_si256(a + 1), _mm256_loadu_si256(b + 1), weight0, weight1);
      splitEntries(low, high, &fx, &fy);
    }
    __m256i u = _mm256_and_si256(fx, lowWord);
    __m256i v = _mm256_and_si256(fy, lowWord);
    __m256i ix = _mm256_srli_epi32(fx, 16);
    __m256i iy = _mm256_srli_epi32(fy, 16);
    __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, below), ix);
    // The window starts a few bytes before the first lane's neighbours, as
    // a map that runs left to right leaves room to its right. The first
    // lane's offset is worked out again in scalar code, in the lanes' own
    // 32-bit arithmetic, so the window loads need not wait for the lanes.
    uint32_t firstX = static_cast<uint32_t>(m0[p].x), firstY = static_cast<uint32_t>(m0[p].y);
    if (blendWeight != 0) {
      firstX = blendMapCoordinate(firstX, static_cast<uint32_t>(m1[p].x), blendWeight);
      firstY = blendMapCoordinate(firstY, static_cast<uint32_t>(m1[p].y), blendWeight);
    }
    int32_t start32 = static_cast<int32_t>((firstY >> 16) * static_cast<uint32_t>(width) +
                                           (firstX >> 16) - uint32_t{kWindowLead});
    __m256i relative = _mm256_sub_epi32(offset, _mm256_set1_epi32(start32));
    int64_t first = start32;
    // The next output row reads about one source row further down, where a
    // turning path meets lines the hardware does not see coming: fetch the
    // row below the neighbours now.
    if ((p - begin) % kPrefetchStep == 0 && first >= 0 && first + width < count)
      __builtin_prefetch(src + first + 2 * int64_t{width});
    __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(relative, nearLimit),
                                      _mm256_cmpgt_epi32(_mm256_setzero_si256(), relative));
    __m256i tl, tr, bl, br, onFirstRow;
    if (_mm256_movemask_epi8(outside) == 0 && first >= 0 && first <= nearBaseLimit) {
      // All eight in one 16-byte window of a row, the next row below it.
      __m256i upper = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first)));
      __m256i lower = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first + width)));
      __m256i left = _mm256_or_si256(relative, firstByteOnly);
      __m256i right = _mm256_add_epi32(left, one);
      tl = _mm256_shuffle_epi8(upper, left);
      tr = _mm256_shuffle_epi8(upper, right);
      bl = _mm256_shuffle_epi8(lower, left);
      br = _mm256_shuffle_epi8(lower, right);
    } else if (nearAcrossRows(ix, iy, firstX, firstY, lastMapY(m0, m1, p, blendWeight), width,
                              count, &first, &relative, &onFirstRow)) {
      // The eight straddle two rows of one window: three rows, and each
      // lane takes its pair of rows.
      __m256i row0 = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first)));
      __m256i row1 = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first + width)));
      __m256i row2 = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first + 2 * int64_t{width})));
      __m256i left = _mm256_or_si256(relative, firstByteOnly);
      __m256i right = _mm256_add_epi32(left, one);
      tl = _mm256_blendv_epi8(_mm256_shuffle_epi8(row1, left), _mm256_shuffle_epi8(row0, left),
                              onFirstRow);
      tr = _mm256_blendv_epi8(_mm256_shuffle_epi8(row1, right), _mm256_shuffle_epi8(row0, right),
                              onFirstRow);
      bl = _mm256_blendv_epi8(_mm256_shuffle_epi8(row2, left), _mm256_shuffle_epi8(row1, left),
                              onFirstRow);
      br = _mm256_blendv_epi8(_mm256_shuffle_epi8(row2, right), _mm256_shuffle_epi8(row1, right),
                              onFirstRow);
    } else {
      __m256i upper = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offset, 1);
      __m256i lower = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base),
                                             _mm256_add_epi32(offset, below), 1);
      tl = _mm256_and_si256(_mm256_srli_epi32(upper, 16), byteMask);
      tr = _mm256_srli_epi32(upper, 24);
      bl = _mm256_and_si256(_mm256_srli_epi32(lower, 16), byteMask);
      br = _mm256_srli_epi32(lower, 24);
    }
    __m256i value = lerpLanes(lerpLanes(tl, tr, u), lerpLanes(bl, br, u), v);
    // The eight levels packed into one word leave the vector unit in one move.
    __m256i words = _mm256_packus_epi32(value, value);
    __m256i bytes = _mm256_packus_epi16(words, words);
    __m128i eightBytes = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes),
                                            _mm256_extracti128_si256(bytes, 1));
    uint64_t eight = static_cast<uint64_t>(_mm_cvtsi128_si64(eightBytes));
    const uint8_t* decay = warp.decay;
    dst[p] = decay[eight & 0xFF];
    dst[p + 1] = decay[(eight >> 8) & 0xFF];
    dst[p + 2] = decay[(eight >> 16) & 0xFF];
    dst[p + 3] = decay[(eight >> 24) & 0xFF];
    dst[p + 4] = decay[(eight >> 32) & 0xFF];
    dst[p + 5] = decay[(eight >> 40) & 0xFF];
    dst[p + 6] = decay[(eight >> 48) & 0xFF];
    dst[p + 7] = decay[eight >> 56];
    if (kShow) {
      __m128i low = _mm_setr_epi32(static_cast<int32_t>(shown->colour[eight & 0xFF]),
                                   static_cast<int32_t>(shown->colour[(eight >> 8) & 0xFF]),
                                   static_cast<int32_t>(shown->colour[(eight >> 16) & 0xFF]),
                                   static_cast<int32_t>(shown->colour[(eight >> 24) & 0xFF]));
      __m128i high = _mm_setr_epi32(static_cast<int32_t>(shown->colour[(eight >> 32) & 0xFF]),
                                    static_cast<int32_t>(shown->colour[(eight >> 40) & 0xFF]),
                                    static_cast<int32_t>(shown->colour[(eight >> 48) & 0xFF]),
                                    static_cast<int32_t>(shown->colour[eight >> 56]));
      uint32_t* out = host + (p - begin);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out), low);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4), high);
    }
  }
}

#define GLOAM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
// The steps of the AVX-512 loop, kept inside it: a call would spill every
// vector register the loop holds.
#define GLOAM_AVX512_STEP GLOAM_AVX512 __attribute__((always_inline))

// g++ 12's AVX-512 shifts and gathers start from an undefined register,
// which its uninitialised-use check takes for a real read.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Sixteen x, y pairs of a map split into sixteen x and sixteen y.
GLOAM_AVX512 static inline void loadWideEntries(const MapEntry* m, __m512i* x, __m512i* y) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  __m512i first = _mm512_loadu_si512(m);
  __m512i second = _mm512_loadu_si512(m + 8);
  *x = _mm512_permutex2var_epi32(first, even, second);
  *y = _mm512_permutex2var_epi32(first, odd, second);
}

// blendLanes and blendNarrowLanes in sixteen lanes.
GLOAM_AVX512 static inline __m512i blendWideLanes(__m512i c0, __m512i c1, __m512i weight0,
                                                  __m512i weight1, __m512i weightPair) {
  const __m512i nibble = _mm512_set1_epi32(15);
  __m512i high = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_srli_epi32(c1, 8), weight1),
                                  _mm512_mullo_epi32(_mm512_srli_epi32(c0, 8), weight0));
  __m512i lowPair =
      _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c1, 4), nibble),
                      _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(c0, 4), nibble), 16));
  __m512i low = _mm512_srli_epi32(_mm512_madd_epi16(lowPair, weightPair), 4);
  return _mm512_add_epi32(high, low);
}

GLOAM_AVX512 static inline __m512i blendNarrowWideLanes(__m512i c0, __m512i c1, __m512i weight0,
                                                        __m512i weight1) {
  return _mm512_srli_epi32(
      _mm512_add_epi32(_mm512_mullo_epi32(_mm512_srli_epi32(c1, 4), weight1),
                       _mm512_mullo_epi32(_mm512_srli_epi32(c0, 4), weight0)),
      4);
}

GLOAM_AVX512 static inline __m512i lerpWideLanes(__m512i from, __m512i to, __m512i f) {
  return _mm512_add_epi32(
      from, _mm512_srai_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(to, from), f), 16));
}

// The byte mask of each 32-bit lane's two high bytes.
constexpr uint64_t kHighPairBytes = 0xCCCCCCCCCCCCCCCCULL;

// Each lane's low byte copied to all four of its bytes.
GLOAM_AVX512 static inline __m512i spreadLowBytes(__m512i lanes) {
  const __m512i fromLow =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12));
  return _mm512_shuffle_epi8(lanes, fromLow);
}

// Each lane's window column c (0 to 62, plus 64 for the second register
// of a two-register table) as the byte indices c, c + 1, c, c + 1: a byte
// permute of a row by it fetches the lane's neighbour pair on that row
// into both its low and its high bytes.
GLOAM_AVX512 static inline __m512i pairIndex(__m512i column) {
  return _mm512_add_epi32(spreadLowBytes(column), _mm512_set1_epi32(0x01000100));
}

// The least and the greatest of each 16-bit half over the sixteen lanes,
// halving the lanes four times.
GLOAM_AVX512 static inline void extremeHalves(__m512i v, uint32_t* lowest, uint32_t* highest) {
  __m256i upper = _mm512_extracti64x4_epi64(v, 1);
  __m256i low8 = _mm256_min_epu16(_mm512_castsi512_si256(v), upper);
  __m256i high8 = _mm256_max_epu16(_mm512_castsi512_si256(v), upper);
  __m128i low = _mm_min_epu16(_mm256_castsi256_si128(low8), _mm256_extracti128_si256(low8, 1));
  __m128i high = _mm_max_epu16(_mm256_castsi256_si128(high8), _mm256_extracti128_si256(high8, 1));
  low = _mm_min_epu16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
  high = _mm_max_epu16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(1, 0, 3, 2)));
  low = _mm_min_epu16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
  high = _mm_max_epu16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
  *lowest = static_cast<uint32_t>(_mm_cvtsi128_si32(low));
  *highest = static_cast<uint32_t>(_mm_cvtsi128_si32(high));
}

// The neighbours of sixteen pixels at columns ix and rows iy, a lane each
// as tl | tr << 8 | bl << 16 | br << 24, when they are not all within the
// two rows and 63 columns sampleSixteen tries. When the lanes lie within 63
// columns and kWindowRows rows, as in a map that turns, each row they or
// the rows below them touch is one 64-byte load, and each lane takes its
// top pair from its own row and its bottom pair from the next; otherwise
// each pair is one 32-bit gather starting two bytes before it, so the read
// stays inside the guard bytes at both ends. The window is first the one
// the first and the last lane give (left, top and rowsBelow, the lanes'
// columns and rows in it), which holds for any run that goes one way;
// else it is found from all sixteen lanes.
GLOAM_AVX512_STEP static inline __m512i windowOrGatherPairs(const uint8_t* src, int32_t width,
                                                            int64_t count, __m512i ix, __m512i iy,
                                                            int32_t left, int32_t top,
                                                            int32_t rowsBelow, __m512i columns,
                                                            __m512i rows) {
  // The first and the last lane alone span at least this much.
  bool fits = rowsBelow < kWindowRows;
  if (fits && (_mm512_cmpgt_epu32_mask(columns, _mm512_set1_epi32(kWideWindowSpan)) |
               _mm512_cmpgt_epu32_mask(rows, _mm512_set1_epi32(rowsBelow))) != 0) {
    // Columns and rows stay below 32768, so one pass over the 16-bit
    // halves finds the extremes of both.
    __m512i both = _mm512_or_si512(ix, _mm512_slli_epi32(iy, 16));
    uint32_t lowest, highest;
    extremeHalves(both, &lowest, &highest);
    left = static_cast<int32_t>(lowest & 0xFFFF);
    top = static_cast<int32_t>(lowest >> 16);
    rowsBelow = static_cast<int32_t>(highest >> 16) - top;
    fits = static_cast<int32_t>(highest & 0xFFFF) - left <= kWideWindowSpan &&
           rowsBelow < kWindowRows;
    columns = _mm512_sub_epi32(ix, _mm512_set1_epi32(left));
    rows = _mm512_sub_epi32(iy, _mm512_set1_epi32(top));
  }
  int64_t start = int64_t{top} * width + left;
  // The last load, of the row below the lowest lane's, ends inside the
  // guard row.
  if (fits && start + int64_t{rowsBelow + 1} * width + 64 <= count + width) {
    __m512i index = pairIndex(columns);
    // Each byte's row in the window: a lane's top pair is on its own row,
    // its bottom pair on the next.
    __m512i byteRows = _mm512_add_epi32(spreadLowBytes(rows), _mm512_set1_epi32(0x01010000));
    __m512i pairs = _mm512_setzero_si512();
    for (int32_t r = 0; r <= rowsBelow + 1; r++) {
      __mmask64 fromRow = _mm512_cmpeq_epi8_mask(byteRows, _mm512_set1_epi8(static_cast<char>(r)));
      pairs = _mm512_mask_permutexvar_epi8(pairs, fromRow, index,
                                           _mm512_loadu_si512(src + start + int64_t{r} * width));
    }
    return pairs;
  }
  const uint8_t* base = src - 2;
  __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(iy, _mm512_set1_epi32(width)), ix);
  __m512i upper = _mm512_i32gather_epi32(offset, base, 1);
  __m512i lower = _mm512_i32gather_epi32(_mm512_add_epi32(offset, _mm512_set1_epi32(width)), base, 1);
  return _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(upper, 16), lower);
}

// The bilinear levels, before the decay, of the sixteen pixels from p, a
// 32-bit lane each. When the sixteen top-left neighbours lie on two rows
// and within 63 columns, as in any smooth map, three 64-byte row loads and
// two-register byte permutes fetch every neighbour, with no branch on
// whether the run crosses a row; else windowOrGatherPairs. The window is
// placed from the first and the last lane, worked out again in scalar code
// so that the loads need not wait for the lanes, with its slack split
// either side: a run may go left or right, or turn within the sixteen.
// prefetchBelow fetches the row under the window too.
template <bool kWide>
GLOAM_AVX512_STEP static inline __m512i sampleSixteen(const uint8_t* src, const MapEntry* m0,
                                                      const MapEntry* m1, int32_t blendWeight,
                                                      int32_t width, int64_t count, int64_t p,
                                                      bool prefetchBelow) {
  const __m512i lowWord = _mm512_set1_epi32(0xFFFF);
  const __m512i byteMask = _mm512_set1_epi32(0xFF);
  const __m512i weight0 = _mm512_set1_epi32(blendWeight);
  const __m512i weight1 = _mm512_set1_epi32(256 - blendWeight);
  __m512i fx, fy;
  if (blendWeight == 0) {
    loadWideEntries(m0 + p, &fx, &fy);
  } else if (kWide) {
    const __m512i weightPair = _mm512_set1_epi32((256 - blendWeight) | (blendWeight << 16));
    __m512i gx, gy;
    loadWideEntries(m0 + p, &fx, &fy);
    loadWideEntries(m1 + p, &gx, &gy);
    fx = blendWideLanes(fx, gx, weight0, weight1, weightPair);
    fy = blendWideLanes(fy, gy, weight0, weight1, weightPair);
  } else {
    // x and y take the same weights, so the entries are blended as they
    // lie in memory and split once.
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    __m512i low = blendNarrowWideLanes(_mm512_loadu_si512(m0 + p), _mm512_loadu_si512(m1 + p),
                                       weight0, weight1);
    __m512i high = blendNarrowWideLanes(_mm512_loadu_si512(m0 + p + 8),
                                        _mm512_loadu_si512(m1 + p + 8), weight0, weight1);
    fx = _mm512_permutex2var_epi32(low, even, high);
    fy = _mm512_permutex2var_epi32(low, odd, high);
  }
  __m512i u = _mm512_and_si512(fx, lowWord);
  __m512i v = _mm512_and_si512(fy, lowWord);
  __m512i ix = _mm512_srli_epi32(fx, 16);
  __m512i iy = _mm512_srli_epi32(fy, 16);
  uint32_t x0 = static_cast<uint32_t>(m0[p].x), y0 = static_cast<uint32_t>(m0[p].y);
  uint32_t x1 = static_cast<uint32_t>(m0[p + 15].x), y1 = static_cast<uint32_t>(m0[p + 15].y);
  if (blendWeight != 0) {
    x0 = blendMapCoordinate(x0, static_cast<uint32_t>(m1[p].x), blendWeight);
    y0 = blendMapCoordinate(y0, static_cast<uint32_t>(m1[p].y), blendWeight);
    x1 = blendMapCoordinate(x1, static_cast<uint32_t>(m1[p + 15].x), blendWeight);
    y1 = blendMapCoordinate(y1, static_cast<uint32_t>(m1[p + 15].y), blendWeight);
  }
  int32_t nearer = static_cast<int32_t>((x0 < x1 ? x0 : x1) >> 16);
  int32_t apart = static_cast<int32_t>((x0 < x1 ? x1 - x0 : x0 - x1) >> 16) + 1;
  int32_t left = nearer - (apart < kWideWindowSpan ? (kWideWindowSpan - apart) / 2 : 0);
  if (left < 0) left = 0;
  int32_t top = static_cast<int32_t>((y0 < y1 ? y0 : y1) >> 16);
  int32_t rowsBelow = static_cast<int32_t>((y0 < y1 ? y1 : y0) >> 16) - top;
  int64_t start = int64_t{top} * width + left;
  if (prefetchBelow && start + 3 * int64_t{width} < count)
    __builtin_prefetch(src + start + 3 * int64_t{width});
  __m512i columns = _mm512_sub_epi32(ix, _mm512_set1_epi32(left));
  __m512i rows = _mm512_sub_epi32(iy, _mm512_set1_epi32(top));
  // Unsigned, a lane left of the window or above it is far too.
  __mmask16 far = _mm512_cmpgt_epu32_mask(columns, _mm512_set1_epi32(kWideWindowSpan)) |
                  _mm512_cmpgt_epu32_mask(rows, _mm512_set1_epi32(1));
  __m512i pairs;
  if (far == 0 && start + width + 64 <= count) {
    // Rows 0 and 1 of the window as one 128-byte table, and rows 1 and 2
    // as another: a lane on row r takes byte 64 * r + column of each.
    __m512i index = pairIndex(_mm512_add_epi32(columns, _mm512_slli_epi32(rows, 6)));
    __m512i row0 = _mm512_loadu_si512(src + start);
    __m512i row1 = _mm512_loadu_si512(src + start + width);
    __m512i row2 = _mm512_loadu_si512(src + start + 2 * int64_t{width});
    pairs = _mm512_mask_blend_epi8(kHighPairBytes, _mm512_permutex2var_epi8(row0, index, row1),
                                   _mm512_permutex2var_epi8(row1, index, row2));
  } else {
    pairs = windowOrGatherPairs(src, width, count, ix, iy, left, top, rowsBelow, columns, rows);
  }
  __m512i tl = _mm512_and_si512(pairs, byteMask);
  __m512i tr = _mm512_and_si512(_mm512_srli_epi32(pairs, 8), byteMask);
  __m512i bl = _mm512_and_si512(_mm512_srli_epi32(pairs, 16), byteMask);
  __m512i br = _mm512_srli_epi32(pairs, 24);
  return lerpWideLanes(lerpWideLanes(tl, tr, u), lerpWideLanes(bl, br, u), v);
}

// Sixteen colours to the host, 16-byte aligned: one streamed store when
// they fill a whole 64-byte line, else four.
GLOAM_AVX512_STEP static inline void streamSixteen(uint32_t* out, __m512i colours, bool wholeLine) {
  if (wholeLine) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out), colours);
    return;
  }
  __m128i* quarter = reinterpret_cast<__m128i*>(out);
  _mm_stream_si128(quarter, _mm512_castsi512_si128(colours));
  _mm_stream_si128(quarter + 1, _mm512_extracti32x4_epi32(colours, 1));
  _mm_stream_si128(quarter + 2, _mm512_extracti32x4_epi32(colours, 2));
  _mm_stream_si128(quarter + 3, _mm512_extracti32x4_epi32(colours, 3));
}

// The tables the AVX-512 warp looks levels up in, in registers: the decay
// table, and each byte plane of the shown colours.
struct WideTables {
  __m512i decay[4];
  __m512i plane[4][4];
};

// A byte table of 256 entries held in four registers, looked up by every
// byte of levels: the low seven bits pick within each half, the top bit
// (upperHalf) picks the half.
GLOAM_AVX512_STEP static inline __m512i lookUpBytes(const __m512i* table, __m512i levels,
                                                    __mmask64 upperHalf) {
  return _mm512_mask_blend_epi8(upperHalf, _mm512_permutex2var_epi8(table[0], levels, table[1]),
                                _mm512_permutex2var_epi8(table[2], levels, table[3]));
}

// The end of a block of the AVX-512 warp: the levels of groups (1 to 4)
// runs of sixteen pixels from p, the rest zero, through the decay table
// into dst, and with kShow through the shown colours into host, whose
// first pixel is pixel p's.
template <bool kShow>
GLOAM_AVX512_STEP static inline void finishBlock(const WideTables& tables, __m512i l0, __m512i l1,
                                                 __m512i l2, __m512i l3, int groups, uint8_t* dst,
                                                 uint32_t* host, bool wholeLines) {
  // Dword i of pixel order is dword transpose[i] of the packed order.
  const __m512i transpose = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // The 64 levels as bytes. The packs work within 128-bit lanes, so byte
  // 16k + 4g + j holds pixel 16g + 4k + j: the order in which the colour
  // planes' interleave below comes out as pixel order.
  __m512i packed = _mm512_packus_epi16(_mm512_packus_epi32(l0, l1), _mm512_packus_epi32(l2, l3));
  __mmask64 upperHalf = _mm512_movepi8_mask(packed);
  __m512i bytes =
      _mm512_permutexvar_epi32(transpose, lookUpBytes(tables.decay, packed, upperHalf));
  if (groups == 4)
    _mm512_storeu_si512(dst, bytes);
  else
    _mm512_mask_storeu_epi8(dst, (1ULL << (kWideVectorLanes * groups)) - 1, bytes);
  if (!kShow) return;
  __m512i c0 = lookUpBytes(tables.plane[0], packed, upperHalf);
  __m512i c1 = lookUpBytes(tables.plane[1], packed, upperHalf);
  __m512i c2 = lookUpBytes(tables.plane[2], packed, upperHalf);
  __m512i c3 = lookUpBytes(tables.plane[3], packed, upperHalf);
  __m512i low01 = _mm512_unpacklo_epi8(c0, c1), high01 = _mm512_unpackhi_epi8(c0, c1);
  __m512i low23 = _mm512_unpacklo_epi8(c2, c3), high23 = _mm512_unpackhi_epi8(c2, c3);
  streamSixteen(host, _mm512_unpacklo_epi16(low01, low23), wholeLines);
  if (groups > 1) streamSixteen(host + 16, _mm512_unpackhi_epi16(low01, low23), wholeLines);
  if (groups > 2) streamSixteen(host + 32, _mm512_unpacklo_epi16(high01, high23), wholeLines);
  if (groups > 3) streamSixteen(host + 48, _mm512_unpackhi_epi16(high01, high23), wholeLines);
}

// The AVX-512 warp: as warpRangeAvx2, with sixteen pixels sampled a step
// and four steps finished together (end - begin a multiple of 16). The 64
// levels go through the decay table, four registers looked up by
// two-register byte permutes, and with kShow through the four byte planes
// of shown, sixteen registers, whose interleave gives the host's 32-bit
// colours.
template <bool kWide, bool kShow>
GLOAM_AVX512 static void warpRangeAvx512(const uint8_t* src, uint8_t* dst, const MapEntry* m0,
                                         const MapEntry* m1, int32_t blendWeight, int32_t width,
                                         int64_t count, int64_t begin, int64_t end,
                                         uint32_t* host, const ShownColours* shown) {
  WideTables tables;
  for (int i = 0; i < 4; i++) tables.decay[i] = _mm512_loadu_si512(warp.decay + 64 * i);
  if (kShow)
    for (int c = 0; c < 4; c++)
      for (int i = 0; i < 4; i++) tables.plane[c][i] = _mm512_loadu_si512(shown->plane[c] + 64 * i);
  const bool wholeLines = reinterpret_cast<uintptr_t>(host) % 64 == 0;
  int64_t p = begin;
  for (; p + kWideBlock <= end; p += kWideBlock) {
    // Each block reads eight cache lines of every map in use. Beside the
    // pictures and the host's pixels that is more streams than the
    // hardware's own prefetch keeps far enough ahead of, even with one map.
    for (int line = 0; line < 8; line++) {
      __builtin_prefetch(m0 + p + kMapPrefetchAhead + 8 * line);
      if (blendWeight != 0) __builtin_prefetch(m1 + p + kMapPrefetchAhead + 8 * line);
    }
    __m512i l0 = sampleSixteen<kWide>(src, m0, m1, blendWeight, width, count, p, true);
    __m512i l1 = sampleSixteen<kWide>(src, m0, m1, blendWeight, width, count, p + 16, false);
    __m512i l2 = sampleSixteen<kWide>(src, m0, m1, blendWeight, width, count, p + 32, true);
    __m512i l3 = sampleSixteen<kWide>(src, m0, m1, blendWeight, width, count, p + 48, false);
    finishBlock<kShow>(tables, l0, l1, l2, l3, 4, dst + p, kShow ? host + (p - begin) : nullptr,
                       wholeLines);
  }
  const __m512i zero = _mm512_setzero_si512();
  for (; p < end; p += kWideVectorLanes) {
    __m512i l0 = sampleSixteen<kWide>(src, m0, m1, blendWeight, width, count, p, true);
    finishBlock<kShow>(tables, l0, zero, zero, zero, 1, dst + p,
                       kShow ? host + (p - begin) : nullptr, wholeLines);
  }
}

#pragma GCC diagnostic pop

// The widest code the processor runs: 2 with AVX-512 and its byte
// permutes, 1 with AVX2, else 0.
static int chooseVectorLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"))
    return 2;
  return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int warpVectorLevel() {
  if (warp.vectorLevel < 0) warp.vectorLevel = chooseVectorLevel();
  return warp.vectorLevel < warp.levelLimit ? warp.vectorLevel : warp.levelLimit;
}

bool warpVectorized() { return warpVectorLevel() > 0; }

void limitWarpVectorLevel(int highest) { warp.levelLimit = highest; }

// The weight the blend uses, or 0 when map 0 alone gives the position.
static int32_t blendWeightOf(const MapEntry* m1, bool fading, int32_t weight) {
  return (fading && m1 && weight > 0 && weight < 255) ? weight : 0;
}

void applyMovemapScalar(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                        bool fading, int32_t weight, int32_t width, int32_t height,
                        const int32_t* rows) {
  if (width <= 0 || height <= 0) return;
  int64_t count = static_cast<int64_t>(width) * height;
  warpRangeScalar(src, dst, m0, m1, blendWeightOf(m1, fading, weight), width, rows, 0, count);
}

// One warp over a picture, shared by the bands that run it.
struct WarpPass {
  const uint8_t* src;
  uint8_t* dst;
  const MapEntry* m0;
  const MapEntry* m1;
  int32_t blendWeight;
  int32_t width;
  int64_t count;  // pixels of the whole picture
  const int32_t* rows;
  int vectorCode;  // a row of kWarpCodes
};

// The warp's code paths, chosen by the processor and the picture's size: a
// blend in 32-bit lanes holds pictures up to 4096 wide and high, the wide
// one any. Each path plain, and writing the host's pixels as it goes.
using WarpRange = void (*)(const uint8_t* src, uint8_t* dst, const MapEntry* m0,
                           const MapEntry* m1, int32_t blendWeight, int32_t width, int64_t count,
                           int64_t begin, int64_t end, uint32_t* host, const ShownColours* shown);
struct WarpCode {
  int lanes;  // pixels a step; 1 for the scalar code, which has no range function
  WarpRange plain, showing;
};
enum { kScalarCode, kAvx2Narrow, kAvx2Wide, kAvx512Narrow, kAvx512Wide };
static const WarpCode kWarpCodes[] = {
    {1, nullptr, nullptr},
    {kVectorLanes, warpRangeAvx2<false, false>, warpRangeAvx2<false, true>},
    {kVectorLanes, warpRangeAvx2<true, false>, warpRangeAvx2<true, true>},
    {kWideVectorLanes, warpRangeAvx512<false, false>, warpRangeAvx512<false, true>},
    {kWideVectorLanes, warpRangeAvx512<true, false>, warpRangeAvx512<true, true>},
};

// Rows first to end - 1: eight pixels at a time while eight remain, then
// one at a time. Every pixel's byte is the same on either road, so the
// split between bands changes nothing.
static void warpBand(void* context, int32_t first, int32_t end) {
  const WarpPass& w = *static_cast<const WarpPass*>(context);
  int64_t begin = int64_t{first} * w.width;
  int64_t stop = int64_t{end} * w.width;
  const WarpCode& code = kWarpCodes[w.vectorCode];
  int64_t vectorEnd = begin + (stop - begin) / code.lanes * code.lanes;
  if (code.plain)
    code.plain(w.src, w.dst, w.m0, w.m1, w.blendWeight, w.width, w.count, begin, vectorEnd,
               nullptr, nullptr);
  else
    vectorEnd = begin;
  warpRangeScalar(w.src, w.dst, w.m0, w.m1, w.blendWeight, w.width, w.rows, vectorEnd, stop);
}

// A warp that writes the host's pixels too, shared by its bands.
struct PresentingPass {
  WarpPass warp;
  uint32_t* origin;  // the host pixel of picture row 0, column 0
  int32_t pitch;
  int32_t topBar;       // host rows above the picture, black
  int32_t pictureRows;  // the picture's rows; the host rows below them are black
  const uint32_t* palette;
  ShownColours shown;
};

// A picture row warped with its host row (16-byte aligned) written in the
// same steps, then the row's last pixels one at a time.
static void warpAndShowRow(const PresentingPass& pass, int32_t row, uint32_t* out) {
  const WarpPass& w = pass.warp;
  const WarpCode& code = kWarpCodes[w.vectorCode];
  int64_t begin = int64_t{row} * w.width;
  int64_t stop = begin + w.width;
  int64_t vectorEnd = begin + (stop - begin) / code.lanes * code.lanes;
  code.showing(w.src, w.dst, w.m0, w.m1, w.blendWeight, w.width, w.count, begin, vectorEnd, out,
               &pass.shown);
  warpRangeScalar(w.src, w.dst, w.m0, w.m1, w.blendWeight, w.width, w.rows, vectorEnd, stop);
  for (int64_t p = vectorEnd; p < stop; p++) out[p - begin] = pass.palette[w.dst[p]];
}

// Host rows first to end - 1: bar rows black; each picture row warped into
// the picture and then, while the row is still in the nearest cache,
// through the palette into its host row. Streamed stores are fenced before
// the band reports done, so the draws and overlays that follow see them.
static void presentingBand(void* context, int32_t first, int32_t end) {
  PresentingPass& pass = *static_cast<PresentingPass*>(context);
  const WarpPass& w = pass.warp;
  bool streamed = false;
  for (int32_t y = first; y < end; y++) {
    int32_t row = y - pass.topBar;
    uint32_t* out = pass.origin + static_cast<std::ptrdiff_t>(row) * pass.pitch;
    if (row < 0 || row >= pass.pictureRows) {
      std::memset(out, 0, sizeof(uint32_t) * static_cast<size_t>(w.width));
      continue;
    }
    if (kWarpCodes[w.vectorCode].showing && reinterpret_cast<uintptr_t>(out) % 16 == 0) {
      warpAndShowRow(pass, row, out);
      streamed = true;
      continue;
    }
    warpBand(&pass.warp, row, row + 1);
    if (outputRow(w.dst + int64_t{row} * w.width, out, w.width, pass.palette)) streamed = true;
  }
  if (streamed) _mm_sfence();
}

// The vector code the warp of a width x height picture runs.
static int vectorCodeFor(int32_t width, int32_t height, int64_t count) {
  int level = warpVectorLevel();
  if (level == 0 || count + 2 * int64_t{width} + 2 >= kLaneLimit) return kScalarCode;
  bool narrow = width <= kNarrowLimit && height <= kNarrowLimit;
  if (level == 2) return narrow ? kAvx512Narrow : kAvx512Wide;
  return narrow ? kAvx2Narrow : kAvx2Wide;
}

void warpPicture(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                 bool fading, int32_t weight, int32_t width, int32_t height, const int32_t* rows) {
  if (width <= 0 || height <= 0) return;
  int64_t count = static_cast<int64_t>(width) * height;
  WarpPass pass = {src, dst, m0, m1, blendWeightOf(m1, fading, weight), width, count, rows,
                   vectorCodeFor(width, height, count)};
  runInBands(warpBand, &pass, height);
}

void warpAndPresent(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                    bool fading, int32_t weight, int32_t width, int32_t height,
                    const int32_t* rows, const HostPixels& host) {
  if (width <= 0 || height < 0 || host.rows < height || !host.pixels || host.pitch < width) return;
  int64_t count = static_cast<int64_t>(width) * height;
  PresentingPass pass;
  pass.warp = {src, dst, m0, m1, blendWeightOf(m1, fading, weight), width, count, rows,
               height > 0 ? vectorCodeFor(width, height, count) : 0};
  pass.origin = host.pixels + static_cast<std::ptrdiff_t>(host.topBar) * host.pitch;
  pass.pitch = host.pitch;
  pass.topBar = host.topBar;
  pass.pictureRows = height;
  pass.palette = host.palette;
  for (int level = 0; level < kPaletteSize; level++) {
    uint32_t colour = host.palette[warp.decay[level]];
    pass.shown.colour[level] = colour;
    for (int c = 0; c < 4; c++) pass.shown.plane[c][level] = static_cast<uint8_t>(colour >> (8 * c));
  }
  runInBands(presentingBand, &pass, host.rows);
}

void applyMovemap() {
  const FrameGeometry& frame = frameGeometry();
  const uint8_t* src = currentPicture().pixels;
  uint8_t* dst = sparePicture().pixels;
  const MapEntry* m0 = movemap(0);
  const int32_t* rows = rowOffsetTable();
  if (!src || !dst || !m0 || !rows) return;
  HostPixels host = {frame.hostPixels, frame.pitch, frame.height, frame.topBar, palette()};
  if (host.pixels && frame.width > 0 && host.pitch >= frame.width && picturesFitFrame()) {
    warpAndPresent(src, dst, m0, movemap(1), movemapFading(), movemapWeight(), frame.width,
                   frame.pictureHeight, rows, host);
    markPicturePresented();
    return;
  }
  warpPicture(src, dst, m0, movemap(1), movemapFading(), movemapWeight(), frame.width,
              frame.pictureHeight, rows);
}

}  // namespace gloam
