// Decoding files through FFmpeg's libraries: every common format and the
// sound of a video with their tags, exact samples from a lossless file,
// files cut short playing what they hold, sound whose layout, rate or
// sample format changes in mid-stream, 5.1 downmixed, a file that changes
// under the player, tags cut between characters, and paths that are not
// regular files refused without blocking. The fixtures
// are made by the ffmpeg program in a folder of the test's own.
#include "player/audio_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace gloam {
namespace {

constexpr const char* kTitle = "Björk Ωμέγα";       // Latin, Greek
constexpr const char* kArtist = "Café Тест 東京";  // Latin, Cyrillic, CJK

class Decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/gloam-decode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder); }

  // Runs ffmpeg with the arguments, writing folder/name: the path.
  static std::string make(const std::string& name, const std::string& arguments) {
    std::string path = folder + "/" + name;
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " '" +
                          path + "' 2>" + folder + "/ffmpeg.err";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }

  // Two seconds of a 440 Hz sine at 0.125 in the given codec, tagged.
  static std::string tagged(const std::string& name, const std::string& codec) {
    return make(name, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 " + codec +
                          " -metadata title='" + kTitle + "' -metadata artist='" + kArtist + "'");
  }

  static std::string folder;
};

std::string Decode::folder;

struct Heard {
  int64_t inside;  // frames the reads found inside the sound
  double rms;      // of the left channel
  bool twin;       // left and right equal throughout
};

// Reads the whole track front to back in blocks, as the audio device does.
Heard listen(const AudioTrack* track) {
  Heard heard = {0, 0.0, true};
  std::vector<float> block(4096 * 2);
  double energy = 0.0;
  for (int64_t at = 0;; at += 4096) {
    int n = readTrackFrames(track, at, 4096, block.data());
    for (int i = 0; i < n; i++) {
      energy += block[i * 2] * block[i * 2];
      heard.twin = heard.twin && block[i * 2] == block[i * 2 + 1];
    }
    heard.inside += n;
    if (n < 4096) break;
  }
  heard.rms = heard.inside > 0 ? sqrt(energy / heard.inside) : 0.0;
  return heard;
}

TEST_F(Decode, EveryCommonFormatWithItsTags) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"m4a", tagged("song.m4a", "-c:a aac -b:a 128k")},
      {"mp3 with ID3", tagged("song.mp3", "-c:a libmp3lame -id3v2_version 3")},
      {"opus", tagged("song.opus", "-c:a libopus")},
      {"ogg vorbis", tagged("song.ogg", "-c:a libvorbis")},
      {"flac", tagged("song.flac", "-c:a flac")},
      {"wav", tagged("song.wav", "-c:a pcm_s16le")},
      {"sound of an mp4 video",
       make("clip.mp4", "-f lavfi -i testsrc=size=64x36:rate=10:duration=2 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -c:a aac "
                        "-shortest -metadata title='" + std::string(kTitle) +
                        "' -metadata artist='" + kArtist + "'")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrack track;
    char error[512];
    ASSERT_EQ(loadAudioFile(c.path.c_str(), &track, error, sizeof error), 0) << error;
    EXPECT_STREQ(track.title, kTitle);
    EXPECT_STREQ(track.artist, kArtist);
    ASSERT_EQ(measureTrackLength(&track), 0);
    // Encoders pad a little; Opus plays at 48 kHz.
    EXPECT_NEAR(static_cast<double>(track.frames) / track.sampleRate, 2.0, 0.1);
    Heard heard = listen(&track);
    EXPECT_NEAR(static_cast<double>(heard.inside) / track.sampleRate, 2.0, 0.1);
    EXPECT_NEAR(heard.rms, 0.125 / sqrt(2.0), 0.015);  // the sine's level survives
    EXPECT_TRUE(heard.twin);                          // mono feeds both channels
    releaseTrack(&track);
  }
}

TEST_F(Decode, LosslessSamplesExactlyAndStereoKept) {
  std::string path = make("exact.wav",
                          "-f lavfi -i aevalsrc='0.5*sin(2*PI*441*t)|-0.25':s=22050:d=1 "
                          "-c:a pcm_f32le");
  AudioTrack track;
  char error[512];
  ASSERT_EQ(loadAudioFile(path.c_str(), &track, error, sizeof error), 0) << error;
  EXPECT_EQ(track.sampleRate, 22050);
  EXPECT_EQ(track.frames, 22050);
  EXPECT_STREQ(track.title, "");
  float frames[3 * 2];
  // Read out of order: far ahead, then back to the start.
  ASSERT_EQ(readTrackFrames(&track, 22049, 3, frames), 1);
  EXPECT_FLOAT_EQ(frames[1], -0.25f);
  EXPECT_EQ(frames[2], 0.0f);  // past the end: silence
  ASSERT_EQ(readTrackFrames(&track, -1, 3, frames), 2);
  EXPECT_EQ(frames[0], 0.0f);  // before the start: silence
  EXPECT_NEAR(frames[2 * 2], 0.5 * sin(2 * M_PI * 441 / 22050.0), 1e-6);
  EXPECT_FLOAT_EQ(frames[2 * 2 + 1], -0.25f);
  releaseTrack(&track);
}

TEST_F(Decode, FilesCutShortPlayWhatTheyHold) {
  struct Case {
    const char* name;
    const char* codec;
  } cases[] = {
      {"cut.ogg", "-c:a libvorbis"},
      {"cut.opus", "-c:a libopus"},
      {"cut.flac", "-c:a flac"},
      {"cut.mp3", "-c:a libmp3lame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noise keeps the bit rate even, so half the bytes hold about half the time.
    std::string path = make(c.name, "-f lavfi -i anoisesrc=sample_rate=44100:duration=4:amplitude=0.3 " +
                                        std::string(c.codec));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_EQ(truncate(path.c_str(), info.st_size / 2), 0);
    AudioTrack track;
    char error[512];
    ASSERT_EQ(loadAudioFile(path.c_str(), &track, error, sizeof error), 0) << error;
    ASSERT_EQ(measureTrackLength(&track), 0);
    // What is left, about half of the four seconds, plays, and the length
    // measured is the length heard, give or take the packet that was cut.
    double seconds = static_cast<double>(track.frames) / track.sampleRate;
    EXPECT_GT(seconds, 0.75);
    EXPECT_LT(seconds, 3.0);
    Heard heard = listen(&track);
    double heardSeconds = static_cast<double>(heard.inside) / track.sampleRate;
    EXPECT_NEAR(heardSeconds, seconds, 0.15);
    EXPECT_GT(heard.rms, 0.05);
    releaseTrack(&track);
  }
}

// Left-channel level over the frames [from, to) of the track.
double levelBetween(const AudioTrack* track, int64_t from, int64_t to) {
  std::vector<float> block(static_cast<size_t>(to - from) * 2);
  readTrackFrames(track, from, static_cast<int>(to - from), block.data());
  double energy = 0.0;
  for (int64_t i = 0; i < to - from; i++) energy += block[i * 2] * block[i * 2];
  return sqrt(energy / static_cast<double>(to - from));
}

// Two files of one stream joined end to end, the way streams are cut and
// concatenated: the second half's layout, rate or sample format differs
// from the first's. The whole plays at the first half's rate, the second
// half heard at its own length and level.
TEST_F(Decode, SoundThatChangesInMidStreamPlaysOn) {
  struct Case {
    const char* name;
    std::string first, second;  // ffmpeg arguments of each half, one second long
  } cases[] = {
      // Stereo halves have the sine at its full level in both channels.
      {"layout.mp3", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 64k -f mp3",
       "-ac 1 -ar 44100 -c:a libmp3lame -b:a 32k -f mp3"},
      {"layout.aac", "-ac 2 -ar 44100 -c:a aac -b:a 64k -f adts",
       "-ac 1 -ar 44100 -c:a aac -b:a 32k -f adts"},
      {"rate.mp3", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 64k -f mp3",
       "-ac 1 -ar 8000 -c:a libmp3lame -b:a 16k -f mp3"},
      {"format.m2ts", "-ac 2 -ar 48000 -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1",
       "-ac 1 -ar 96000 -sample_fmt s32 -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 "
       "-output_ts_offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 ";
    std::string a = make(std::string("a-") + c.name, sine + "-af 'pan=stereo|c0=c0|c1=c0' " + c.first);
    std::string b = make(std::string("b-") + c.name, sine + c.second);
    std::string joined = folder + "/" + c.name;
    ASSERT_EQ(system(("cat '" + a + "' '" + b + "' > '" + joined + "'").c_str()), 0);
    AudioTrack track;
    char error[512];
    ASSERT_EQ(loadAudioFile(joined.c_str(), &track, error, sizeof error), 0) << error;
    int rate = track.sampleRate;
    Heard heard = listen(&track);
    EXPECT_NEAR(static_cast<double>(heard.inside) / rate, 2.0, 0.15);
    // Each half at the sine's level, the second at its own rate resampled.
    EXPECT_NEAR(levelBetween(&track, rate / 4, rate * 3 / 4), 0.125 / sqrt(2.0), 0.02);
    EXPECT_NEAR(levelBetween(&track, rate * 5 / 4, rate * 7 / 4), 0.125 / sqrt(2.0), 0.02);
    releaseTrack(&track);
  }
}

// More than two channels are downmixed, not cut to the first two: a centre
// channel reaches both sides, a left one the left side only.
TEST_F(Decode, SurroundIsDownmixedToStereo) {
  struct Case {
    const char* name;
    const char* channels;  // FL|FR|FC|LFE|BL|BR
    bool left, right;
  } cases[] = {
      {"centre.flac", "0|0|0.5*sin(2*PI*440*t)|0|0|0", true, true},
      {"left.flac", "0.5*sin(2*PI*440*t)|0|0|0|0|0", true, false},
      {"back-right.flac", "0|0|0|0|0|0.5*sin(2*PI*440*t)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, std::string("-f lavfi -i aevalsrc='") + c.channels +
                                        "':c=5.1:s=44100:d=1 -c:a flac");
    AudioTrack track;
    char error[512];
    ASSERT_EQ(loadAudioFile(path.c_str(), &track, error, sizeof error), 0) << error;
    std::vector<float> frames(22050 * 2);
    ASSERT_EQ(readTrackFrames(&track, 0, 22050, frames.data()), 22050);
    double side[2] = {0, 0};
    for (int i = 0; i < 22050; i++)
      for (int k = 0; k < 2; k++) side[k] += frames[i * 2 + k] * frames[i * 2 + k];
    EXPECT_EQ(sqrt(side[0] / 22050) > 0.05, c.left) << sqrt(side[0] / 22050);
    EXPECT_EQ(sqrt(side[1] / 22050) > 0.05, c.right) << sqrt(side[1] / 22050);
    if (c.left && c.right) {
      EXPECT_NEAR(side[0], side[1], 1e-6 * side[0]);
    }
    releaseTrack(&track);
  }
}

// A file emptied under the player while it plays: going back past what is
// held cannot start its decoding again, so the sound ends there, said once.
TEST_F(Decode, AFileThatChangesUnderThePlayerEndsItsSound) {
  // Longer than the frames a stream holds, so going back decodes again.
  std::string path = make("long.flac", "-f lavfi -i sine=frequency=100:sample_rate=8000:duration=140 "
                                       "-c:a flac");
  AudioTrack track;
  char error[512];
  ASSERT_EQ(loadAudioFile(path.c_str(), &track, error, sizeof error), 0) << error;
  std::vector<float> frames(1024 * 2);
  ASSERT_EQ(readTrackFrames(&track, 8000 * 135, 1024, frames.data()), 1024);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readTrackFrames(&track, 0, 1024, frames.data()), 0);
  EXPECT_EQ(readTrackFrames(&track, 0, 1024, frames.data()), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("gloam: cannot go back in the sound: " + path), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  for (float v : frames) EXPECT_EQ(v, 0.0f);
  releaseTrack(&track);
}

TEST_F(Decode, LongTagsAreCutBetweenCharacters) {
  std::string title;
  for (int i = 0; i < 200; i++) title += "é";  // 400 bytes
  std::string artist = "a";
  for (int i = 0; i < 100; i++) artist += "東";  // 301 bytes
  std::string path = make("long.flac", "-f lavfi -i sine=duration=0.2 -c:a flac -metadata title='" +
                                           title + "' -metadata artist='" + artist + "'");
  AudioTrack track;
  char error[512];
  ASSERT_EQ(loadAudioFile(path.c_str(), &track, error, sizeof error), 0) << error;
  EXPECT_EQ(strlen(track.title), 254u);  // 127 whole characters of two bytes
  EXPECT_EQ(title.compare(0, 254, track.title), 0);
  EXPECT_EQ(strlen(track.artist), 253u);  // "a" and 84 characters of three bytes
  EXPECT_EQ(artist.compare(0, 253, track.artist), 0);
  releaseTrack(&track);
}

TEST_F(Decode, WhatIsNotASoundFileIsRefusedInOneLine) {
  std::string fifo = folder + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // an open that blocked would hang the test here
  std::string text = folder + "/notes.wav";
  FILE* f = fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a sound at all\n", f);
  fclose(f);
  std::string picture = make("still.png", "-f lavfi -i testsrc=size=32x32 -frames:v 1");
  std::string empty = folder + "/empty.flac";
  fclose(fopen(empty.c_str(), "w"));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/nonexistent/song.wav", "No such file"},
      {folder, "is a directory"},
      {fifo, "is a pipe"},
      {"/dev/zero", "is a device"},
      {text, "not an audio file"},
      {picture, "no sound in it"},
      {empty, "not an audio file"},
  };
  for (const Case& c : cases) {
    AudioTrack track;
    char error[512];
    EXPECT_EQ(loadAudioFile(c.path.c_str(), &track, error, sizeof error), -1) << c.path;
    EXPECT_NE(strstr(error, c.reason), nullptr) << error;
    EXPECT_EQ(strncmp(error, c.path.c_str(), c.path.size()), 0) << error;  // names the file
    EXPECT_EQ(strchr(error, '\n'), nullptr);
    EXPECT_EQ(track.stream, nullptr);
  }
}

TEST_F(Decode, WavForTheEncoderIsPaddedWithSilence) {
  AudioTrack track;
  ASSERT_EQ(allocateTrack(&track, 3, 8000), 0);
  for (int i = 0; i < 6; i++) track.samples[i] = 0.5f;
  track.samples[5] = 2.0f;  // clips
  std::string path = folder + "/for-encoder.wav";
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(writeTrackWav(&track, 10, fileno(out)), 0);
  fclose(out);
  AudioTrack back;
  char error[512];
  ASSERT_EQ(loadAudioFile(path.c_str(), &back, error, sizeof error), 0) << error;
  EXPECT_EQ(back.frames, 10);
  float frames[10 * 2];
  EXPECT_EQ(readTrackFrames(&back, 0, 10, frames), 10);
  EXPECT_NEAR(frames[2 * 2], 0.5f, 1e-3);
  EXPECT_NEAR(frames[2 * 2 + 1], 1.0f, 1e-3);
  EXPECT_EQ(frames[3 * 2], 0.0f);

  // A stream is written through a decoder of its own, from its start,
  // whatever its readers hold.
  std::string copy = folder + "/copy.wav";
  ASSERT_EQ(readTrackFrames(&back, 8, 2, frames), 2);
  out = fopen(copy.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(writeTrackWav(&back, 4, fileno(out)), 0);
  fclose(out);
  AudioTrack again;
  ASSERT_EQ(loadAudioFile(copy.c_str(), &again, error, sizeof error), 0) << error;
  EXPECT_EQ(again.frames, 4);
  EXPECT_EQ(readTrackFrames(&again, 0, 4, frames), 4);
  EXPECT_NEAR(frames[0], 0.5f, 1e-3);
  releaseTrack(&again);
  releaseTrack(&back);
  releaseTrack(&track);
}

}  // namespace
}  // namespace gloam
