// Songs with known beats: a kit, a bass line and chords synthesised from a
// sixteen-step pattern a bar, the beat times kept as they are played; their
// WAV files; the beat F-measure; and the module's analysis run over a song
// frame by frame, as the player feeds it.
#include "bench/beat_songs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/music.h"
#include "engine/sound.h"
#include "hostkit/analysis.h"
#include "platform/clock.h"
#include "script/builtins.h"

namespace gloam::songs {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Steady songs, then the hard ones. Each is a plain groove at one tempo
// unless it says otherwise.
const std::vector<SongSpec> kSongs = {
    {"steady-070-halftime", 70, Groove::HalfTime, 40, false, 0, 0, 0, 0, 0, 0},
    {"steady-095-backbeat", 95, Groove::Backbeat, 40, false, 0, 0, 0, 0, 0, 0},
    {"steady-124-fourfloor", 124, Groove::FourFloor, 40, false, 0, 0, 0, 0, 0, 0},
    {"steady-140-backbeat", 140, Groove::Backbeat, 40, false, 0, 0, 0, 0, 0, 0},
    {"steady-174-breakbeat", 174, Groove::Breakbeat, 40, false, 0, 0, 0, 0, 0, 0},
    {"hard-110-shuffle", 110, Groove::Shuffle, 40, true, 0, 0, 0, 0, 0, 0},
    {"hard-100-syncopated", 100, Groove::Syncopated, 40, true, 0, 0, 0, 0, 0, 0},
    {"hard-124-break", 124, Groove::Backbeat, 50, true, 0, 0, 8, 8, 0, 0},
    {"hard-128-quiet", 128, Groove::Backbeat, 45, true, 0, 0, 0, 0, 8, 8},
    {"hard-120-to-132", 120, Groove::Backbeat, 45, true, 132, 12, 0, 0, 0, 0},
};

// Which steps of a bar each drum plays, one bit a step, step 0 the downbeat.
struct GroovePattern {
  Groove groove;
  uint16_t kick;
  uint16_t snare;
  uint16_t closedHat;
  uint16_t openHat;
  uint16_t ghost;  // quiet snare notes
};

// Each step must be 0 to 15, as the cast keeps only sixteen bits. The snare's {4, 12} gives
// 0x1010, and makeSong tests one bit of it for each step.
constexpr uint16_t steps(std::initializer_list<int> list) {
  uint16_t bits = 0;
  for (int s : list) bits = static_cast<uint16_t>(bits | (1u << s));
  return bits;
}

// Four steps make a beat, so kicks at {0, 8, 10} fall on beats 1 and 3 and on the eighth after 3.
// makeSong falls back on the first entry when no groove matches.
const GroovePattern kGrooves[] = {
    {Groove::Backbeat, steps({0, 8, 10}), steps({4, 12}), steps({0, 2, 4, 6, 8, 10, 12, 14}), 0,
     steps({15})},
    {Groove::FourFloor, steps({0, 4, 8, 12}), steps({4, 12}),
     steps({0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15}), steps({2, 6, 10, 14}), 0},
    {Groove::HalfTime, steps({0, 7, 10}), steps({4, 12}),
     steps({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), 0, steps({9, 15})},
    {Groove::Breakbeat, steps({0, 10}), steps({4, 12}), steps({0, 2, 4, 6, 8, 10, 12, 14}), 0,
     steps({7, 14})},
    {Groove::Syncopated, steps({0, 3, 6, 10}), steps({4, 12}), steps({0, 2, 4, 6, 8, 10, 12, 14}),
     0, steps({9})},
    {Groove::Shuffle, steps({0, 6, 8}), steps({4, 12}), steps({0, 2, 4, 6, 8, 10, 12, 14}), 0,
     steps({14})},
};

// A small generator of its own, so a song never depends on the C library's.
struct Noise {
  // Unsigned arithmetic wraps at 2^32, so a given seed yields the same sequence on every platform.
  uint32_t state;
  double next() {  // -1 to 1
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat soonest, so they are dropped. The upper 24 bits, 0
    // to 16777215, divided by 2^23 give 0 to just under 2, hence -1 to just under 1.
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

// Root notes (Hz, bass octave) and chord qualities of the four-bar loop.
constexpr double kRoots[4] = {55.0, 43.65, 65.41, 49.0};  // A, F, C, G
constexpr bool kMinor[4] = {true, false, false, false};

// Every instrument adds into the same interleaved buffer, so sounds overlap freely and the sum may
// pass 1. makeSong scales it once all are in.
struct Mixer {
  std::vector<float>* out;
  int64_t frames;
  void add(int64_t at, int64_t i, double left, double right) {
    int64_t n = at + i;
    // A note may ring past the end of the song, and its tail is dropped here, so the instruments
    // need no length check of their own.
    if (n < 0 || n >= frames) return;
    (*out)[2 * n] += static_cast<float>(left);
    (*out)[2 * n + 1] += static_cast<float>(right);
  }
};

void playKick(Mixer& m, int64_t at, double velocity, Noise& noise) {
  double phase = 0;
  int64_t length = kSongRate * 4 / 10;
  for (int64_t i = 0; i < length; i++) {
    double t = static_cast<double>(i) / kSongRate;
    // The pitch falls from 158 Hz towards 48 Hz within a few hundredths of a second, which gives
    // the thump.
    double f = 48 + 110 * std::exp(-t / 0.025);
    // The phase is summed step by step because the frequency changes at each sample. Taking the
    // sine of f times t instead would bend the pitch wrongly.
    phase += kTwoPi * f / kSongRate;
    double body = std::sin(phase) * std::exp(-t / 0.22);
    double click = noise.next() * std::exp(-t / 0.002) * 0.4;
    double v = 0.75 * velocity * (body + click);
    m.add(at, i, v, v);
  }
}

void playSnare(Mixer& m, int64_t at, double velocity, Noise& noise) {
  double phase = 0, low = 0, band = 0;
  int64_t length = kSongRate * 3 / 10;
  for (int64_t i = 0; i < length; i++) {
    double t = static_cast<double>(i) / kSongRate;
    phase += kTwoPi * 185 / kSongRate;
    double body = std::sin(phase) * std::exp(-t / 0.05);
    // The rattle: noise through a state-variable band pass around 2 kHz.
    double n = noise.next();
    // The filter's tuning coefficient for 2 kHz, about 0.284 at 44100 frames a second.
    double f = 2 * std::sin(kTwoPi * 2000 / 2 / kSongRate);
    // The order matters: low takes the band of the sample before, high takes the new low, and band
    // takes the new high. The 0.6 is the damping; a smaller one would ring longer around 2 kHz.
    low += f * band;
    double high = n - low - 0.6 * band;
    band += f * high;
    double rattle = (0.5 * band + 0.5 * n) * std::exp(-t / 0.09);
    double v = 0.42 * velocity * (0.6 * body + rattle);
    m.add(at, i, v * 0.95, v * 1.05);
  }
}

void playHat(Mixer& m, int64_t at, double velocity, bool open, Noise& noise) {
  double previous = 0, previous2 = 0;
  double decay = open ? 0.16 : 0.035;
  // Six decay times, by which the level is down to about 0.0025, so cutting the sound there makes
  // no audible click.
  int64_t length = static_cast<int64_t>(kSongRate * decay * 6);
  for (int64_t i = 0; i < length; i++) {
    double t = static_cast<double>(i) / kSongRate;
    double n = noise.next();
    // Twice differenced noise: the highs of a cymbal.
    double high = n - 2 * previous + previous2;
    // previous2 must take the old value before previous is overwritten, or the second difference
    // would lose its older sample.
    previous2 = previous;
    previous = n;
    double v = 0.09 * velocity * high * std::exp(-t / decay);
    m.add(at, i, v * 0.8, v * 1.2);
  }
}

void playBass(Mixer& m, int64_t at, double freq, double seconds, double gain) {
  int64_t length = static_cast<int64_t>(seconds * kSongRate);
  double phase = 0;
  for (int64_t i = 0; i < length; i++) {
    double t = static_cast<double>(i) / kSongRate;
    phase += kTwoPi * freq / kSongRate;
    double attack = t < 0.005 ? t / 0.005 : 1;
    // The last 400 frames, about 9 ms, ramp down so that the note doesn't end in a click. The 5 ms
    // attack does the same for its start.
    double release = i > length - 400 ? static_cast<double>(length - i) / 400 : 1;
    // The overtones fade much faster than the fundamental, so the note starts bright like a
    // plucked string and settles to a plain low tone.
    double tone = std::sin(phase) + 0.5 * std::sin(2 * phase) * std::exp(-t / 0.08) +
                  0.25 * std::sin(3 * phase) * std::exp(-t / 0.05);
    double v = 0.22 * gain * tone * attack * release * std::exp(-t / 0.6);
    m.add(at, i, v, v);
  }
}

void playChord(Mixer& m, int64_t at, double root, bool minor, double seconds, double gain) {
  // Equal-tempered ratios: three semitones for a minor third (2^(3/12) = 1.189207), four for a
  // major one, seven for the fifth.
  const double ratios[3] = {1.0, minor ? 1.189207 : 1.259921, 1.498307};
  int64_t length = static_cast<int64_t>(seconds * kSongRate);
  for (int note = 0; note < 3; note++) {
    // Two octaves above the bass root, so a root of 55 Hz puts the chord at 220 Hz, clear of the
    // bass line.
    double f = root * 4 * ratios[note];
    // Each note starts at a different phase, so their waves don't all rise together, and pan
    // spreads them left, middle and right.
    double phase = note * 1.3;
    double pan = 0.3 * (note - 1);
    for (int64_t i = 0; i < length; i++) {
      double t = static_cast<double>(i) / kSongRate;
      phase += kTwoPi * f / kSongRate;
      double attack = t < 0.03 ? t / 0.03 : 1;
      double release = i > length - 2000 ? static_cast<double>(length - i) / 2000 : 1;
      double tone = std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.12 * std::sin(3 * phase);
      double v = 0.035 * gain * tone * attack * release * (0.8 + 0.2 * std::exp(-t / 0.4));
      m.add(at, i, v * (1 - pan), v * (1 + pan));
    }
  }
}

// The beat times of the song up to its length, with its tempo change.
std::vector<double> beatTimes(const SongSpec& spec) {
  std::vector<double> beats;
  double t = 0.5;  // a moment of silence before the first bar
  for (int i = 0; t < spec.seconds; i++) {
    beats.push_back(t);
    int bar = i / 4;
    // The tempo is chosen for the gap after this beat, so the first beat of changeBar still lands
    // on the old grid. From 120 to 132 BPM at bar 12, beat 48 falls at 24.5 s and beat 49 about
    // 0.4545 s later.
    double bpm = spec.changeBpm > 0 && bar >= spec.changeBar ? spec.changeBpm : spec.bpm;
    t += 60.0 / bpm;
  }
  return beats;
}

}  // namespace

const std::vector<SongSpec>& benchmarkSongs() { return kSongs; }

// The result points into kSongs, so the caller must not free it.
const SongSpec* findSong(const char* name) {
  for (const SongSpec& s : kSongs)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

// Builds the song in a fixed order: beat times, then all the notes mixed on that grid, then one
// scaling of the whole. The seeds are constants, so nothing varies between runs.
Song makeSong(const SongSpec& spec) {
  Song song;
  int64_t frames = static_cast<int64_t>(spec.seconds * kSongRate);
  song.samples.assign(static_cast<size_t>(frames) * 2, 0.0f);
  song.beats = beatTimes(spec);
  Mixer m = {&song.samples, frames};
  Noise noise = {0x1234567u};
  // Timing and accents have their own generator, so that the number of noise samples the drums
  // draw, or a break without drums, leaves the playing of the other parts unchanged.
  Noise humanise = {0xBEA7u};
  const GroovePattern* g = &kGrooves[0];
  for (const GroovePattern& p : kGrooves)
    if (p.groove == spec.groove) g = &p;
  bool swing = spec.groove == Groove::Shuffle;
  size_t beatCount = song.beats.size();
  // A beat's length is the distance to the next one, so the last beat only closes the one before
  // it.
  for (size_t i = 0; i + 1 < beatCount; i++) {
    int bar = static_cast<int>(i / 4);
    int beatInBar = static_cast<int>(i % 4);
    double start = song.beats[i], length = song.beats[i + 1] - start;
    // With breakBar 8 and breakBars 8, bars 8 to 15 have no drums. The bass and chords go on and
    // still carry the beat.
    bool drums = !(spec.breakBar > 0 && bar >= spec.breakBar && bar < spec.breakBar + spec.breakBars);
    int chord = bar % 4;
    // One chord lasts the whole bar. Four times this beat's length is exact because the tempo
    // changes only at a bar line.
    if (beatInBar == 0)
      playChord(m, static_cast<int64_t>(start * kSongRate), kRoots[chord], kMinor[chord], length * 4,
                1.0);
    for (int sub = 0; sub < 4; sub++) {
      int step = beatInBar * 4 + sub;
      double at = sub / 4.0;
      // In swing the beat divides in three: the off-beat eighth (sub 2) moves from a half to two
      // thirds, and the sixteenths sit halfway between their neighbours. At 110 BPM that eighth
      // comes about 364 ms into the beat instead of 273.
      if (swing) at = sub == 0 ? 0 : (sub == 1 ? 1.0 / 3 : (sub == 2 ? 2.0 / 3 : 5.0 / 6));
      // Only the notes move. song.beats keeps the exact grid, and 4 ms is small against the
      // scorer's default tolerance of 70 ms.
      double jitter = 0.004 * humanise.next();  // a drummer's few ms either way
      double t = start + at * length + jitter;
      int64_t n = static_cast<int64_t>(t * kSongRate);
      // Between 0.7 and 1. Both draws come before the drum check below, so each step uses up two
      // values whether or not drums play.
      double accent = 0.85 + 0.15 * humanise.next();
      // The bass plays the root on the bar's Charleston figure, an octave up on the last.
      if (step == 0 || step == 3 || step == 8 || step == 11)
        playBass(m, n, kRoots[chord] * (step == 11 ? 2 : 1), length * 0.7, accent);
      if (!drums) continue;
      uint16_t bit = static_cast<uint16_t>(1u << step);
      // The drums share one noise sequence, so changing the order of these calls changes the
      // samples of the song.
      if (g->kick & bit) playKick(m, n, accent, noise);
      if (g->snare & bit) playSnare(m, n, accent, noise);
      if (g->ghost & bit) playSnare(m, n, 0.25 * accent, noise);
      if (g->openHat & bit) playHat(m, n, 0.9 * accent, true, noise);
      if (g->closedHat & bit) playHat(m, n, (sub == 0 ? 1.0 : 0.6) * accent, false, noise);
    }
  }
  // Master to a peak of -1 dBFS, then the quiet passage 20 dB down.
  float peak = 0;
  for (float s : song.samples) peak = std::max(peak, std::fabs(s));
  // A silent mix has a peak of 0 and is left as it is instead of being divided by it. A peak of
  // 1.78 gives a scale of 0.5.
  float scale = peak > 0 ? 0.89f / peak : 1.0f;
  // With both at -1 the test in the loop below can't hold, so a song without a quiet passage keeps
  // full gain throughout.
  double quietStart = -1, quietEnd = -1;
  if (spec.quietBar > 0 && static_cast<size_t>(spec.quietBar * 4) < beatCount) {
    quietStart = song.beats[static_cast<size_t>(spec.quietBar * 4)];
    size_t end = static_cast<size_t>((spec.quietBar + spec.quietBars) * 4);
    // For quietBar 8 and quietBars 8 the passage runs from beat 32 to beat 64, at 128 BPM from
    // 15.5 s to 30.5 s. One that outlasts the beats runs to the song's end.
    quietEnd = end < beatCount ? song.beats[end] : spec.seconds;
  }
  for (int64_t n = 0; n < frames; n++) {
    double t = static_cast<double>(n) / kSongRate;
    float gain = scale * (t >= quietStart && t < quietEnd ? 0.1f : 1.0f);
    song.samples[2 * n] *= gain;
    song.samples[2 * n + 1] *= gain;
  }
  return song;
}

// Writes byte by byte, lowest first, so the file comes out the same whatever the byte order of the
// machine.
static void putLe(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int writeWav(const char* path, const std::vector<float>& stereo, int rate) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  uint32_t dataBytes = static_cast<uint32_t>(stereo.size() * 2);
  unsigned char head[44];
  std::memcpy(head, "RIFF", 4);
  // The RIFF size counts what follows its own eight bytes: the other 36 of the header and the
  // samples.
  putLe(head + 4, 36 + dataBytes, 4);
  std::memcpy(head + 8, "WAVEfmt ", 8);
  putLe(head + 16, 16, 4);
  putLe(head + 20, 1, 2);
  putLe(head + 22, 2, 2);
  putLe(head + 24, static_cast<uint32_t>(rate), 4);
  // Bytes a second: two channels of two bytes make a four-byte frame, so 44100 frames give 176400.
  putLe(head + 28, static_cast<uint32_t>(rate) * 4, 4);
  putLe(head + 32, 4, 2);
  putLe(head + 34, 16, 2);
  std::memcpy(head + 36, "data", 4);
  putLe(head + 40, dataBytes, 4);
  bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
  std::vector<unsigned char> data(dataBytes);
  for (size_t i = 0; i < stereo.size(); i++) {
    // Clamping comes first, since a value past 1 would wrap to the opposite sign once cut to 16
    // bits. Full scale is 32767 either way.
    long v = std::lrint(std::max(-1.0f, std::min(1.0f, stereo[i])) * 32767.0f);
    putLe(&data[2 * i], static_cast<uint32_t>(v) & 0xFFFF, 2);
  }
  ok = ok && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a failed write. It also flushes, so
  // its failure counts as one of writing.
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

static uint32_t getLe(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// One sample of the given format as -1 to 1.
static float sampleAt(const unsigned char* p, int bits, bool isFloat) {
  if (isFloat) {
    float f;
    // Copied because the sample may lie at any byte offset, where reading it through a float
    // pointer would not be allowed.
    std::memcpy(&f, p, 4);
    return f;
  }
  // Eight-bit WAV samples are unsigned with silence at 128; the wider ones are signed.
  if (bits == 8) return (static_cast<int>(p[0]) - 128) / 128.0f;
  uint32_t raw = getLe(p, bits / 8);
  int shift = 32 - bits;
  // Moves the sample's sign bit to bit 31 and back down, which extends the sign. For 24 bits the
  // shift is 8, so 0xFFFFFF becomes -1.
  int32_t v = static_cast<int32_t>(raw << shift) >> shift;
  return static_cast<float>(v / std::ldexp(1.0, bits - 1));
}

int readWav(const char* path, std::vector<float>* stereo, int* rate) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  std::vector<unsigned char> file;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) file.insert(file.end(), buffer, buffer + n);
  std::fclose(f);
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return -1;
  int channels = 0, bits = 0, format = 0;
  size_t at = 12;
  while (at + 8 <= file.size()) {
    uint32_t size = getLe(&file[at + 4], 4);
    size_t body = at + 8;
    // A chunk that claims more than the file holds, as in a recording cut short, is read as far as
    // it goes.
    if (body + size > file.size()) size = static_cast<uint32_t>(file.size() - body);
    if (std::memcmp(&file[at], "fmt ", 4) == 0 && size >= 16) {
      format = static_cast<int>(getLe(&file[body], 2));
      channels = static_cast<int>(getLe(&file[body + 2], 2));
      *rate = static_cast<int>(getLe(&file[body + 4], 4));
      bits = static_cast<int>(getLe(&file[body + 14], 2));
      // 0xFFFE marks the extensible header, whose real format code is the first two bytes of the
      // subformat at offset 24, hence the 26 bytes needed.
      if (format == 0xFFFE && size >= 26) format = static_cast<int>(getLe(&file[body + 24], 2));
    } else if (std::memcmp(&file[at], "data", 4) == 0) {
      bool isFloat = format == 3 && bits == 32;
      // A data chunk before any fmt chunk is refused too, as format is still 0. Past this check a
      // frame has at least one byte, so the division below is sound.
      if (!(format == 1 || isFloat) || channels < 1 || bits % 8 != 0 || bits < 8 || bits > 32)
        return -1;
      size_t frameBytes = static_cast<size_t>(channels) * (bits / 8);
      // Rounds down, so an incomplete last frame is dropped.
      size_t frames = size / frameBytes;
      stereo->assign(frames * 2, 0.0f);
      for (size_t i = 0; i < frames; i++) {
        const unsigned char* p = &file[body + i * frameBytes];
        float left = sampleAt(p, bits, isFloat);
        // Mono goes to both sides, and channels beyond the second are ignored.
        float right = channels > 1 ? sampleAt(p + bits / 8, bits, isFloat) : left;
        (*stereo)[2 * i] = left;
        (*stereo)[2 * i + 1] = right;
      }
      return 0;
    }
    // RIFF chunks are padded to an even length that their size leaves out: one of 5 bytes takes 6
    // after its header.
    at = body + size + (size & 1);
  }
  return -1;
}

double beatFMeasure(const std::vector<double>& estimated, const std::vector<double>& reference,
                    double tolerance, double skip) {
  std::vector<double> est, ref;
  for (double t : estimated)
    if (t >= skip) est.push_back(t);
  for (double t : reference)
    if (t >= skip) ref.push_back(t);
  // Also keeps the divisions below from having a zero count under them.
  if (est.empty() || ref.empty()) return 0;
  std::sort(est.begin(), est.end());
  std::sort(ref.begin(), ref.end());
  // Both lists in time order, each beat matched at most once: the nearest
  // free estimate within the tolerance of each reference beat.
  size_t matches = 0, j = 0;
  // An estimate too early for this beat is too early for all later ones, so j never goes back.
  // With r at 10.00 and a tolerance of 0.07, 9.90 is passed over and 10.03 matches.
  for (double r : ref) {
    while (j < est.size() && est[j] < r - tolerance) j++;
    if (j < est.size() && std::fabs(est[j] - r) <= tolerance) {
      matches++;
      j++;
    }
  }
  double precision = static_cast<double>(matches) / est.size();
  double recall = static_cast<double>(matches) / ref.size();
  // Finding twice the true tempo is penalised as well as missing beats: 120 estimates that hit all
  // 60 reference beats have precision 0.5 and recall 1, so F is 0.667.
  return precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0;
}

void songWindow(const std::vector<float>& stereo, int64_t centre, float* window) {
  int64_t frames = static_cast<int64_t>(stereo.size() / 2);
  for (int i = 0; i < kWindowFrames; i++) {
    // The centre frame lands at index kWindowFrames / 2. With 512 frames and centre 0, the first
    // 256 are silence and the song starts in the middle.
    int64_t n = centre - kWindowFrames / 2 + i;
    bool inside = n >= 0 && n < frames;
    window[2 * i] = inside ? stereo[static_cast<size_t>(2 * n)] : 0.0f;
    window[2 * i + 1] = inside ? stereo[static_cast<size_t>(2 * n + 1)] : 0.0f;
  }
}

// The song's own time in ms, handed to setTickSource in place of a real clock, so results don't
// depend on how fast the benchmark runs.
static uint32_t trackTick;
static uint32_t readTrackTick() { return trackTick; }

int trackSong(const std::vector<float>& stereo, int rate, double fps, TrackResult* result,
              bool keepFrames) {
  *result = TrackResult{};
  resetSound();
  setTickSource(readTrackTick);
  // The buffers and trackTick are shared by all calls, so two songs must not be tracked at the
  // same time.
  static SoundFrame sound;
  static float window[kWindowFrames * 2];
  int64_t frames = static_cast<int64_t>(stereo.size() / 2);
  // Whole frames only: 40 s at 60 fps makes 2400. Times and window centres are worked out from k
  // each time, so rounding never adds up.
  int64_t count = static_cast<int64_t>(static_cast<double>(frames) / rate * fps);
  for (int64_t k = 0; k < count; k++) {
    // The frame's time and its window, as the player's offline render takes them.
    int64_t ms = static_cast<int64_t>(static_cast<double>(k) * 1000 / fps);
    songWindow(stereo, static_cast<int64_t>(static_cast<double>(k) * rate / fps), window);
    if (analyseWindow(window, &sound) != 0) {
      // The tick source is put back to null on this way out too, so that trackTick isn't left in
      // use as the clock.
      setTickSource(nullptr);
      return -1;
    }
    // Set before analyseSound, so that a clock read during the analysis gives this frame's time
    // and not the last one's.
    trackTick = static_cast<uint32_t>(ms);
    analyseSound(sound.leftWave, sound.rightWave, sound.leftSpectrum, sound.rightSpectrum);
    // Beats are noted in unrounded seconds, not the whole ms of the tick: frame 1 at 60 fps is
    // 0.01667 s here but 16 ms there.
    double t = static_cast<double>(k) / fps;
    if (musicBeatNow()) result->beats.push_back(t);
    if (musicValues().value[MusicOnset] >= 1.0) result->onsets.push_back(t);
    if (keepFrames) result->frames.push_back(musicValues());
  }
  result->tempo = musicValues().value[MusicTempo];
  resetSoundArrays();
  setTickSource(nullptr);
  return 0;
}

}  // namespace gloam::songs
