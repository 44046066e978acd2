// Tests of the music analysis: band levels of tones in either channel, the
// automatic gain, onsets of a click track at their frames, tempo and beats
// of generated songs at 30 and 60 frames a second, determinism, and the
// music variables a script gets only when it asks for them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/beat_songs.h"
#include "engine/library.h"
#include "engine/music.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "host/pipeline.h"
#include "hostkit/analysis.h"
#include "platform/clock.h"
#include "script/compiler.h"
#include "script/eval.h"
#include "script/random.h"
#include "script/script.h"
#include "tests/test_support.h"

namespace gloam {
namespace {

using songs::kSongRate;

constexpr double kTwoPi = 6.283185307179586;

// Seconds of a sine of freq Hz at amplitude in each channel (0 Hz: silence).
std::vector<float> tones(double seconds, double leftHz, double rightHz, double amplitude) {
  size_t frames = static_cast<size_t>(seconds * kSongRate);
  std::vector<float> out(frames * 2);
  for (size_t n = 0; n < frames; n++) {
    double t = static_cast<double>(n) / kSongRate;
    out[2 * n] = leftHz > 0 ? static_cast<float>(amplitude * std::sin(kTwoPi * leftHz * t)) : 0.0f;
    out[2 * n + 1] = rightHz > 0 ? static_cast<float>(amplitude * std::sin(kTwoPi * rightHz * t)) : 0.0f;
  }
  return out;
}

// The mean of one music value over frames first to end - 1.
double meanOf(const songs::TrackResult& r, int value, size_t first, size_t end) {
  double sum = 0;
  for (size_t k = first; k < end; k++) sum += r.frames[k].value[value];
  return sum / static_cast<double>(end - first);
}

TEST(MusicTest, TonesLightTheirOwnBandInTheirOwnChannel) {
  struct Case {
    const char* what;
    double leftHz, rightHz;
    double leftBass, leftTreble, rightBass, rightTreble;  // expected, each 0 or 1
  };
  const Case cases[] = {
      {"60 Hz left, 5 kHz right", 60, 5000, 1, 0, 0, 1},
      {"5 kHz left, 60 Hz right", 5000, 60, 0, 1, 1, 0},
      {"60 Hz in both", 60, 60, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (double fps : {30.0, 60.0}) {
      songs::TrackResult r;
      ASSERT_EQ(songs::trackSong(tones(4, c.leftHz, c.rightHz, 0.5), kSongRate, fps, &r, true), 0);
      size_t from = r.frames.size() / 2, end = r.frames.size();
      // A steady tone sits at its band's reference: 1; the other bands stay dark.
      EXPECT_NEAR(meanOf(r, MusicLeftBass, from, end), c.leftBass, 0.05) << fps;
      EXPECT_NEAR(meanOf(r, MusicLeftTreble, from, end), c.leftTreble, 0.05) << fps;
      EXPECT_NEAR(meanOf(r, MusicRightBass, from, end), c.rightBass, 0.05) << fps;
      EXPECT_NEAR(meanOf(r, MusicRightTreble, from, end), c.rightTreble, 0.05) << fps;
      EXPECT_NEAR(meanOf(r, MusicMidBass, from, end), (c.leftBass + c.rightBass) / 2, 0.05);
      EXPECT_LT(meanOf(r, MusicMiddle, from, end), 0.15) << "middle band stays dark";
      EXPECT_NEAR(meanOf(r, MusicLoudness, from, end), 1.0, 0.05);
    }
  }
}

TEST(MusicTest, SilenceReadsZero) {
  songs::TrackResult r;
  ASSERT_EQ(songs::trackSong(tones(2, 0, 0, 0), kSongRate, 60, &r, true), 0);
  for (int v = 0; v < MusicValueCount; v++) EXPECT_EQ(r.frames.back().value[v], 0.0) << musicName(v);
}

TEST(MusicTest, TheSameMusic20dBQuieterReadsTheSameOnceSettled) {
  songs::SongSpec spec = *songs::findSong("steady-124-fourfloor");
  spec.seconds = 16;
  songs::Song song = songs::makeSong(spec);
  std::vector<float> quiet = song.samples;
  for (float& s : quiet) s *= 0.1f;
  for (double fps : {30.0, 60.0}) {
    songs::TrackResult loud, soft;
    ASSERT_EQ(songs::trackSong(song.samples, kSongRate, fps, &loud, true), 0);
    ASSERT_EQ(songs::trackSong(quiet, kSongRate, fps, &soft, true), 0);
    ASSERT_EQ(loud.frames.size(), soft.frames.size());
    // Second by second from 8 s on, each level within 10% of the loud one's.
    size_t second = static_cast<size_t>(fps);
    for (size_t from = 8 * second; from + second <= loud.frames.size(); from += second) {
      for (int v : {MusicLeftBass, MusicRightTreble, MusicBass, MusicMiddle, MusicTreble, MusicLoudness}) {
        double a = meanOf(loud, v, from, from + second), b = meanOf(soft, v, from, from + second);
        EXPECT_NEAR(b, a, 0.1 * a) << musicName(v) << " at " << from / second << " s, " << fps << " fps";
      }
    }
  }
}

TEST(MusicTest, OnsetsOfAClickTrackFallOnTheFramesThatFirstHearThem) {
  // Clicks of 60 ms of decaying noise at uneven times, over silence.
  const double clicks[] = {1.0, 1.37, 2.05, 2.5, 3.11, 3.6, 4.26, 5.0};
  std::vector<float> audio(static_cast<size_t>(6 * kSongRate) * 2, 0.0f);
  uint32_t noise = 1;
  for (double at : clicks) {
    size_t start = static_cast<size_t>(at * kSongRate);
    for (size_t i = 0; i < static_cast<size_t>(0.06 * kSongRate); i++) {
      noise = noise * 1664525u + 1013904223u;
      float v = static_cast<float>((static_cast<double>(noise >> 8) / 8388608.0 - 1.0) *
                                   0.8 * std::exp(-static_cast<double>(i) / (0.012 * kSongRate)));
      audio[2 * (start + i)] = v;
      audio[2 * (start + i) + 1] = v;
    }
  }
  for (double fps : {30.0, 60.0}) {
    songs::TrackResult r;
    ASSERT_EQ(songs::trackSong(audio, kSongRate, fps, &r), 0);
    // A click is first heard by the first frame whose window, 512 samples
    // centred on the frame's time, reaches its start.
    std::vector<double> expected;
    for (double at : clicks) {
      int64_t k = 0;
      while (static_cast<int64_t>(k * kSongRate / fps) + 256 <= static_cast<int64_t>(at * kSongRate)) k++;
      expected.push_back(k / fps);
    }
    ASSERT_EQ(r.onsets.size(), expected.size()) << fps << " fps";
    for (size_t i = 0; i < expected.size(); i++) EXPECT_DOUBLE_EQ(r.onsets[i], expected[i]) << i;
  }
}

TEST(MusicTest, TempoOfSteadySongsWithinTwoPercent) {
  for (const char* name : {"steady-070-halftime", "steady-095-backbeat", "steady-124-fourfloor",
                           "steady-140-backbeat", "steady-174-breakbeat"}) {
    songs::SongSpec spec = *songs::findSong(name);
    spec.seconds = 20;
    songs::Song song = songs::makeSong(spec);
    for (double fps : {30.0, 60.0}) {
      songs::TrackResult r;
      ASSERT_EQ(songs::trackSong(song.samples, kSongRate, fps, &r), 0);
      EXPECT_NEAR(r.tempo, spec.bpm, 0.02 * spec.bpm) << name << " at " << fps << " fps";
    }
  }
}

TEST(MusicTest, BeatsOfASteadyAndAHardSongScoreAboveTheirFloors) {
  struct Case {
    const char* name;
    double floor;
  };
  for (const Case& c : {Case{"steady-124-fourfloor", 0.95}, Case{"hard-100-syncopated", 0.85}}) {
    songs::SongSpec spec = *songs::findSong(c.name);
    spec.seconds = 25;
    songs::Song song = songs::makeSong(spec);
    for (double fps : {30.0, 60.0}) {
      songs::TrackResult r;
      ASSERT_EQ(songs::trackSong(song.samples, kSongRate, fps, &r), 0);
      EXPECT_GE(songs::beatFMeasure(r.beats, song.beats), c.floor) << c.name << " at " << fps << " fps";
    }
  }
}

TEST(MusicTest, TheSameSoundGivesTheSameValues) {
  songs::SongSpec spec = *songs::findSong("hard-110-shuffle");
  spec.seconds = 12;
  songs::Song song = songs::makeSong(spec);
  songs::TrackResult a, b;
  ASSERT_EQ(songs::trackSong(song.samples, kSongRate, 60, &a, true), 0);
  ASSERT_EQ(songs::trackSong(song.samples, kSongRate, 60, &b, true), 0);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(MusicValues)), 0);
  EXPECT_EQ(a.beats, b.beats);
  EXPECT_FALSE(a.beats.empty());
}

TEST(MusicTest, AHoldThatIsOverWaitsForTheBeatOnlyWhenAsked) {
  songs::SongSpec spec = *songs::findSong("steady-124-fourfloor");
  spec.seconds = 8;
  songs::Song song = songs::makeSong(spec);
  songs::TrackResult r;
  ASSERT_EQ(songs::trackSong(song.samples, kSongRate, 60, &r), 0);
  int32_t period = musicBeatPeriodMs();
  ASSERT_NEAR(period, 60000 / 124, 10) << "the tracker has locked";
  const int32_t now = 5000;
  settings().value[BeatChangeLooks] = 0;
  EXPECT_TRUE(holdMayEnd(now, now)) << "the setting off: at once";
  settings().value[BeatChangeLooks] = 1;
  // Between beats the hold waits, but never past one beat period.
  EXPECT_EQ(holdMayEnd(now, now), musicBeatNow());
  EXPECT_EQ(holdMayEnd(now - period + 1, now), musicBeatNow());
  EXPECT_TRUE(holdMayEnd(now - period, now));
  resetSound();
  EXPECT_TRUE(holdMayEnd(now, now)) << "no tempo yet: at once";
  resetSettings();
}

// What the module showed in one frame of a song: its tick, whether a tracked
// beat fell in it, the beat period, and whether the colour layer evaluated
// its script afresh, which a script that never reads the time does only on
// a frame in which a hold or a cross-fade begins.
struct LookFrame {
  int32_t ms;
  bool beat;
  int32_t period;
  bool fresh;
};

// The module's own frame on a virtual clock, fed a song's SoundFrames at
// 60 frames a second, in a folder whose colour library is one script that
// counts its evaluations; holds of a quarter second (mayhem's) and short
// fades, so that a song of seconds changes looks many times.
class LookChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::makeTempDir("gloam-beat-looks-", &dir));
    ASSERT_NO_FATAL_FAILURE(test::enterDir(dir, &home));
    for (const char* folder : {"Moves", "Color", "WaveForm", "Particle"}) ASSERT_EQ(mkdir(folder, 0755), 0);
    ASSERT_NO_FATAL_FAILURE(test::writeFile("Color/count.scs", "(declare color (set $calls (+ $calls 1)) (set $r 1))"));
  }
  void TearDown() override {
    resetEngine();
    ASSERT_NO_FATAL_FAILURE(test::leaveDir(home));
    ASSERT_EQ(test::removeTree(dir), 0);
  }
  std::vector<LookFrame> play(const songs::Song& song, bool onTheBeat) {
    resetEngine();
    test::fakeNow = 0;
    test::fakeStep = 0;
    setTickSource(test::fakeTick);
    seedRandom(5);
    settings().value[TotalMayhem] = 1;
    settings().value[ColormapFade] = 3;
    settings().value[LetterBoxPercent] = 100;
    settings().value[DisableTitleScreen] = 1;
    settings().value[BeatChangeLooks] = onTheBeat;
    loadAllLibraries();
    Script* script = libraryScript(Color, 0);
    std::vector<LookFrame> shown;
    if (!script) return shown;
    std::vector<uint32_t> pixels(64 * 48);
    static SoundFrame sound;
    static float window[kWindowFrames * 2];
    constexpr int kFps = 60;
    double calls = 0;
    for (int64_t k = 0; k < song.frames() * kFps / kSongRate; k++) {
      songs::songWindow(song.samples, k * kSongRate / kFps, window);
      if (analyseWindow(window, &sound) != 0) return {};
      int32_t ms = static_cast<int32_t>(1000 + k * 1000 / kFps);
      test::fakeNow = static_cast<uint32_t>(ms);
      renderFrame(pixels.data(), 64, 48, 64, &sound);
      double now = getVariable(script, "calls");
      shown.push_back({ms, musicBeatNow(), musicBeatPeriodMs(), now != calls});
      calls = now;
    }
    return shown;
  }
  std::string dir, home;
};

TEST_F(LookChanges, ACrossFadeWaitsForTheTrackedBeatOnlyWhenAsked) {
  songs::SongSpec spec = *songs::findSong("steady-124-fourfloor");
  spec.seconds = 20;
  songs::Song song = songs::makeSong(spec);
  constexpr int32_t kHold = 250;  // ms, mayhem's
  for (bool onTheBeat : {true, false}) {
    SCOPED_TRACE(onTheBeat ? "Change Looks on the Beat" : "at the hold's end");
    std::vector<LookFrame> shown = play(song, onTheBeat);
    ASSERT_FALSE(shown.empty());
    // The layer's changes alternate: a hold begins (the first frame's pick,
    // then each fade's end), then the fade after it.
    std::vector<size_t> changes;
    for (size_t k = 0; k < shown.size(); k++)
      if (shown[k].fresh) changes.push_back(k);
    ASSERT_GE(changes.size(), 20u);
    ASSERT_EQ(changes[0], 0u);
    int waited = 0, onBeats = 0, lockedFades = 0;
    for (size_t i = 1; i < changes.size(); i += 2) {
      int32_t end = shown[changes[i - 1]].ms + kHold;
      size_t first = changes[i - 1];
      while (shown[first].ms < end) first++;  // the first frame past the hold
      const LookFrame& fade = shown[changes[i]];
      SCOPED_TRACE(testing::Message() << "fade at " << fade.ms << " ms, hold over at " << end << " ms");
      if (!onTheBeat || shown[first].period == 0) {
        EXPECT_EQ(changes[i], first) << "starts as the hold ends";
        continue;
      }
      // Waiting for the beat: it starts on the first frame with a beat or at
      // the longest wait, whichever comes first, and never before the end.
      lockedFades++;
      int32_t longest = std::min<int32_t>(fade.period, 1000);
      EXPECT_GE(changes[i], first);
      EXPECT_TRUE(fade.beat || fade.ms - end >= longest) << "a beat, or the longest wait";
      EXPECT_LE(fade.ms - end, longest + 17);
      for (size_t k = first; k < changes[i]; k++) EXPECT_FALSE(shown[k].beat) << "a beat passed at " << shown[k].ms;
      waited += changes[i] > first;
      onBeats += fade.beat;
    }
    if (onTheBeat) {
      EXPECT_GE(lockedFades, 8);
      EXPECT_GE(onBeats, lockedFades * 3 / 4) << "most changes land on a beat";
      EXPECT_GE(waited, lockedFades / 2) << "most hold ends fall between beats";
    }
  }
}

// A script of the text, compiled; released by the caller.
Script* compiled(const char* text) { return compileText(text, std::strlen(text), "music.scs"); }

TEST(MusicTest, OnlyAScriptThatSetsUseMusicGetsTheMusicVariables) {
  const char* with = "(declare init (set $useMusic 1) (set $Bass -5) (set $Tempo -5))";
  const char* without = "(declare init (set $Bass -5) (set $Tempo -5) (set $Beat -5))";
  // Sound with a steady beat, so every value has something to show.
  songs::SongSpec spec = *songs::findSong("steady-124-fourfloor");
  spec.seconds = 8;
  songs::Song song = songs::makeSong(spec);
  songs::TrackResult r;
  ASSERT_EQ(songs::trackSong(song.samples, kSongRate, 60, &r), 0);
  ASSERT_GT(musicValues().value[MusicTempo], 0.0) << "the tracker has locked";
  for (const char* text : {with, without}) {
    SCOPED_TRACE(text);
    Script* script = compiled(text);
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(runBlock(script, "init"), 0);
    SoundBinding sound;
    bindSoundVariables(script, &sound);
    refreshSoundVariables(&sound);
    bool music = text == with;
    for (int v = 0; v < MusicValueCount; v++) {
      double expected = musicValues().value[v];
      double seen = getVariable(script, musicName(v));
      if (music) {
        EXPECT_EQ(seen, expected) << musicName(v);
      } else if (v <= MusicMidTreble) {
        EXPECT_EQ(seen, 0.0) << musicName(v) << " stays 0";
      } else {
        double set = (v == MusicBass || v == MusicTempo || v == MusicBeat) ? -5 : 0;
        EXPECT_EQ(seen, set) << musicName(v) << " is an ordinary variable";
      }
    }
    releaseScript(script);
  }
  resetSound();
}

}  // namespace
}  // namespace gloam
