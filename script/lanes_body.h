// The runner of lane programs and its maths, included once by each unit
// that builds them for an instruction set (script/lanes_baseline.cpp,
// lanes_avx2.cpp, lanes_avx512.cpp), each inside a namespace of its own
// and defining GLOAM_LANES_KERNELS, the name of its table.
//
// Every function is a loop over kLanes values whose body uses only IEEE
// add, subtract, multiply, divide and square root, comparisons, selects,
// integer operations on the bit patterns and exact conversions, and those
// units are compiled with -ffp-contract=off: the compiler may put lanes in
// wider registers, but it cannot change one bit of a result. The methods
// are the classic ones: a reduction by pi/2 in three parts of 33 bits (and
// for |x| from 2^20 pi/2 one against 1280 bits of 2/pi in integers), then
// minimax polynomials on the reduced range; about 1 ulp throughout.
//
// No include guard: included once per unit that builds a variant.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "script/eval.h"
#include "script/lanes_ops.h"

#ifndef GLOAM_LANES_KERNELS
#error "define GLOAM_LANES_KERNELS before including script/lanes_body.h"
#endif

namespace gloam {
namespace {

#if defined(__clang__)
#define GLOAM_LANE_LOOP for (int i = 0; i < kLanes; i++)
#else
#define GLOAM_LANE_LOOP _Pragma("GCC ivdep") for (int i = 0; i < kLanes; i++)
#endif
#define GLOAM_INLINE __attribute__((always_inline)) inline

GLOAM_INLINE uint64_t bitsOf(double x) {
  uint64_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

GLOAM_INLINE double fromBits(uint64_t u) {
  double x;
  memcpy(&x, &u, sizeof x);
  return x;
}

GLOAM_INLINE double absOf(double x) { return fromBits(bitsOf(x) & 0x7FFFFFFFFFFFFFFFull); }
// x with the sign of s.
GLOAM_INLINE double withSign(double x, double s) {
  return fromBits((bitsOf(x) & 0x7FFFFFFFFFFFFFFFull) | (bitsOf(s) & 0x8000000000000000ull));
}
// x with its low 32 bits cleared.
GLOAM_INLINE double highHalf(double x) { return fromBits(bitsOf(x) & 0xFFFFFFFF00000000ull); }

constexpr double kToInt = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer in its low bits

// ---- sine and cosine -----------------------------------------------------

constexpr double kInvPio2 = 6.36619772367581382433e-01;
constexpr double kPio2_1 = 1.57079632673412561417e+00;   // the first 33 bits of pi/2
constexpr double kPio2_2 = 6.07710050630396597660e-11;   // the next 33 bits
constexpr double kPio2_2t = 2.02226624879595063154e-21;
constexpr double kPio2_3 = 2.02226624871116645580e-21;   // the next 33 bits
constexpr double kPio2_3t = 8.47842766036889956997e-32;
constexpr double kMediumLimit = 1647099.3291652855;  // 2^20 pi/2: beyond it the long reduction

constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;

// sin(x + y) for |x| <= pi/4, y the tail of the reduced argument.
GLOAM_INLINE double kernelSin(double x, double y) {
  double z = x * x;
  double w = z * z;
  double r = kS2 + z * (kS3 + z * kS4) + z * w * (kS5 + z * kS6);
  double v = z * x;
  double s = x - ((z * (0.5 * y - v * r) - y) - v * kS1);
  return absOf(x) < 0x1p-27 ? x : s;
}

// cos(x + y) for |x| <= pi/4.
GLOAM_INLINE double kernelCos(double x, double y) {
  double z = x * x;
  double w = z * z;
  double r = z * (kC1 + z * (kC2 + z * kC3)) + w * w * (kC4 + z * (kC5 + z * kC6));
  double hz = 0.5 * z;
  w = 1.0 - hz;
  double c = w + (((1.0 - w) - hz) + (z * r - x * y));
  return absOf(x) < 0x1p-27 ? 1.0 : c;
}

// 2/pi: its first 1280 bits after the point.
constexpr uint64_t kTwoOverPi[20] = {
    0xA2F9836E4E441529ull, 0xFC2757D1F534DDC0ull, 0xDB6295993C439041ull, 0xFE5163ABDEBBC561ull,
    0xB7246E3A424DD2E0ull, 0x06492EEA09D1921Cull, 0xFE1DEB1CB129A73Eull, 0xE88235F52EBB4484ull,
    0xE99C7026B45F7E41ull, 0x3991D639835339F4ull, 0x9C845F8BBDF9283Bull, 0x1FF897FFDE05980Full,
    0xEF2F118B5A0A6D1Full, 0x6D367ECF27CB09B7ull, 0x4F463F669E5FEA2Dull, 0x7527BAC7EBE5F17Bull,
    0x3D0739F78A5292EAull, 0x6BFB5FB11F8D5D08ull, 0x56033046FC7B6BABull, 0xF0CFBC209AF4361Dull,
};

// a * b exactly as hi + lo, without a fused multiply-add.
GLOAM_INLINE void exactProduct(double a, double b, double* hi, double* lo) {
  double p = a * b;
  double ca = 134217729.0 * a, cb = 134217729.0 * b;
  double ah = ca - (ca - a), al = a - ah;
  double bh = cb - (cb - b), bl = b - bh;
  *hi = p;
  *lo = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// 64 bits of the 256-bit number limbs (least significant first) from bit at.
GLOAM_INLINE uint64_t bitsAt(const uint64_t* limbs, int at) {
  int w = at / 64, s = at % 64;
  uint64_t low = limbs[w] >> s;
  uint64_t high = s && w + 1 < 4 ? limbs[w + 1] << (64 - s) : 0;
  return low | high;
}

// x - n pi/2 as hi + lo for a finite |x| of at least 2^20 pi/2 (the
// reduction of Payne and Hanek): x's 53-bit integer times the 192 bits of
// 2/pi that can reach the last two bits of the integer part and the first
// 128 of the fraction.
uint64_t reduceLarge(double x, double* hi, double* lo) {
  uint64_t u = bitsOf(x);
  bool negative = u >> 63;
  int e = static_cast<int>((u >> 52) & 0x7FF) - 1075;  // x = m 2^e
  uint64_t m = (u & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull;
  int k0 = e - 1 > 1 ? e - 1 : 1;  // first bit of 2/pi that matters, counted from 1
  int p = k0 - 1, wi = p / 64, sh = p % 64;
  uint64_t win[3];
  for (int j = 0; j < 3; j++)
    win[j] = (kTwoOverPi[wi + j] << sh) | (sh ? kTwoOverPi[wi + j + 1] >> (64 - sh) : 0);
  unsigned __int128 p2 = static_cast<unsigned __int128>(m) * win[2];
  unsigned __int128 p1 = static_cast<unsigned __int128>(m) * win[1];
  unsigned __int128 p0 = static_cast<unsigned __int128>(m) * win[0];
  uint64_t limbs[4];
  limbs[0] = static_cast<uint64_t>(p2);
  unsigned __int128 c = (p2 >> 64) + static_cast<uint64_t>(p1);
  limbs[1] = static_cast<uint64_t>(c);
  c = (c >> 64) + (p1 >> 64) + static_cast<uint64_t>(p0);
  limbs[2] = static_cast<uint64_t>(c);
  limbs[3] = static_cast<uint64_t>((c >> 64) + (p0 >> 64));
  int s = k0 + 191 - e;  // m * window / 2^s is x 2/pi modulo 4
  uint64_t n = bitsAt(limbs, s) & 3;
  unsigned __int128 f = (static_cast<unsigned __int128>(bitsAt(limbs, s - 64)) << 64) | bitsAt(limbs, s - 128);
  if (f >> 127) n++;  // a fraction of a half or more belongs to the next quadrant
  __int128 fs = static_cast<__int128>(f);
  int64_t top = static_cast<int64_t>(fs >> 66);
  double dh = static_cast<double>(top);
  __int128 rest = fs - static_cast<__int128>(static_cast<int64_t>(dh)) * (static_cast<__int128>(1) << 66);
  double dl = static_cast<double>(static_cast<int64_t>(rest >> 12));
  double fh = dh * 0x1p-62, fl = dl * 0x1p-116;  // the fraction, in turns of pi/2
  double sum = fh + fl;
  fl = fl - (sum - fh);
  fh = sum;
  constexpr double kPio2Hi = 1.57079632679489655800e+00, kPio2Lo = 6.12323399573676603587e-17;
  double ph, pl;
  exactProduct(fh, kPio2Hi, &ph, &pl);
  pl += fh * kPio2Lo + fl * kPio2Hi;
  double y0 = ph + pl;
  double y1 = pl - (y0 - ph);
  if (negative) {
    y0 = -y0;
    y1 = -y1;
    n = 0 - n;
  }
  *hi = y0;
  *lo = y1;
  return n & 3;
}

// The reduced arguments of a row, x - n pi/2 as hi + lo and the quadrant n
// mod 4: for |x| below kMediumLimit in lanes, by pi/2 in three parts of 33
// bits (each product with n exact, each difference's error carried on);
// the long reduction for the lanes beyond. Infinities and NaN give NaN.
GLOAM_INLINE void reduceLanes(const double* x, double* hi, double* lo, uint64_t* n) {
  int far = 0;
  GLOAM_LANE_LOOP {
    double ax = absOf(x[i]);
    bool medium = ax < kMediumLimit;
    far |= !medium;
    double xm = medium ? x[i] : 0.0;
    double t0 = xm * kInvPio2 + kToInt;
    double fn = t0 - kToInt;
    double r = xm - fn * kPio2_1;
    double t = r;
    double w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    t = r;
    double w3 = fn * kPio2_3;
    r = t - w3;
    w3 = fn * kPio2_3t - ((t - r) - w3);
    double y0 = r - w3;
    hi[i] = medium ? y0 : x[i] - x[i];
    lo[i] = medium ? (r - y0) - w3 : 0.0;
    n[i] = bitsOf(t0) & 3;
  }
  if (!far) return;
  for (int i = 0; i < kLanes; i++) {
    double ax = absOf(x[i]);
    if (ax >= kMediumLimit && ax <= 1.7976931348623157e308) n[i] = reduceLarge(x[i], &hi[i], &lo[i]);
  }
}

void sinCosLanes(const double* x, double* sinOut, double* cosOut) {
  double hi[kLanes], lo[kLanes];
  uint64_t n[kLanes];
  reduceLanes(x, hi, lo, n);
  GLOAM_LANE_LOOP {
    double s = kernelSin(hi[i], lo[i]);
    double c = kernelCos(hi[i], lo[i]);
    double vs = n[i] & 1 ? c : s;
    double vc = n[i] & 1 ? -s : c;
    sinOut[i] = n[i] & 2 ? -vs : vs;
    cosOut[i] = n[i] & 2 ? -vc : vc;
  }
}

void sinLanes(const double* x, double* out) {
  double c[kLanes];
  sinCosLanes(x, out, c);
}

void cosLanes(const double* x, double* out) {
  double s[kLanes];
  sinCosLanes(x, s, out);
}

// tan as the quotient of the kernels: within about 2 ulp.
void tanLanes(const double* x, double* out) {
  double hi[kLanes], lo[kLanes];
  uint64_t n[kLanes];
  reduceLanes(x, hi, lo, n);
  GLOAM_LANE_LOOP {
    double s = kernelSin(hi[i], lo[i]);
    double c = kernelCos(hi[i], lo[i]);
    double t = n[i] & 1 ? -c / s : s / c;
    out[i] = ((absOf(hi[i]) < 0x1p-27) & !(n[i] & 1)) ? hi[i] : t;
  }
}

// ---- arc tangents --------------------------------------------------------

constexpr double kAtanHi[4] = {4.63647609000806093515e-01, 7.85398163397448278999e-01,
                               9.82793723247329054082e-01, 1.57079632679489655800e+00};
constexpr double kAtanLo[4] = {2.26987774529616870924e-17, 3.06161699786838301793e-17,
                               1.39033110312309984516e-17, 6.12323399573676603587e-17};
constexpr double kAT[11] = {3.33333333333329318027e-01,  -1.99999999998764832476e-01, 1.42857142725034663711e-01,
                            -1.11111104054623557880e-01, 9.09088713343650656196e-02,  -7.69187620504482999495e-02,
                            6.66107313738753120669e-02,  -5.83357013379057348645e-02, 4.97687799461593236017e-02,
                            -3.65315727442169155270e-02, 1.62858201153657823623e-02};

GLOAM_INLINE double atanOne(double x) {
  double ax = absOf(x);
  bool b0 = ax < 0.4375, b1 = ax < 0.6875, b2 = ax < 1.1875, b3 = ax < 2.4375;
  // The argument reduced about 0.5, 1, 1.5 or infinity: one quotient.
  double num = b1 ? 2.0 * ax - 1.0 : b2 ? ax - 1.0 : b3 ? ax - 1.5 : -1.0;
  double den = b1 ? 2.0 + ax : b2 ? ax + 1.0 : b3 ? 1.0 + 1.5 * ax : ax;
  double xr = b0 ? ax : num / den;
  double hi = b1 ? kAtanHi[0] : b2 ? kAtanHi[1] : b3 ? kAtanHi[2] : kAtanHi[3];
  double lo = b1 ? kAtanLo[0] : b2 ? kAtanLo[1] : b3 ? kAtanLo[2] : kAtanLo[3];
  double z = xr * xr;
  double w = z * z;
  double s1 = z * (kAT[0] + w * (kAT[2] + w * (kAT[4] + w * (kAT[6] + w * (kAT[8] + w * kAT[10])))));
  double s2 = w * (kAT[1] + w * (kAT[3] + w * (kAT[5] + w * (kAT[7] + w * kAT[9]))));
  double small = ax - ax * (s1 + s2);
  double reduced = hi - ((xr * (s1 + s2) - lo) - xr);
  double a = b0 ? small : reduced;
  a = ax < 0x1p-27 ? ax : a;
  a = ((ax >= 0x1p66) & (ax == ax)) ? kAtanHi[3] + kAtanLo[3] : a;
  return withSign(a, x);
}

void atanLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = atanOne(x[i]);
}

constexpr double kPi = 3.1415926535897931160e+00, kPiLo = 1.2246467991473531772e-16;
constexpr double kPio2 = 1.5707963267948965580e+00, kPio4 = 7.8539816339744827900e-01;

// atan2 in two passes over the lanes: the arc tangent of |y / x|, then the
// quadrant, and the zeros, infinities and NaN as the C library gives them.
void atan2Lanes(const double* y, const double* x, double* out) {
  double z[kLanes];
  GLOAM_LANE_LOOP z[i] = atanOne(absOf(y[i]) / absOf(x[i]));
  GLOAM_LANE_LOOP {
    uint64_t uy = bitsOf(y[i]), ux = bitsOf(x[i]);
    double ay = absOf(y[i]), ax = absOf(x[i]);
    int64_t k = static_cast<int64_t>((uy >> 52) & 0x7FF) - static_cast<int64_t>((ux >> 52) & 0x7FF);
    bool xNeg = ux >> 63;
    double zi = k > 60 ? kPio2 + 0.5 * kPiLo : z[i];
    zi = ((k < -60) & xNeg) ? 0.0 : zi;
    double r = xNeg ? kPi - (zi - kPiLo) : zi;
    r = (xNeg & (k > 60)) ? zi : r;  // |y| far above |x|: pi/2 whatever the sign of x
    double sideways = xNeg ? kPi : 0.0;
    r = y[i] == 0.0 ? sideways : r;
    r = ((x[i] == 0.0) & (y[i] != 0.0)) ? kPio2 : r;
    bool xInf = ax == __builtin_inf(), yInf = ay == __builtin_inf();
    double corner = xNeg ? 3.0 * kPio4 : kPio4;
    r = xInf ? (yInf ? corner : sideways) : r;
    r = (yInf & !xInf) ? kPio2 : r;
    r = uy >> 63 ? -r : r;
    out[i] = ((x[i] != x[i]) | (y[i] != y[i])) ? x[i] + y[i] : r;
  }
}

// ---- arc sine and cosine -------------------------------------------------

constexpr double kPS0 = 1.66666666666666657415e-01, kPS1 = -3.25565818622400915405e-01,
                 kPS2 = 2.01212532134862925881e-01, kPS3 = -4.00555345006794114027e-02,
                 kPS4 = 7.91534994289814532176e-04, kPS5 = 3.47933107596021167570e-05,
                 kQS1 = -2.40339491173441421878e+00, kQS2 = 2.02094576023350569471e+00,
                 kQS3 = -6.88283971605453293030e-01, kQS4 = 7.70381505559019352791e-02;
constexpr double kPio2Hi = 1.57079632679489655800e+00, kPio2Lo = 6.12323399573676603587e-17,
                 kPio4Hi = 7.85398163397448278999e-01;

GLOAM_INLINE double arcRatio(double t) {
  double p = t * (kPS0 + t * (kPS1 + t * (kPS2 + t * (kPS3 + t * (kPS4 + t * kPS5)))));
  double q = 1.0 + t * (kQS1 + t * (kQS2 + t * (kQS3 + t * kQS4)));
  return p / q;
}

GLOAM_INLINE double asinOne(double x) {
  double ax = absOf(x);
  double t = x * x;
  double nearZero = x + x * arcRatio(t);
  double w = 1.0 - ax;
  double tt = w * 0.5;
  double r = arcRatio(tt);
  double s = std::sqrt(tt);
  double steep = kPio2Hi - (2.0 * (s + s * r) - kPio2Lo);
  double f = highHalf(s);
  double c = (tt - f * f) / (s + f);
  double middle = kPio4Hi - ((2.0 * s * r - (kPio2Lo - 2.0 * c)) - (kPio4Hi - 2.0 * f));
  double a = ax >= 0.975 ? steep : middle;
  a = withSign(a, x);
  a = ax < 0.5 ? nearZero : a;
  a = ax < 0x1p-27 ? x : a;
  a = ax == 1.0 ? x * kPio2Hi + x * kPio2Lo : a;
  return ((ax > 1.0) | (x != x)) ? (x - x) / (x - x) : a;
}

void asinLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = asinOne(x[i]);
}

GLOAM_INLINE double acosOne(double x) {
  double ax = absOf(x);
  double z0 = x * x;
  double nearZero = kPio2Hi - (x - (kPio2Lo - x * arcRatio(z0)));
  double zn = (1.0 + x) * 0.5;
  double sn = std::sqrt(zn);
  double negative = kPi - 2.0 * (sn + (arcRatio(zn) * sn - kPio2Lo));
  double zp = (1.0 - x) * 0.5;
  double sp = std::sqrt(zp);
  double df = highHalf(sp);
  double c = (zp - df * df) / (sp + df);
  double positive = 2.0 * (df + (arcRatio(zp) * sp + c));
  double a = x < 0.0 ? negative : positive;
  a = ax < 0.5 ? nearZero : a;
  a = ax <= 0x1p-57 ? kPio2Hi + kPio2Lo : a;
  a = x == 1.0 ? 0.0 : a;
  a = x == -1.0 ? kPi + 2.0 * kPio2Lo : a;
  return ((ax > 1.0) | (x != x)) ? (x - x) / (x - x) : a;
}

void acosLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = acosOne(x[i]);
}

// ---- exponential and logarithm -------------------------------------------

constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kP1 = 1.66666666666666019037e-01, kP2 = -2.77777777770155933842e-03,
                 kP3 = 6.61375632143793436117e-05, kP4 = -1.65339022054652515390e-06,
                 kP5 = 4.13813679705723846039e-08;

GLOAM_INLINE double expOne(double x) {
  double xc = x > 710.0 ? 710.0 : x < -746.0 ? -746.0 : x;
  xc = x == x ? xc : 0.0;
  double t0 = xc * kInvLn2 + kToInt;
  double k = t0 - kToInt;
  int64_t ki = static_cast<int64_t>(bitsOf(t0) - bitsOf(kToInt));  // k as an integer
  double hi = xc - k * kLn2Hi;
  double lo = k * kLn2Lo;
  double r = hi - lo;
  double t = r * r;
  double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // 2^k in two factors, so that results near the ends of the range neither
  // overflow nor lose bits on the way.
  int64_t k1 = ki / 2, k2 = ki - k1;
  double s1 = fromBits(static_cast<uint64_t>(k1 + 1023) << 52);
  double s2 = fromBits(static_cast<uint64_t>(k2 + 1023) << 52);
  double e = y * s1 * s2;
  e = x > 709.782712893383973096 ? __builtin_inf() : e;
  e = x < -745.13321910194110842 ? 0.0 : e;
  return x == x ? e : x + x;
}

void expLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = expOne(x[i]);
}

constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                 kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                 kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                 kLg7 = 1.479819860511658591e-01;

GLOAM_INLINE double logOne(double x) {
  bool subnormal = x < 0x1p-1022;
  double xs = subnormal ? x * 0x1p54 : x;
  uint64_t u = bitsOf(xs);
  int64_t e = static_cast<int64_t>((u >> 52) & 0x7FF) - (subnormal ? 1023 + 54 : 1023);
  double m = fromBits((u & 0xFFFFFFFFFFFFFull) | 0x3FF0000000000000ull);  // in [1, 2)
  bool high = m > 1.4142135623730951;
  m = high ? m * 0.5 : m;
  e = high ? e + 1 : e;
  double f = m - 1.0;
  double dk = static_cast<double>(static_cast<int32_t>(e));
  double s = f / (2.0 + f);
  double z = s * s;
  double w = z * z;
  double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  double r = t2 + t1;
  double hfsq = 0.5 * f * f;
  double l = dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  l = x == 0.0 ? -__builtin_inf() : l;
  l = x == __builtin_inf() ? x : l;
  return ((x < 0.0) | (x != x)) ? (x - x) / (x - x) : l;
}

void logLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = logOne(x[i]);
}

// log(x) as hi + lo to about 2^-60 of it, for a finite x above 0: x =
// 2^k m with m within [sqrt(2)/2, sqrt(2)], log m = 2 atanh(s) for s =
// (m - 1) / (m + 1), with s itself carried in two parts.
GLOAM_INLINE void logExtended(double x, double* hi, double* lo) {
  bool subnormal = x < 0x1p-1022;
  double xs = subnormal ? x * 0x1p54 : x;
  uint64_t u = bitsOf(xs);
  int64_t e = static_cast<int64_t>((u >> 52) & 0x7FF) - (subnormal ? 1023 + 54 : 1023);
  double m = fromBits((u & 0xFFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  bool high = m > 1.4142135623730951;
  m = high ? m * 0.5 : m;
  e = high ? e + 1 : e;
  double f = m - 1.0;
  double uh = 2.0 + f;
  double ul = f - (uh - 2.0);  // 2 + f = uh + ul exactly
  double sh = f / uh;
  double ph, pl;
  exactProduct(sh, uh, &ph, &pl);
  double sl = (((f - ph) - pl) - sh * ul) / uh;
  double z = sh * sh;
  double t = z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11 + z * (1.0 / 13 +
             z * (1.0 / 15 + z * (1.0 / 17 + z * (1.0 / 19 + z * (1.0 / 21 + z * (1.0 / 23 + z * (1.0 / 25))))))))))));
  double dk = static_cast<double>(static_cast<int32_t>(e));
  double a = dk * kLn2Hi, b = 2.0 * sh;
  double sum = a + b;
  double bb = sum - a;
  double err = (a - (sum - bb)) + (b - bb);
  double rest = err + (dk * kLn2Lo + (2.0 * sl + 2.0 * sh * t));
  *hi = sum + rest;
  *lo = rest - (*hi - sum);
}

GLOAM_INLINE double powOne(double x, double y) {
  double ax = absOf(x);
  bool xFinite = ax <= 1.7976931348623157e308, yFinite = absOf(y) <= 1.7976931348623157e308;
  double lh, ll;
  logExtended(((ax > 0.0) & xFinite) ? ax : 1.0, &lh, &ll);
  // y log |x| as ph + pl, then its exponential as expOne takes it, the low
  // part joining the reduction's.
  double ph, pe;
  exactProduct(y, lh, &ph, &pe);
  double pl = pe + y * ll;
  bool clamped = !(ph < 710.0 && ph > -746.0);
  double xc = ph < 710.0 ? ph : 710.0;
  xc = xc > -746.0 ? xc : -746.0;
  pl = clamped ? 0.0 : pl;
  double t0 = xc * kInvLn2 + kToInt;
  double k = t0 - kToInt;
  int64_t ki = static_cast<int64_t>(bitsOf(t0) - bitsOf(kToInt));
  double hi = xc - k * kLn2Hi;
  double lo = k * kLn2Lo - pl;
  double r = hi - lo;
  double tt = r * r;
  double c = r - tt * (kP1 + tt * (kP2 + tt * (kP3 + tt * (kP4 + tt * kP5))));
  double v = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  int64_t k1 = ki / 2, k2 = ki - k1;
  double p = v * fromBits(static_cast<uint64_t>(k1 + 1023) << 52) * fromBits(static_cast<uint64_t>(k2 + 1023) << 52);
  // Signs, zeros, infinities and NaN as the C library gives them.
  double fy = std::floor(y);
  bool yInteger = (fy == y) & yFinite;
  bool yOdd = yInteger & (absOf(y) < 0x1p53) & (std::floor(y * 0.5) * 2.0 != y);
  bool xNeg = bitsOf(x) >> 63;
  double inf = __builtin_inf();
  p = ((x < 0.0) & xFinite & !yInteger & yFinite) ? (x - x) / (x - x) : p;
  double edge = ((ax == 0.0) ^ (y > 0.0)) ? inf : 0.0;  // |x| of 0 or infinity
  p = ((ax == 0.0) | !xFinite) ? edge : p;
  p = (xNeg & yOdd) ? -p : p;
  double beyond = ((ax < 1.0) ^ (y > 0.0)) ? inf : 0.0;  // y infinite
  beyond = ax == 1.0 ? 1.0 : beyond;
  p = !yFinite ? beyond : p;
  p = ((x != x) | (y != y)) ? x + y : p;
  return ((y == 0.0) | (x == 1.0)) ? 1.0 : p;
}

void powLanes(const double* x, const double* y, double* out) {
  GLOAM_LANE_LOOP out[i] = powOne(x[i], y[i]);
}

void sqrtLanes(const double* x, double* out) {
  GLOAM_LANE_LOOP out[i] = std::sqrt(x[i]);
}

// ---- the move layer's own steps around a block ------------------------------

void rampLanes(double first, double centre, double scale, double* out) {
  GLOAM_LANE_LOOP out[i] = (first + i - centre) / scale;
}

void radiusLanes(const double* x, const double* y, double* out) {
  GLOAM_LANE_LOOP out[i] = std::sqrt(x[i] * x[i] + y[i] * y[i]);
}

void cartLanes(const double* r, const double* angle, double* x, double* y) {
  double s[kLanes], c[kLanes];
  sinCosLanes(angle, s, c);
  GLOAM_LANE_LOOP {
    x[i] = r[i] * c[i];
    y[i] = r[i] * s[i];
  }
}

void fixedLanes(const double* v, double scale, double centre, double last, int32_t* out) {
  GLOAM_LANE_LOOP {
    double c = v[i] * scale + centre;
    c = c > last ? last : c;
    c = c > 0.0 ? c : 0.0;  // NaN too
    out[i] = static_cast<int32_t>(static_cast<int64_t>(c * 65536.0));
  }
}

// ---- the runner -----------------------------------------------------------

void runOps(const LanesOp* ops, int32_t count, LanesRow* lanes) {
  for (int32_t k = 0; k < count; k++) {
    const LanesOp& op = ops[k];
    double* __restrict o = lanes[op.out];
    const double* __restrict a = lanes[op.a];
    const double* __restrict b = op.b >= 0 && op.code != LanesSound ? lanes[op.b] : lanes[op.a];
    const double* __restrict c = op.c >= 0 ? lanes[op.c] : lanes[op.a];
    switch (op.code) {
      case LanesAdd: GLOAM_LANE_LOOP o[i] = a[i] + b[i]; break;
      case LanesSubtract: GLOAM_LANE_LOOP o[i] = a[i] - b[i]; break;
      case LanesMultiply: GLOAM_LANE_LOOP o[i] = a[i] * b[i]; break;
      case LanesDivide:
        GLOAM_LANE_LOOP {
          double q = a[i] / b[i];
          o[i] = b[i] == 0.0 ? 0.0 : q;
        }
        break;
      case LanesLess: GLOAM_LANE_LOOP o[i] = a[i] < b[i] ? 1.0 : 0.0; break;
      case LanesLessEqual: GLOAM_LANE_LOOP o[i] = a[i] <= b[i] ? 1.0 : 0.0; break;
      case LanesGreater: GLOAM_LANE_LOOP o[i] = a[i] > b[i] ? 1.0 : 0.0; break;
      case LanesGreaterEqual: GLOAM_LANE_LOOP o[i] = a[i] >= b[i] ? 1.0 : 0.0; break;
      case LanesEqual: GLOAM_LANE_LOOP o[i] = a[i] == b[i] ? 1.0 : 0.0; break;
      case LanesNotEqual: GLOAM_LANE_LOOP o[i] = a[i] != b[i] ? 1.0 : 0.0; break;
      case LanesNot: GLOAM_LANE_LOOP o[i] = a[i] == 0.0 ? 1.0 : 0.0; break;
      case LanesTruth: GLOAM_LANE_LOOP o[i] = a[i] != 0.0 ? 1.0 : 0.0; break;
      case LanesNegate: GLOAM_LANE_LOOP o[i] = -a[i]; break;
      case LanesPos: GLOAM_LANE_LOOP o[i] = a[i] < 0.0 ? 0.0 : a[i]; break;
      case LanesAbs: GLOAM_LANE_LOOP o[i] = absOf(a[i]); break;
      case LanesFloor: GLOAM_LANE_LOOP o[i] = std::floor(a[i]); break;
      case LanesSign: GLOAM_LANE_LOOP o[i] = a[i] < 0.0 ? -1.0 : 1.0; break;
      case LanesFraction: GLOAM_LANE_LOOP o[i] = a[i] - std::floor(a[i]); break;
      case LanesSin: sinLanes(a, o); break;
      case LanesCos: cosLanes(a, o); break;
      case LanesTan: tanLanes(a, o); break;
      case LanesSqrt: sqrtLanes(a, o); break;
      case LanesAtan: atanLanes(a, o); break;
      case LanesAsin: asinLanes(a, o); break;
      case LanesAcos: acosLanes(a, o); break;
      case LanesLog: logLanes(a, o); break;
      case LanesExp: expLanes(a, o); break;
      case LanesAtan2: atan2Lanes(a, b, o); break;
      case LanesPow: powLanes(a, b, o); break;
      case LanesModulo: for (int i = 0; i < kLanes; i++) o[i] = moduloValue(a[i], b[i]); break;
      case LanesNonZeroInteger:
        for (int i = 0; i < kLanes; i++) o[i] = toInteger(a[i]) != 0 ? 1.0 : 0.0;
        break;
      case LanesBitAnd: for (int i = 0; i < kLanes; i++) o[i] = toInteger(a[i]) & toInteger(b[i]); break;
      case LanesBitOr: for (int i = 0; i < kLanes; i++) o[i] = toInteger(a[i]) | toInteger(b[i]); break;
      case LanesShiftLeft:
        for (int i = 0; i < kLanes; i++) {
          uint32_t v = static_cast<uint32_t>(toInteger(a[i]));
          uint32_t s = static_cast<uint32_t>(toInteger(b[i])) & 31u;
          o[i] = static_cast<int32_t>(v << s);
        }
        break;
      case LanesShiftRight:
        for (int i = 0; i < kLanes; i++) {
          int32_t v = toInteger(a[i]);
          uint32_t s = static_cast<uint32_t>(toInteger(b[i])) & 31u;
          o[i] = v < 0 ? ~(~v >> s) : v >> s;
        }
        break;
      case LanesWrap: for (int i = 0; i < kLanes; i++) o[i] = wrapValue(a[i], b[i], c[i]); break;
      case LanesSound:
        for (int i = 0; i < kLanes; i++) o[i] = soundValue(static_cast<SoundReader>(op.b), a[i]);
        break;
      case LanesClamp: GLOAM_LANE_LOOP o[i] = a[i] < b[i] ? b[i] : a[i] > c[i] ? c[i] : a[i]; break;
      case LanesSelect: GLOAM_LANE_LOOP o[i] = c[i] != 0.0 ? a[i] : b[i]; break;
      case LanesMaskAnd:
        if (op.b < 0)
          GLOAM_LANE_LOOP o[i] = a[i] != 0.0 ? 1.0 : 0.0;
        else
          GLOAM_LANE_LOOP o[i] = ((b[i] != 0.0) & (a[i] != 0.0)) ? 1.0 : 0.0;
        break;
      case LanesMaskAndNot:
        if (op.b < 0)
          GLOAM_LANE_LOOP o[i] = a[i] == 0.0 ? 1.0 : 0.0;
        else
          GLOAM_LANE_LOOP o[i] = ((b[i] != 0.0) & (a[i] == 0.0)) ? 1.0 : 0.0;
        break;
      case LanesStore: {
        // out and a may be one row: (set $x $x).
        double* to = lanes[op.out];
        const double* from = lanes[op.a];
        if (op.b < 0) {
          for (int i = 0; i < kLanes; i++) to[i] = from[i];
        } else {
          const double* mask = lanes[op.b];
          for (int i = 0; i < kLanes; i++) to[i] = mask[i] != 0.0 ? from[i] : to[i];
        }
        break;
      }
    }
  }
}

#undef GLOAM_LANE_LOOP
#undef GLOAM_INLINE

}  // namespace

extern const LanesKernels GLOAM_LANES_KERNELS = {
    runOps,   sinLanes, cosLanes,  sinCosLanes, tanLanes,    atanLanes, atan2Lanes, asinLanes,   acosLanes,
    expLanes, logLanes, powLanes, sqrtLanes, rampLanes,   radiusLanes, cartLanes, fixedLanes};

}  // namespace gloam
