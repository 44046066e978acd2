// The lane maths and lane programs: every instruction-set build gives the
// same bits on a large table of inputs, the maths stay within about an ulp
// of the C library's, and a lane program gives what the handlers give,
// stores under branches included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "script/builtins.h"
#include "script/compiler.h"
#include "script/eval.h"
#include "script/lanes.h"
#include "script/program.h"

using namespace gloam;

namespace {

uint64_t bitsOf(double x) {
  uint64_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

// Distance in representable doubles; 0 for two NaNs.
uint64_t ulpsApart(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
  // Doubles ordered as integers: negative ones mirrored below zero.
  auto ordered = [](double x) -> __int128 {
    uint64_t u = bitsOf(x);
    return u >> 63 ? -static_cast<__int128>(u & 0x7FFFFFFFFFFFFFFFull) : static_cast<__int128>(u);
  };
  __int128 d = ordered(a) - ordered(b);
  if (d < 0) d = -d;
  return d > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(d);
}

// The inputs every function is tried on: zeros, infinities, NaN, the
// smallest and largest numbers, the ends of every reduction and every
// interval the methods switch at, and random values of every magnitude.
std::vector<double> inputTable() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0, -0.0, inf, -inf, std::nan(""), -std::nan(""), 1.0, -1.0,
                           std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           0x1p-27, 0x1p-28, 0x1p-57, 0x1p66, 0x1p67, 0.4375, 0.6875, 1.1875, 2.4375, 0.5, 0.975,
                           709.782712893383973096, 709.79, -745.13321910194110842, -745.2, -708.4, 1e-300,
                           1.4142135623730951, 0.7071067811865476, 1647099.3291652855, 1647099.3291652857,
                           1e22, 1e300, 6.2831853071795862, 1.5707963267948966, 3.1415926535897931,
                           0.78539816339744828, 2.356194490192345, 1e6, 1e15, 0.999999, 1.000001, 2.0, 0.1};
  // Multiples of pi/4 up to past the long reduction, and their neighbours.
  for (int k = 1; k < 4096; k += 7) {
    double m = k * 0.78539816339744830962;
    v.push_back(m);
    v.push_back(std::nextafter(m, 0.0));
    v.push_back(-std::nextafter(m, 1e300));
  }
  for (double m = 1647099.3291652855 * 0.5; m < 1e308; m *= 3.7) {
    v.push_back(m);
    v.push_back(-m);
  }
  // 355 and 103993, whose multiples of pi/2 come closest to integers.
  for (double near : {355.0, 103993.0, 6381956970095103.0 * 0x1p797, 5.319372648326541e255})
    v.push_back(near), v.push_back(-near);
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  for (int i = 0; i < 20000; i++) v.push_back(unit(random) * 4.0);
  for (int i = 0; i < 20000; i++) v.push_back(std::ldexp(unit(random), exponent(random)));
  for (int i = 0; i < 2000; i++) v.push_back(static_cast<double>(random()) * 0x1p-64 * 1400.0 - 745.0);
  while (v.size() % kLanes) v.push_back(0.5);
  return v;
}

using Unary = void (*)(const double*, double*);

constexpr double kHardest = 6381956970095103.0 * 0x1p797;

struct NamedUnary {
  const char* name;
  Unary lanes;
  double (*libm)(double);
  uint64_t ulps;  // the most it may be from the C library's result, in ulps
};

void sinOnly(const double* x, double* out) {
  double c[kLanes];
  lanesSinCos(x, out, c);
}

void cosOnly(const double* x, double* out) {
  double s[kLanes];
  lanesSinCos(x, s, out);
}

const NamedUnary kUnary[] = {
    {"sin", lanesSin, std::sin, 1},        {"cos", lanesCos, std::cos, 1},  {"sincos.sin", sinOnly, std::sin, 1},
    {"sincos.cos", cosOnly, std::cos, 1},  {"tan", lanesTan, std::tan, 3},  {"atan", lanesAtan, std::atan, 1},
    {"asin", lanesAsin, std::asin, 1},     {"acos", lanesAcos, std::acos, 1}, {"exp", lanesExp, std::exp, 1},
    {"log", lanesLog, std::log, 1},        {"sqrt", lanesSqrt, std::sqrt, 0},
};

std::vector<double> runUnary(Unary f, const std::vector<double>& in) {
  std::vector<double> out(in.size());
  for (size_t i = 0; i < in.size(); i += kLanes) f(&in[i], &out[i]);
  return out;
}

using Binary = void (*)(const double*, const double*, double*);

std::vector<double> runBinary(Binary f, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); i += kLanes) f(&a[i], &b[i], &out[i]);
  return out;
}

std::vector<double> runAtan2(const std::vector<double>& y, const std::vector<double>& x) {
  return runBinary(lanesAtan2, y, x);
}

// Bases and exponents for the power: every pair of the special values
// (zeros, infinities, NaN, 1 and -1, odd and even integers, halves), and
// random pairs whose results span the whole range: within 2 ulp, where
// y log x is large.
void powInputs(std::vector<double>* x, std::vector<double>* y) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, inf, -inf, std::nan(""), 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0,
                             2.5, 1e300, -1e300, 0x1p-1074, 0x1p53, -0x1p53, 0x1p53 + 2, 1e-300};
  for (double a : specials)
    for (double b : specials) x->push_back(a), y->push_back(b);
  std::mt19937_64 random(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 40000; i++) {
    double base = std::exp((unit(random) - 0.5) * 40.0);
    double exponent = (unit(random) - 0.5) * 60.0;
    if (i % 4 == 0) base = -base, exponent = std::floor(exponent);  // negative bases take integers
    if (i % 7 == 0) exponent = std::ldexp(unit(random) - 0.5, 1 + i % 11);
    if (i % 5 == 0) base = 1.0 + (unit(random) - 0.5) * 1e-6, exponent *= 1e6;
    x->push_back(base);
    y->push_back(exponent);
  }
  while (x->size() % kLanes) x->push_back(2.0), y->push_back(0.5);
}

// Every pair of the special values, and random pairs.
void atan2Inputs(std::vector<double>* y, std::vector<double>* x) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, inf, -inf, std::nan(""), 1.0, -1.0, 0x1p-1074, 1e300, -1e300, 0x1p-60, 3.5};
  for (double a : specials)
    for (double b : specials) y->push_back(a), x->push_back(b);
  std::vector<double> t = inputTable();
  std::mt19937_64 random(7);
  for (size_t i = 0; i < t.size(); i++) {
    y->push_back(t[i]);
    x->push_back(t[random() % t.size()]);
  }
  while (y->size() % kLanes) y->push_back(1.0), x->push_back(2.0);
}

class Lanes : public ::testing::Test {
 protected:
  void TearDown() override {
    setLanesVariant(-1);
    setLanesEnabled(true);
  }
};

}  // namespace

TEST_F(Lanes, EveryInstructionSetGivesTheSameBits) {
  std::vector<double> in = inputTable();
  std::vector<double> y, x, px, py;
  atan2Inputs(&y, &x);
  powInputs(&px, &py);
  setLanesVariant(LanesBaseline);
  ASSERT_EQ(lanesVariant(), LanesBaseline);
  std::vector<std::vector<double>> expected;
  for (const NamedUnary& f : kUnary) expected.push_back(runUnary(f.lanes, in));
  std::vector<double> expectedAtan2 = runAtan2(y, x);
  int compared = 0;
  for (int v = LanesAvx2; v < kLanesVariants; v++) {
    if (!lanesVariantRuns(static_cast<LanesVariant>(v))) continue;
    setLanesVariant(v);
    ASSERT_EQ(lanesVariant(), v);
    compared++;
    for (size_t k = 0; k < sizeof kUnary / sizeof kUnary[0]; k++) {
      std::vector<double> got = runUnary(kUnary[k].lanes, in);
      size_t differ = 0;
      for (size_t i = 0; i < in.size(); i++)
        if (bitsOf(got[i]) != bitsOf(expected[k][i]) && differ++ < 3)
          ADD_FAILURE() << kUnary[k].name << "(" << in[i] << ") variant " << v << ": " << got[i] << " against "
                        << expected[k][i];
      EXPECT_EQ(differ, 0u) << kUnary[k].name << " variant " << v;
    }
    std::vector<double> got = runAtan2(y, x);
    for (size_t i = 0; i < y.size(); i++)
      ASSERT_EQ(bitsOf(got[i]), bitsOf(expectedAtan2[i])) << "atan2(" << y[i] << ", " << x[i] << ") variant " << v;
    setLanesVariant(LanesBaseline);
    std::vector<double> want = runBinary(lanesPow, px, py);
    setLanesVariant(v);
    got = runBinary(lanesPow, px, py);
    for (size_t i = 0; i < px.size(); i++)
      ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "pow(" << px[i] << ", " << py[i] << ") variant " << v;
  }
  printf("%zu inputs a function, baseline against %d wider instruction set%s\n", in.size(), compared,
         compared == 1 ? "" : "s");
}

TEST_F(Lanes, TheMathsStayWithinAnUlpOfTheLibrary) {
  std::vector<double> in = inputTable();
  for (const NamedUnary& f : kUnary) {
    std::vector<double> got = runUnary(f.lanes, in);
    uint64_t worst = 0;
    for (size_t i = 0; i < in.size(); i++) {
      if (std::fabs(in[i]) == kHardest) continue;  // checked below: the library is 80 ulp off there
      double want = f.libm(in[i]);
      uint64_t d = ulpsApart(got[i], want);
      if (d > worst) worst = d;
      // Signs of zeros, infinities and NaN exactly as the library gives them.
      if (want == 0.0 || std::isinf(want) || std::isnan(want)) {
        EXPECT_EQ(std::isnan(got[i]) ? 0 : bitsOf(got[i]), std::isnan(want) ? 0 : bitsOf(want))
            << f.name << "(" << in[i] << ")";
      }
      if (d > f.ulps) ADD_FAILURE() << f.name << "(" << in[i] << ") = " << got[i] << ", library " << want;
    }
    printf("%-11s at most %llu ulp from the library\n", f.name, static_cast<unsigned long long>(worst));
  }
  // The double whose multiple of pi/2 comes closest to an integer: its
  // cosine is -4.68716592425462765484e-19.
  double hard[kLanes];
  for (double& h : hard) h = kHardest;
  double c[kLanes], s[kLanes];
  lanesSinCos(hard, s, c);
  EXPECT_EQ(c[0], -4.687165924254628e-19);
  EXPECT_EQ(s[0], 1.0);
  std::vector<double> y, x;
  atan2Inputs(&y, &x);
  std::vector<double> got = runAtan2(y, x);
  for (size_t i = 0; i < y.size(); i++) {
    double want = std::atan2(y[i], x[i]);
    EXPECT_LE(ulpsApart(got[i], want), 1u) << "atan2(" << y[i] << ", " << x[i] << ")";
    if (want == 0.0) {
      EXPECT_EQ(bitsOf(got[i]), bitsOf(want)) << "atan2(" << y[i] << ", " << x[i] << ")";
    }
  }
  std::vector<double> px, py;
  powInputs(&px, &py);
  got = runBinary(lanesPow, px, py);
  uint64_t worst = 0;
  for (size_t i = 0; i < px.size(); i++) {
    double want = std::pow(px[i], py[i]);
    uint64_t d = ulpsApart(got[i], want);
    worst = std::max(worst, d);
    EXPECT_LE(d, 2u) << "pow(" << px[i] << ", " << py[i] << ") = " << got[i] << ", library " << want;
    if (want == 0.0 || std::isinf(want) || std::isnan(want)) {
      EXPECT_EQ(std::isnan(got[i]) ? 0 : bitsOf(got[i]), std::isnan(want) ? 0 : bitsOf(want))
          << "pow(" << px[i] << ", " << py[i] << ")";
    }
  }
  printf("%-11s at most %llu ulp from the library\n", "pow", static_cast<unsigned long long>(worst));
}

namespace {

// The block "run" of a script with inputs $u and $v, evaluated through the
// handlers for each pair and as a lane program for all of them at once:
// every scalar the block touches must come out the same, to the bit (or
// within ulps, where the block calls the maths).
void expectLanesAsHandlers(const std::string& body, uint64_t ulps = 0) {
  std::string text = "(declare init (set $k 3) (set $w 0.25)) (declare run " + body + ")";
  Script* s = compileText(text.data(), text.size(), "lanes.sms");
  ASSERT_NE(s, nullptr) << body;
  runBlock(s, "init");
  CallNode* block = findBlock(s, "run");
  double* u = findVariable(s, "u");
  double* v = findVariable(s, "v");
  double* presets[] = {u, v};
  ASSERT_EQ(perPixelPure(s, block, presets, 2), 1) << body;
  LanesProgram* p = buildLanesProgram(s, block);
  ASSERT_NE(p, nullptr) << body;
  const double us[kLanes] = {0, 1, -1, 2.5, -3.75, 7, 0.5, 100, -0.0, 3, 4, -2, 1e-9, 65, -64.5, 12};
  const double vs[kLanes] = {1, 0, 2, -2, 0, 3, 0.5, -7, 1, 3, 4.5, 0, 1e9, -5, 2, 12};
  double before[kMaxScalars + 1];
  memcpy(before, s->scalars, sizeof before);
  loadLanes(p);
  for (int i = 0; i < kLanes; i++) lanesOf(p, u)[i] = us[i], lanesOf(p, v)[i] = vs[i];
  runLanesProgram(p);
  double laneValues[kLanes][kMaxScalars + 1];
  for (int i = 0; i < kLanes; i++) {
    *u = us[i];
    *v = vs[i];
    storeLane(p, i);
    memcpy(laneValues[i], s->scalars, sizeof laneValues[i]);
    memcpy(s->scalars, before, sizeof before);
  }
  for (int i = 0; i < kLanes; i++) {
    *u = us[i];
    *v = vs[i];
    evalCall(s, block);
    for (int k = 0; k < s->scalarCount; k++)
      EXPECT_LE(ulpsApart(laneValues[i][k], s->scalars[k]), ulps)
          << body << " lane " << i << " (u " << us[i] << ", v " << vs[i] << ") scalar " << k << ": " << laneValues[i][k]
          << " against " << s->scalars[k];
    memcpy(s->scalars, before, sizeof before);
  }
  releaseLanesProgram(p);
  releaseScript(s);
}

}  // namespace

TEST_F(Lanes, ProgramsGiveWhatTheHandlersGive) {
  const char* bodies[] = {
      "(set $a (+ $u $v $k)) (set $b (* (- $u $v) $w)) (set $c (/ $u $v))",
      "(set $a (if (> $u $v) (+ $u 1) (- $v 1)))",
      // stores inside branches reach only the lanes that take them
      "(set $a 5) (if (< $u 0) (set $a (neg $u)) (set $a (* $u 2))) (set $b $a)",
      "(set $a 1) (if (== $u $v) (set $a 9))",
      "(set $a 0) (set $b (&& (> $u 0) (set $a 1) (> $v 0)))",
      "(set $a 0) (set $b (|| (> $u 0) (set $a 1) (< $v 0)))",
      "(set $a 0) (set $b (/ (set $a 7) $v))",
      "(set $a 0) (set $b (% (set $a $u) $v)) (set $c (% $u 3))",
      "(set $b (case $u 1 10 2.5 20 (set $a 30))) (set $a 2) (set $c (case $v 0 (set $a 1) 3 (set $a 4)))",
      "(set $a (case $u 7 1 2))",
      "(set $a (wrap $u -1 1)) (set $b (wrap $u $v)) (set $c (wrap $u))",
      "(set $a (clamp $u -1 1)) (set $b (clamp $u $v)) (set $c (clamp $u))",
      "(set $a $u) (+= $a $v) (set $b $v) (-= $b 2) (set $c $u) (*= $c $w)",
      "(set $a $u) (/= $a $v) (set $b $u) (%= $b $v)",
      "(set $a (& $u $v 7)) (set $b (| $u $v)) (set $c (<< $u 3)) (set $d (>> $u 1))",
      "(set $a (! $u)) (set $b (sign $v)) (set $c (pos $u)) (set $d (abs $v)) (set $e (trunc $u))",
      "(set $a (sqrt $v)) (set $b (<= $u $v)) (set $c (>= $u $v)) (set $d (!= $u $v))",
  };
  for (const char* body : bodies) ASSERT_NO_FATAL_FAILURE(expectLanesAsHandlers(body));
  // The maths are the lanes' own: within an ulp of the library's.
  ASSERT_NO_FATAL_FAILURE(expectLanesAsHandlers("(polar $a $b $u $v) (cart $c $d $u $v) (set $e (sin $u))", 1));
  ASSERT_NO_FATAL_FAILURE(expectLanesAsHandlers("(set $a (pow $u 2)) (set $b (pow -2 $u)) (set $c (pow $v 0.5))", 1));
}

TEST_F(Lanes, SoundReadersGiveWhatTheHandlersGive) {
  int8_t waves[2][512], spectra[2][256];
  for (int i = 0; i < 512; i++) waves[0][i] = static_cast<int8_t>(i * 37), waves[1][i] = static_cast<int8_t>(i * 11);
  for (int i = 0; i < 256; i++)
    spectra[0][i] = static_cast<int8_t>(255 - i * 3), spectra[1][i] = static_cast<int8_t>(i * 5);
  setSoundArrays(SoundArrays{waves[0], waves[1], spectra[0], spectra[1]});
  ASSERT_NO_FATAL_FAILURE(expectLanesAsHandlers(
      "(set $a (lspect $w)) (set $b (rspect (/ $u 8))) (set $c (lwave (* $v 0.01))) (set $d (rwave $u))"));
  resetSoundArrays();
}

// Rows that carry state or draw numbers have no lane form: such a block
// never passes perPixelPure, and gets no program even when asked.
TEST_F(Lanes, RowsWithStateHaveNoLaneForm) {
  const char* bodies[] = {"(set $a (rnd 0 1))", "(loop $i 1 3 (set $a $i))", "(echo $u)", "(3dsetup $u 0 0)"};
  for (const char* body : bodies) {
    std::string text = std::string("(declare run ") + body + ")";
    Script* s = compileText(text.data(), text.size(), "lanes.sms");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(buildLanesProgram(s, findBlock(s, "run")), nullptr) << body;
    releaseScript(s);
  }
}
