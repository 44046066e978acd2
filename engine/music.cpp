// Music analysis: once a frame, right after the sound measures, the two
// spectra become auto-gained band levels and a loudness, a spectral-flux
// onset function with an adaptive threshold, and a causal beat tracker: the
// onset function resampled onto a 100 Hz grid feeds a running
// autocorrelation (the tempo) and a histogram of onsets over the beat's
// phase (where the beats fall), and the onsets below the cymbals over two
// beats tell which level of the pulse is the beat (a half-time groove's
// sixteenth hats make its eighths correlate nearly as well as its beats);
// beats are predicted ahead from them, so the Beat of a frame never waits
// for the sound that confirms it. Every time constant is in seconds and
// every step takes the frame's real interval, so 30 and 60 frames a second
// give the same results. Nothing is allocated.
#include "engine/music.h"

#include <cmath>
#include <cstring>

#include "engine/settings.h"
#include "platform/clock.h"
#include "script/exchange.h"

namespace gloam {

namespace {

constexpr int kBands = 256;         // spectrum bands a channel
constexpr int kChannels = 2;
constexpr double kNominalFrame = 1.0 / 60;  // s, when the clock stands still
constexpr double kMaxFrame = 0.2;   // s: a longer gap (a pause) counts as this long
constexpr double kGainTime = 4.0;   // s: the running average a level is measured against
constexpr double kBandFloor = 0.1;  // a band's reference never drops below this share of its channel's
constexpr double kSilence = 1e-3;   // the level below which a signal counts as silence
constexpr double kMaxLevel = 10.0;  // a level never reads above this many times its reference
constexpr int32_t kLongestBeatWait = 1000;  // ms a change of look waits for a beat at most
constexpr double kSilentReset = 3.0;  // s of silence after which the tracker starts over

// Onset function: the spectral flux of log magnitudes in five regions, each
// measured against its own running average so that no region's bin count
// or loudness decides, then weighted toward the low regions, where the kick
// and the snare carry the beat.
constexpr int kFluxRegions = 5;
constexpr int kFluxEdge[kFluxRegions + 1] = {0, 4, 12, 32, 96, kBands};
constexpr double kFluxWeight[kFluxRegions] = {1.0, 1.0, 0.8, 0.6, 0.5};
constexpr double kFluxTime = 4.0;      // s: running average of each region's flux
constexpr double kFluxFloor = 0.02;    // a region's average never counts below this a bin
constexpr double kFluxCap = 20.0;      // a region's flux never counts above this many averages
constexpr double kThresholdTime = 1.0;  // s: the running mean and spread of the onset function
constexpr double kThresholdSpread = 1.5;  // an onset stands this many deviations above the mean
constexpr double kThresholdFloor = 0.5;   // and at least this far above it
constexpr double kOnsetGap = 0.06;        // s: the shortest time between two onsets
// The low regions alone (below about 2.8 kHz: kick, snare and bass, no
// cymbals) make a second onset function, with which the tracker tells a
// beat from a subdivision.
constexpr int kLowRegions = 3;

// Beat tracker.
constexpr int kGridRate = 100;   // cells a second of the resampled onset function
constexpr int kRing = 512;       // cells kept: more than twice the longest beat
constexpr int kMinLag = kGridRate * 60 / 200;  // cells of the fastest beat
constexpr int kMaxLag = kGridRate * 60 / 60;   // cells of the slowest beat
constexpr int kAcfLags = 2 * kMaxLag + 2;      // the autocorrelation reaches two slowest beats
constexpr double kAcfTime = 4.0;     // s: the running autocorrelation's memory
constexpr double kMeanTime = 4.0;    // s: the running mean removed before correlating
constexpr double kTempoCentre = 120;  // BPM: where the tempo's weighting peaks
constexpr double kTempoSpread = 1.2;  // octaves: its width
constexpr double kSameTempo = 0.05;   // a candidate within 5% is the tempo in use
constexpr double kTempoFollow = 0.5;  // s: how quickly the tempo in use follows such a candidate
constexpr double kSwitchTime = 1.5;   // s a different tempo must win before it is taken
constexpr double kLevelMargin = 0.4; // another level of the same music must score this much better
constexpr double kLevelSwitchTime = 4.0;  // s it must do so before it is taken
constexpr double kLockTime = 1.0;
constexpr double kEvidenceTime = 20.0;  // s: memory of the tempo score's peak
constexpr double kWeakEvidence = 0.45;  // below this share of it the tempo is held     // s the first tempo must win before the tracker locks
constexpr double kWarmUp = 2.0;       // s of sound before the first tempo is considered
constexpr int kPhaseBins = 64;        // bins of the histogram over one beat
constexpr double kPhaseTime = 3.0;    // s: its memory
constexpr double kPhasePeak = 1.6;    // its peak over its mean before it moves the beat
constexpr int kPhaseNear = 6;         // bins either side in which the beat follows its peak
constexpr double kPhaseJump = 1.3;    // a peak elsewhere this much higher takes the beat there
constexpr double kPhaseJumpTime = 2.0;  // s it must stay so
constexpr double kPhaseFollow = 0.4;  // s: how quickly the beat follows its peak
// Which level of the pulse is the beat (the period, its half or its double)
// is judged from a histogram of the low onset function over two beats: a
// beat carries a kick, a snare or a bass note, a subdivision mostly
// cymbals, which the whole onset function hears as well as the drums (the
// more so the more frames a second show them). Every other beat with under
// kSubdivision of its neighbours' accent subdivides a slower beat; half
// beats with kHalfBeat of the beats' accent or more are beats of a faster
// pulse; between the two the level stays as it is.
constexpr int kLevelBins = 128;        // bins of the histogram over two beats
constexpr double kLevelTime = 8.0;     // s: its memory
constexpr double kLevelLeast = 3.0;    // s of sound it must hold before it is judged
constexpr double kLevelSettle = 1.0;   // s of sound, while the flux's averages settle, it skips
constexpr int kLevelNear = 6;          // bins either side searched for an accent's peak
constexpr double kSubdivision = 0.4;   // under this share of the beat's accent: a subdivision
constexpr double kHalfBeat = 0.55;     // from this share: a beat of the faster pulse
constexpr double kLevelHold = 1.0;     // s a level must be judged better before it is taken

struct ChannelLevels {
  double reference[4];  // bass, middle, treble, whole channel
};

struct MusicState {
  MusicValues values;
  bool started;
  int32_t lastTick;
  double time;      // s since the first frame
  double soundTime;  // s of sound heard since the tracker last started
  double silentTime;
  // Levels.
  ChannelLevels channel[kChannels];
  double combined[4];  // bass, middle, treble, loudness of both channels
  // Onsets.
  double previousLog[kChannels][kBands];
  double fluxAverage[kFluxRegions];
  double onsetMean, onsetSquare;
  double lowMean;  // running mean of the low onset function
  double lastOnsetValue;
  double lastOnsetTime;
  bool onsetSeen;
  // Grid.
  bool gridStarted;
  int64_t cell;          // index of the next cell to fill
  double pointTime, pointValue, pointLow;  // the last point the grid was drawn toward
  double ring[kRing];    // onset function less its running mean
  double ringRaw[kRing];  // onset function as it is
  double ringLow[kRing];  // the low onset function as it is
  int64_t cellsFilled;
  double cellMean;
  double acf[kAcfLags];
  // Tempo.
  double period;     // cells a beat in use
  double candidate;  // cells a beat of a tempo waiting to be taken
  double candidateTime;
  double evidencePeak;  // the tempo score's recent peak
  bool weak;            // the evidence fell well below it since the last choice
  bool weakNow;         // it is well below it now
  bool locked;
  // Phase.
  double theta;      // beats counted at the last cell
  double histogram[kPhaseBins];
  double levelHistogram[kLevelBins];  // the low onset function over two beats
  int levelWanted;   // +1 half the period, -1 double it, 0 as it is
  double levelTime;  // s the same level has been judged better
  double levelSeen;  // s of sound the level histogram holds
  bool levelSettled;  // the sound has settled: it takes cells from levelFrom on
  int64_t levelFrom;
  bool phaseSet;
  int jumpBin;       // the peak elsewhere that may take the beat
  double jumpTime;   // s it has been the higher
  double beatPhase;  // where in a beat (0 to 1 of theta) the beats fall
  double lastFire;   // theta of the last beat fired
  bool fired;
  double lastBeatTime;
  bool beatNow;
};

MusicState state;

// The names a script sees, in MusicValue order.
const Exchange kMusicNames[MusicValueCount] = {
    Exchange::LeftBass, Exchange::RightBass, Exchange::MidBass,    Exchange::LeftTreble,
    Exchange::RightTreble, Exchange::MidTreble, Exchange::Bass,    Exchange::Middle,
    Exchange::Treble,   Exchange::Loudness,  Exchange::Onset,      Exchange::Beat,
    Exchange::BeatPhase, Exchange::Tempo,
};

// Per spectrum byte: the band's amplitude squared (the byte is 255 x the
// square root of the amplitude) and its log magnitude for the flux.
struct ByteTables {
  double energy[256];
  double logMagnitude[256];
};

ByteTables makeByteTables() {
  ByteTables t;
  for (int b = 0; b < 256; b++) {
    double root = b / 255.0;
    double amplitude = root * root;
    t.energy[b] = amplitude * amplitude;
    t.logMagnitude[b] = std::log1p(static_cast<double>(b));
  }
  return t;
}

const ByteTables kTables = makeByteTables();

// The share a running average of memory seconds takes of a new value; in
// the first seconds it is a plain mean of what was seen, so levels settle
// from the first frame rather than from zero.
double followShare(double dt, double memory, double seen) {
  double share = dt / memory;
  if (seen > 0 && dt / seen > share) share = dt / seen;
  return share > 1 ? 1 : share;
}

// A level against its running reference, which it updates: 0 for silence,
// 1 for the reference, capped at kMaxLevel.
double gainedLevel(double level, double* reference, double share, double floor) {
  *reference += share * (level - *reference);
  double r = *reference > floor ? *reference : floor;
  double v = level / r;
  return v > kMaxLevel ? kMaxLevel : v;
}

double bandEnergy(const uint8_t* spectrum, int first, int last) {
  double e = 0;
  for (int k = first; k <= last; k++) e += kTables.energy[spectrum[k]];
  return e;
}

// Tempo weighting: a broad bell over log tempo, so that between two
// equally good periods the one nearer a walking pace wins.
double tempoWeight(double lag) {
  double octaves = std::log2(60.0 * kGridRate / lag / kTempoCentre);
  return std::exp(-0.5 * octaves * octaves / (kTempoSpread * kTempoSpread));
}

// The autocorrelation at a fractional lag.
double acfAt(double lag) {
  if (lag < 0) return 0;
  int i = static_cast<int>(lag);
  if (i >= kAcfLags - 1) return state.acf[kAcfLags - 1];
  double f = lag - i;
  return state.acf[i] * (1 - f) + state.acf[i + 1] * f;
}

// The weighting at each whole lag, worked out once.
struct WeightTable {
  double weight[kMaxLag + 2];
};

WeightTable makeWeightTable() {
  WeightTable t;
  t.weight[0] = 0;
  for (int lag = 1; lag < kMaxLag + 2; lag++) t.weight[lag] = tempoWeight(lag);
  return t;
}

const WeightTable kWeights = makeWeightTable();

double tempoScore(double lag) {
  int whole = static_cast<int>(lag);
  double w = whole == lag && whole < kMaxLag + 2 ? kWeights.weight[whole] : tempoWeight(lag);
  return (acfAt(lag) + 0.5 * acfAt(2 * lag)) * w;
}

// The best beat period in cells the autocorrelation shows now, refined
// between cells; 0 when it shows none.
double bestPeriod() {
  int best = 0;
  double bestScore = 0;
  for (int lag = kMinLag; lag <= kMaxLag; lag++) {
    double s = tempoScore(lag);
    if (s > bestScore) {
      bestScore = s;
      best = lag;
    }
  }
  if (best == 0) return 0;
  double lag = best;
  if (best > kMinLag && best < kMaxLag) {
    double a = tempoScore(best - 1), b = bestScore, c = tempoScore(best + 1);
    double d = a - 2 * b + c;
    if (d < 0) lag += 0.5 * (a - c) / d;
  }
  return lag;
}

// Adds x to a histogram of bins over one cycle at phase (0 to 1), shared
// between the two bins it falls between.
void addAtPhase(double* histogram, int bins, double phase, double x) {
  double position = phase * bins;
  int bin = static_cast<int>(position);
  double f = position - bin;
  histogram[bin % bins] += x * (1 - f);
  histogram[(bin + 1) % bins] += x * f;
}

// The phase (0 to 1) of theta counted in cycles of the given beats.
double cyclePhase(double theta, double beats) {
  double c = theta / beats;
  return c - std::floor(c);
}

// Rebuilds the histograms from the kept cells for the period in use, after
// the period has changed by more than a drift.
void rebuildHistogram() {
  MusicState& s = state;
  std::memset(s.histogram, 0, sizeof s.histogram);
  std::memset(s.levelHistogram, 0, sizeof s.levelHistogram);
  double keep = 1.0 - 1.0 / (kPhaseTime * kGridRate);
  double keepLevel = 1.0 - 1.0 / (kLevelTime * kGridRate);
  double weight = 1, weightLevel = 1;
  int64_t count = s.cellsFilled < kRing ? s.cellsFilled : kRing;
  int64_t levelCells = 0;
  for (int64_t j = 0; j < count; j++) {
    int64_t n = s.cell - 1 - j;
    double theta = s.theta - static_cast<double>(j) / s.period;
    double x = s.ringRaw[n % kRing];
    addAtPhase(s.histogram, kPhaseBins, cyclePhase(theta, 1), x * weight);
    if (s.levelSettled && n >= s.levelFrom) {
      addAtPhase(s.levelHistogram, kLevelBins, cyclePhase(theta, 2), s.ringLow[n % kRing] * weightLevel);
      levelCells++;
    }
    weight *= keep;
    weightLevel *= keepLevel;
  }
  s.levelWanted = 0;
  s.levelTime = 0;
  s.levelSeen = static_cast<double>(levelCells) / kGridRate;
}

// One cell of the grid: the autocorrelation and the phase histogram take
// the onset value x, the level histogram the low onset value.
void pushCell(double x, double low) {
  MusicState& s = state;
  s.cellsFilled++;
  double seen = static_cast<double>(s.cellsFilled) / kGridRate;
  double cellTime = 1.0 / kGridRate;
  s.cellMean += followShare(cellTime, kMeanTime, seen) * (x - s.cellMean);
  double centred = x - s.cellMean;
  int64_t n = s.cell;
  s.ring[n % kRing] = centred;
  s.ringRaw[n % kRing] = x;
  s.ringLow[n % kRing] = low;
  // Each lag averages the products it has had: in the first seconds a long
  // lag has had fewer than a short one, and is not to count less for it.
  double share = 1.0 / (kAcfTime * kGridRate);
  int64_t reach = s.cellsFilled < kAcfLags ? s.cellsFilled : kAcfLags;
  for (int lag = 1; lag < reach; lag++) {
    int64_t products = s.cellsFilled - lag;
    double w = products < kAcfTime * kGridRate ? 1.0 / static_cast<double>(products) : share;
    s.acf[lag] += w * (centred * s.ring[(n - lag) % kRing] - s.acf[lag]);
  }
  s.cell++;
  if (s.period <= 0) return;
  s.theta += 1.0 / s.period;
  double keep = 1.0 - cellTime / kPhaseTime;
  for (double& h : s.histogram) h *= keep;
  addAtPhase(s.histogram, kPhaseBins, cyclePhase(s.theta, 1), x);
  if (!s.levelSettled || n < s.levelFrom) return;
  double keepLevel = 1.0 - cellTime / kLevelTime;
  for (double& h : s.levelHistogram) h *= keepLevel;
  addAtPhase(s.levelHistogram, kLevelBins, cyclePhase(s.theta, 2), low);
  s.levelSeen += cellTime;
}

// Draws the grid from the last point toward the frame's point (t, x, low),
// one cell at each whole 1/kGridRate s passed, by straight lines between
// points.
void fillGrid(double t, double x, double low) {
  MusicState& s = state;
  if (!s.gridStarted) {
    s.gridStarted = true;
    s.cell = static_cast<int64_t>(std::ceil(t * kGridRate));
    s.pointTime = t;
    s.pointValue = x;
    s.pointLow = low;
    return;
  }
  while (static_cast<double>(s.cell) / kGridRate <= t) {
    double at = static_cast<double>(s.cell) / kGridRate;
    double span = t - s.pointTime;
    double f = span > 0 ? (at - s.pointTime) / span : 1;
    pushCell(s.pointValue + (x - s.pointValue) * f, s.pointLow + (low - s.pointLow) * f);
  }
  s.pointTime = t;
  s.pointValue = x;
  s.pointLow = low;
}

// Whether two periods are a whole ratio apart (2, 3, 4 or their inverses,
// 3:2 or 4:3): the same music counted at another level.
bool relatedPeriods(double a, double b) {
  double r = a > b ? a / b : b / a;
  static const double kRatios[] = {4.0 / 3, 1.5, 2, 3, 4};
  for (double k : kRatios)
    if (std::fabs(r / k - 1) < kSameTempo) return true;
  return false;
}

// The tempo in use follows a candidate near it. A different one must win
// for kSwitchTime (kLockTime for the first) before it is taken, and the
// same music counted at another level must win clearly and for longer, so
// that a bar of two equally good levels never flips between them.
void updateTempo(double dt) {
  MusicState& s = state;
  if (s.soundTime < kWarmUp) return;
  double lag = bestPeriod();
  if (lag <= 0) return;
  // Weak evidence for the tempo in use (a break without drums) keeps it
  // from another level of the same music; once the evidence is strong
  // again, the level is chosen afresh. A new tempo is taken as ever.
  double evidence = tempoScore(s.period > 0 ? s.period : lag);
  double decay = std::exp(-dt / kEvidenceTime);
  s.evidencePeak = evidence > s.evidencePeak * decay ? evidence : s.evidencePeak * decay;
  bool weakNow = s.period > 0 && evidence < kWeakEvidence * s.evidencePeak;
  s.weakNow = weakNow;
  // The same pulse counted twice or four times as fast or slow is the tempo
  // in use: which of them is the beat is judged from the beats' accents.
  double same = lag;
  static const double kOctaves[] = {2, 4};
  for (double k : kOctaves) {
    if (s.period > 0 && std::fabs(lag / (k * s.period) - 1) < kSameTempo) same = lag / k;
    if (s.period > 0 && std::fabs(lag * k / s.period - 1) < kSameTempo) same = lag * k;
  }
  if (s.period > 0 && std::fabs(same / s.period - 1) < kSameTempo) {
    s.period += followShare(dt, kTempoFollow, 0) * (same - s.period);
    s.candidateTime = 0;
    return;
  }
  bool related = s.period > 0 && relatedPeriods(lag, s.period);
  if (weakNow) {
    s.weak = true;
    if (related) {
      s.candidateTime = 0;
      return;
    }
  } else if (related && s.weak) {
    related = false;
  }
  if (related && tempoScore(lag) < (1 + kLevelMargin) * tempoScore(s.period)) {
    s.candidateTime = 0;
    return;
  }
  if (s.candidate > 0 && std::fabs(lag / s.candidate - 1) < kSameTempo) {
    s.candidateTime += dt;
    s.candidate = lag;
  } else {
    s.candidate = lag;
    s.candidateTime = 0;
  }
  double needed = s.period > 0 ? (related ? kLevelSwitchTime : kSwitchTime) : kLockTime;
  if (s.candidateTime >= needed) {
    s.weak = false;
    s.period = s.candidate;
    s.candidateTime = 0;
    s.locked = true;
    rebuildHistogram();
    s.phaseSet = false;  // the beat takes the new histogram's peak at once
  }
}

// The histogram bin nearest phase (0 to 1).
int phaseBin(double phase) {
  int bin = static_cast<int>(std::lround(phase * kPhaseBins));
  return ((bin % kPhaseBins) + kPhaseBins) % kPhaseBins;
}

// The signed shortest way from phase a to phase b, -0.5 to 0.5.
double phaseStep(double a, double b) {
  double d = b - a;
  return d - std::floor(d + 0.5);
}

// Moves the beat's phase toward the histogram's peak near it, or to a peak
// elsewhere that is clearly higher; a flat histogram (a break) leaves the
// beat running as it was. The move is smoothed, so no beat jumps.
void updatePhase(double dt) {
  MusicState& s = state;
  double smooth[kPhaseBins];
  double total = 0;
  for (int i = 0; i < kPhaseBins; i++) {
    int before = (i + kPhaseBins - 1) % kPhaseBins, after = (i + 1) % kPhaseBins;
    smooth[i] = 0.25 * s.histogram[before] + 0.5 * s.histogram[i] + 0.25 * s.histogram[after];
    total += smooth[i];
  }
  int best = 0;
  for (int i = 1; i < kPhaseBins; i++)
    if (smooth[i] > smooth[best]) best = i;
  double mean = total / kPhaseBins;
  if (!(mean > 0) || smooth[best] < kPhasePeak * mean) return;
  int near = phaseBin(s.beatPhase);
  for (int d = -kPhaseNear; d <= kPhaseNear; d++) {
    int i = (phaseBin(s.beatPhase) + d + kPhaseBins) % kPhaseBins;
    if (smooth[i] > smooth[near]) near = i;
  }
  // A clearly higher peak elsewhere takes the beat only once it has stayed
  // so for a while: a fill or a passing figure never moves it.
  int peak = near;
  bool elsewhere = best != near && smooth[best] > kPhaseJump * smooth[near];
  int moved = (best - s.jumpBin + kPhaseBins) % kPhaseBins;
  if (elsewhere && s.jumpTime > 0 && (moved <= 2 || moved >= kPhaseBins - 2)) {
    s.jumpTime += dt;
  } else {
    s.jumpTime = elsewhere ? dt : 0;
  }
  s.jumpBin = best;
  if (elsewhere && (!s.phaseSet || s.jumpTime >= kPhaseJumpTime)) {
    peak = best;
    s.jumpTime = 0;
  }
  double a = smooth[(peak + kPhaseBins - 1) % kPhaseBins], b = smooth[peak];
  double c = smooth[(peak + 1) % kPhaseBins];
  double offset = 0, d = a - 2 * b + c;
  if (d < 0) offset = 0.5 * (a - c) / d;
  double target = (peak + offset) / kPhaseBins;
  if (!s.phaseSet) {
    s.beatPhase = target - std::floor(target);
    s.phaseSet = true;
    return;
  }
  double p = s.beatPhase + phaseStep(s.beatPhase, target) * followShare(dt, kPhaseFollow, 0);
  s.beatPhase = p - std::floor(p);
}

// How far the highest of a histogram's bins within reach of phase (0 to 1)
// stands above the histogram's mean, after a light smoothing: an accent,
// not the activity every subdivision has.
double peakNear(const double* histogram, int bins, double mean, double phase, int reach) {
  int centre = static_cast<int>(std::lround(phase * bins));
  double best = 0;
  for (int d = -reach; d <= reach; d++) {
    int i = ((centre + d) % bins + bins) % bins;
    double v = 0.25 * histogram[(i + bins - 1) % bins] + 0.5 * histogram[i] +
               0.25 * histogram[(i + 1) % bins];
    if (v - mean > best) best = v - mean;
  }
  return best;
}

// Judges whether the beat is the period in use, half of it or twice it,
// and takes another level once it has been judged better for kLevelHold.
// Two beats in a row of the period in use fall at phases p and p + 0.5 of
// the two-beat histogram, the half beats after them at p + 0.25 and
// p + 0.75. Weak evidence for the tempo (a break) empties the histogram, so
// that what was played in it never judges the music after it.
void updateLevel(double dt) {
  MusicState& s = state;
  if (s.weakNow) {
    std::memset(s.levelHistogram, 0, sizeof s.levelHistogram);
    s.levelSeen = 0;
  }
  int wanted = 0;
  if (s.locked && s.phaseSet && s.levelSeen >= kLevelLeast) {
    double mean = 0;
    for (double h : s.levelHistogram) mean += h;
    mean /= kLevelBins;
    double accent[4];  // a beat, the half beat after it, the next beat, the half beat after that
    for (int q = 0; q < 4; q++)
      accent[q] = peakNear(s.levelHistogram, kLevelBins, mean, s.beatPhase / 2 + 0.25 * q, kLevelNear);
    double beats = accent[0] + accent[2], halves = accent[1] + accent[3];
    if (s.period / 2 >= kMinLag && halves > 0 && halves >= kHalfBeat * beats) {
      wanted = 1;
    } else if (s.period * 2 <= kMaxLag &&
               (accent[2] < kSubdivision * accent[0] || accent[0] < kSubdivision * accent[2])) {
      wanted = -1;
    }
  }
  if (wanted != 0 && wanted == s.levelWanted) {
    s.levelTime += dt;
  } else {
    s.levelWanted = wanted;
    s.levelTime = 0;
  }
  if (wanted == 0 || s.levelTime < kLevelHold) return;
  s.period = wanted > 0 ? s.period / 2 : s.period * 2;
  s.candidateTime = 0;
  rebuildHistogram();
  // The beat takes the low onset function's peak over the new beat, since
  // that is what told the beat from the subdivision; the whole onset
  // function's histogram then refines it.
  constexpr int kHalf = kLevelBins / 2;
  int best = 0;
  double bestValue = -1;
  for (int i = 0; i < kHalf; i++) {
    double v = 0;
    for (int d = -1; d <= 1; d++) {
      int j = (i + d + kLevelBins) % kLevelBins;
      v += (d == 0 ? 0.5 : 0.25) * (s.levelHistogram[j] + s.levelHistogram[(j + kHalf) % kLevelBins]);
    }
    if (v > bestValue) {
      bestValue = v;
      best = i;
    }
  }
  s.beatPhase = static_cast<double>(best) / kHalf;
  s.phaseSet = true;
}

// Fires the beat on the frame nearest the predicted beat time and sets the
// phase within the beat; t is the frame's time, dt its interval.
void predictBeat(double t, double dt, double cellTheta) {
  MusicState& s = state;
  s.beatNow = false;
  if (!s.locked || s.period <= 0) return;
  double beatSeconds = s.period / kGridRate;
  double lastCellTime = static_cast<double>(s.cell - 1) / kGridRate;
  double theta = cellTheta + (t - lastCellTime) / beatSeconds;
  // The next beat: the first theta at the beat's phase at least half a beat
  // after the last one fired.
  double from = s.fired ? s.lastFire + 0.5 : theta - 0.5;
  double target = std::floor(from) + s.beatPhase;
  if (target < from) target += 1;
  double when = t + (target - theta) * beatSeconds;
  if (when <= t + dt / 2) {
    s.beatNow = true;
    s.fired = true;
    s.lastFire = theta;
    s.lastBeatTime = t;
  }
  double since = s.fired ? theta - s.lastFire : 0;
  s.values.value[MusicBeatPhase] = since < 0 ? 0 : (since >= 1 ? 0.999 : since);
}

// Starts the tracker over, keeping the levels' references.
void restartTracker() {
  MusicState& s = state;
  s.soundTime = 0;
  s.gridStarted = false;
  s.cellsFilled = 0;
  s.cellMean = 0;
  std::memset(s.ring, 0, sizeof s.ring);
  std::memset(s.ringRaw, 0, sizeof s.ringRaw);
  std::memset(s.ringLow, 0, sizeof s.ringLow);
  std::memset(s.acf, 0, sizeof s.acf);
  std::memset(s.histogram, 0, sizeof s.histogram);
  std::memset(s.levelHistogram, 0, sizeof s.levelHistogram);
  s.levelWanted = 0;
  s.levelTime = s.levelSeen = 0;
  s.levelSettled = false;
  s.period = s.candidate = s.candidateTime = 0;
  s.locked = s.fired = s.beatNow = s.weak = s.weakNow = s.phaseSet = false;
  s.evidencePeak = 0;
  s.jumpTime = 0;
  s.jumpBin = 0;
  s.theta = s.beatPhase = s.lastFire = 0;
}

// Levels of one frame: three bands a channel, both channels together, and
// the loudness, each against its running reference.
void measureLevels(const uint8_t* const spectra[kChannels], double share) {
  MusicState& s = state;
  double* v = s.values.value;
  static const int kFirst[3] = {kBassFirst, kMiddleFirst, kTrebleFirst};
  static const int kLast[3] = {kBassLast, kMiddleLast, kTrebleLast};
  double energy[kChannels][4];
  for (int c = 0; c < kChannels; c++) {
    energy[c][3] = 0;
    for (int b = 0; b < 3; b++) {
      energy[c][b] = bandEnergy(spectra[c], kFirst[b], kLast[b]);
      energy[c][3] += energy[c][b];
    }
  }
  double level[kChannels][3];
  for (int c = 0; c < kChannels; c++) {
    double* ref = s.channel[c].reference;
    (void)gainedLevel(std::sqrt(energy[c][3]), &ref[3], share, kSilence);
    double floor = ref[3] * kBandFloor > kSilence ? ref[3] * kBandFloor : kSilence;
    for (int b = 0; b < 3; b++) level[c][b] = gainedLevel(std::sqrt(energy[c][b]), &ref[b], share, floor);
  }
  double loud = std::sqrt((energy[0][3] + energy[1][3]) / 2);
  v[MusicLoudness] = gainedLevel(loud, &s.combined[3], share, kSilence);
  double floor = s.combined[3] * kBandFloor > kSilence ? s.combined[3] * kBandFloor : kSilence;
  double both[3];
  for (int b = 0; b < 3; b++)
    both[b] = gainedLevel(std::sqrt((energy[0][b] + energy[1][b]) / 2), &s.combined[b], share, floor);
  v[MusicLeftBass] = level[0][0];
  v[MusicRightBass] = level[1][0];
  v[MusicMidBass] = (level[0][0] + level[1][0]) / 2;
  v[MusicLeftTreble] = level[0][2];
  v[MusicRightTreble] = level[1][2];
  v[MusicMidTreble] = (level[0][2] + level[1][2]) / 2;
  v[MusicBass] = both[0];
  v[MusicMiddle] = both[1];
  v[MusicTreble] = both[2];
}

// The onset function of one frame, each flux region against its running
// average, and in *low the same of the low regions alone; the previous
// frame's log magnitudes are then replaced.
double onsetFunction(const uint8_t* const spectra[kChannels], double share, double* low) {
  MusicState& s = state;
  double flux[kFluxRegions] = {};
  for (int c = 0; c < kChannels; c++) {
    const double* previous = s.previousLog[c];
    double current[kBands];
    for (int k = 0; k < kBands; k++) current[k] = kTables.logMagnitude[spectra[c][k]];
    for (int r = 0; r < kFluxRegions; r++) {
      double sum = 0;
      for (int k = kFluxEdge[r]; k < kFluxEdge[r + 1]; k++) {
        // Against the loudest neighbour of the last frame, so a tone that
        // slides by a band is no onset.
        double p = previous[k];
        if (k > 0 && previous[k - 1] > p) p = previous[k - 1];
        if (k + 1 < kBands && previous[k + 1] > p) p = previous[k + 1];
        double rise = current[k] - p;
        if (rise > 0) sum += rise;
      }
      flux[r] += sum;
    }
    std::memcpy(s.previousLog[c], current, sizeof current);
  }
  double total = 0, weights = 0, lowTotal = 0, lowWeights = 0;
  for (int r = 0; r < kFluxRegions; r++) {
    s.fluxAverage[r] += share * (flux[r] - s.fluxAverage[r]);
    double floor = kFluxFloor * kChannels * (kFluxEdge[r + 1] - kFluxEdge[r]);
    double average = s.fluxAverage[r] > floor ? s.fluxAverage[r] : floor;
    double n = flux[r] / average;
    double weighted = kFluxWeight[r] * (n > kFluxCap ? kFluxCap : n);
    total += weighted;
    weights += kFluxWeight[r];
    if (r < kLowRegions) {
      lowTotal += weighted;
      lowWeights += kFluxWeight[r];
    }
  }
  *low = lowTotal / lowWeights;
  return total / weights;
}

}  // namespace

void analyseMusic(const uint8_t* leftSpectrum, const uint8_t* rightSpectrum, int32_t now) {
  MusicState& s = state;
  const uint8_t* const spectra[kChannels] = {leftSpectrum, rightSpectrum};
  double dt = kNominalFrame;
  if (s.started) {
    int32_t ms = ticksSince(now, s.lastTick);
    if (ms > 0) dt = ms / 1000.0;
    if (dt > kMaxFrame) dt = kMaxFrame;
  }
  bool first = !s.started;
  s.started = true;
  s.lastTick = now;
  s.time += dt;
  double* v = s.values.value;

  double share = followShare(dt, kGainTime, s.time);
  measureLevels(spectra, share);
  double low = 0;
  double o = onsetFunction(spectra, followShare(dt, kFluxTime, s.time), &low);

  // Onsets: a rising onset function above its running mean and spread.
  double mean = s.onsetMean, spread = std::sqrt(std::fmax(0.0, s.onsetSquare - mean * mean));
  double threshold = mean + kThresholdSpread * spread;
  if (threshold < mean + kThresholdFloor) threshold = mean + kThresholdFloor;
  bool onset = !first && o > threshold && o > s.lastOnsetValue &&
               (!s.onsetSeen || s.time - s.lastOnsetTime >= kOnsetGap);
  if (onset) {
    s.onsetSeen = true;
    s.lastOnsetTime = s.time;
  }
  double shareMean = followShare(dt, kThresholdTime, 0);
  s.onsetMean += shareMean * (o - mean);
  s.onsetSquare += shareMean * (o * o - s.onsetSquare);
  s.lastOnsetValue = o;
  double lowAbove = low - s.lowMean;
  s.lowMean += shareMean * lowAbove;
  v[MusicOnset] = s.onsetSeen ? std::exp2(-(s.time - s.lastOnsetTime) / kPulseHalfLife) : 0;

  // The tracker: silence for long starts it over; sound feeds its grid.
  bool silent = s.combined[3] < kSilence || v[MusicLoudness] < 0.01;
  s.silentTime = silent ? s.silentTime + dt : 0;
  if (s.silentTime > kSilentReset && s.soundTime > 0) restartTracker();
  if (!first) {
    if (!silent) s.soundTime += dt;
    if (!s.levelSettled && s.soundTime >= kLevelSettle) {
      s.levelSettled = true;
      s.levelFrom = s.cell;
    }
    double x = o - mean;
    // The frame's flux covers the interval since the last frame: it is
    // drawn at that interval's middle.
    fillGrid(s.time - dt / 2, x > 0 ? x : 0, lowAbove > 0 ? lowAbove : 0);
    updateTempo(dt);
    if (s.period > 0) {
      updatePhase(dt);
      updateLevel(dt);
    }
  }
  predictBeat(s.time, dt, s.theta);
  v[MusicBeat] = s.fired ? std::exp2(-(s.time - s.lastBeatTime) / kPulseHalfLife) : 0;
  v[MusicTempo] = s.locked && s.period > 0 ? 60.0 * kGridRate / s.period : 0;
}

const MusicValues& musicValues() { return state.values; }

const char* musicName(int value) {
  return value >= 0 && value < MusicValueCount ? exchangeName(kMusicNames[value]) : "";
}

bool musicBeatNow() { return state.beatNow; }

int32_t musicBeatPeriodMs() {
  if (!state.locked || state.period <= 0) return 0;
  return static_cast<int32_t>(std::lround(state.period * 1000.0 / kGridRate));
}

bool holdMayEnd(int32_t end, int32_t now) {
  int32_t period = musicBeatPeriodMs();
  if (!settingOn(BeatChangeLooks) || period <= 0 || state.beatNow) return true;
  int32_t wait = period < kLongestBeatWait ? period : kLongestBeatWait;
  return ticksSince(now, end) >= wait;
}

void resetMusic() { std::memset(&state, 0, sizeof state); }

}  // namespace gloam
