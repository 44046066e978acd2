// What a render writes, seen as its users see it: videos whose bit rate
// follows --quality and whose container carries the song's tags (read back
// by ffprobe), output options refused before any work, folders of frames
// that are the same bytes on one writer and on four, and the seed a song
// gives itself. The songs are made by the ffmpeg program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "player/audio_source.h"
#include "player/render.h"

namespace gloam {
namespace {

namespace fs = std::filesystem;

class PlayerVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/gloam-video-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Two songs of three seconds: chords that differ, each tagged.
    song("a.flac", "sine=frequency=220:duration=3", "Song A", "Artist A");
    song("b.flac", "sine=frequency=330:duration=3", "Song B", "Artist B");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static void song(const std::string& name, const std::string& source, const std::string& title,
                   const std::string& artist) {
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " +
                          source + " -ac 2 -metadata title='" + title + "' -metadata artist='" +
                          artist + "' '" + dir + "/" + name + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
  }
  // Runs the player with args and its own settings folder: the exit status;
  // standard error goes to dir/err.
  static int gloam(const std::string& args) {
    std::string command = "XDG_CONFIG_HOME='" + dir + "/config' '" GLOAM_PLAYER_PROGRAM "' " +
                          args + " 2>'" + dir + "/err'";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What ffprobe says of one entry of the file, as "key=value" lines.
  static std::string probe(const std::string& path, const std::string& entries) {
    std::string out = dir + "/probe";
    std::string command = "ffprobe -v error -select_streams v:0 -show_entries " + entries +
                          " -of default=nw=1 '" + path + "' >'" + out + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return read(out);
  }
  static long videoBitRate(const std::string& path) {
    std::string text = probe(path, "stream=bit_rate");
    size_t at = text.find("bit_rate=");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 9);
  }
  static std::string dir;
};

std::string PlayerVideo::dir;

// Each quality keeps under its ceiling (0.05, 0.12 and 0.25 bits a pixel a
// frame), the sizes rise from low to lossless, and --crf goes its own way.
TEST_F(PlayerVideo, QualitiesSetTheBitRate) {
  const char* qualities[] = {"low", "medium", "high", "lossless"};
  const double bitsPerPixel[] = {0.05, 0.12, 0.25, 0};
  long last = 0;
  for (int q = 0; q < 4; q++) {
    SCOPED_TRACE(qualities[q]);
    std::string out = dir + "/" + qualities[q] + ".mp4";
    ASSERT_EQ(gloam(std::string("render --demo --seconds 3 --size 320x180 --fps 30 --quality ") +
                    qualities[q] + " -o " + out),
              0)
        << read(dir + "/err");
    long rate = videoBitRate(out);
    double ceiling = bitsPerPixel[q] * 320 * 180 * 30;
    if (ceiling > 0) {
      EXPECT_LE(rate, 1.3 * ceiling);
    }
    EXPECT_GT(rate, last);
    last = rate;
  }
  EXPECT_NE(probe(dir + "/lossless.mp4", "stream=pix_fmt").find("yuv444p"), std::string::npos);
  ASSERT_EQ(gloam("render --demo --seconds 3 --size 320x180 --fps 30 --crf 10 -o " + dir +
                  "/crf.mp4"),
            0)
      << read(dir + "/err");
  EXPECT_GT(videoBitRate(dir + "/crf.mp4"), videoBitRate(dir + "/high.mp4"));
}

// The song's title and artist are in every container's metadata.
TEST_F(PlayerVideo, TagsGoIntoTheContainer) {
  for (const char* extension : {".mp4", ".mkv", ".webm", ".mov"}) {
    SCOPED_TRACE(extension);
    std::string out = dir + "/tagged" + extension;
    ASSERT_EQ(gloam("render " + dir + "/a.flac --seconds 1 --size 160x90 --fps 30 -o " + out), 0)
        << read(dir + "/err");
    // Matroska spells its tags in capitals.
    std::string tags = probe(out, "format_tags");
    for (char& c : tags) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(tags.find("title=song a"), std::string::npos) << tags;
    EXPECT_NE(tags.find("artist=artist a"), std::string::npos) << tags;
  }
}

// Output options are checked before the sound is read or anything is
// rendered: status 2, one line, nothing written. An odd size is padded with
// a line that says so.
TEST_F(PlayerVideo, OutputOptionsAreRefusedBeforeAnyWork) {
  std::ofstream(dir + "/plain") << "a file";
  const struct {
    std::string args;
    const char* reason;
  } cases[] = {
      {"-o " + dir + "/one.mp4 -o " + dir + "/two.mkv", "one video output a render"},
      {"-o " + dir + "/clip.gif", "cannot tell what to write"},
      {"-o " + dir + "/plain", "not a directory"},
      {"-o " + dir + "/clip.avi --quality lossless", "lossless video and --crf need"},
      {"-o " + dir + "/clip.mp4 --quality best", "bad --quality"},
      {"-o " + dir + "/clip.mp4 --quality high --crf 20", "not both"},
      {"-o " + dir + "/clip.mp4 --crf 52", "bad --crf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(gloam("render " + dir + "/a.flac " + c.args), 2);
    std::string err = read(dir + "/err");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  for (const char* name : {"one.mp4", "two.mkv", "clip.gif", "clip.avi", "clip.mp4"})
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  ASSERT_EQ(gloam("render --demo --frames 2 --size 161x91 -o " + dir + "/odd.mp4"), 0)
      << read(dir + "/err");
  EXPECT_NE(read(dir + "/err").find("162x92"), std::string::npos) << read(dir + "/err");
  EXPECT_NE(probe(dir + "/odd.mp4", "stream=width,height").find("width=162"), std::string::npos);
}

// A folder of frames holds the same bytes whether one thread or four wrote it.
TEST_F(PlayerVideo, FramesAreTheSameForOneAndFourWriters) {
  for (const char* threads : {"1", "4"})
    ASSERT_EQ(gloam(std::string("render --demo --frames 24 --size 192x108 --threads ") + threads +
                    " -o " + dir + "/frames" + threads + "/"),
              0)
        << read(dir + "/err");
  int frames = 0;
  for (auto& e : fs::directory_iterator(dir + "/frames1")) {
    std::string name = e.path().filename();
    ASSERT_TRUE(fs::exists(dir + "/frames4/" + name)) << name;
    EXPECT_EQ(read(e.path()), read(dir + "/frames4/" + name)) << name;
    frames++;
  }
  EXPECT_EQ(frames, 24);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/frames4"), fs::directory_iterator()), 24);
}

// A render without --seed takes the seed its song gives: the same file gives
// the same pictures, and the seed differs with the sound and with the tags.
TEST_F(PlayerVideo, ASongGivesItsOwnSeed) {
  AudioTrack a = {}, b = {};
  char error[512];
  ASSERT_EQ(loadAudioFile((dir + "/a.flac").c_str(), &a, error, sizeof error), 0) << error;
  ASSERT_EQ(loadAudioFile((dir + "/b.flac").c_str(), &b, error, sizeof error), 0) << error;
  uint32_t seedA = songSeed(&a);
  EXPECT_EQ(songSeed(&a), seedA);
  EXPECT_NE(songSeed(&b), seedA);
  snprintf(a.title, sizeof a.title, "%s", "Another title");
  EXPECT_NE(songSeed(&a), seedA);
  releaseTrack(&a);
  releaseTrack(&b);
  // Through the player: twice the same sheet, and the same as --seed with
  // the song's seed; another seed gives another sheet.
  std::string render = "render " + dir + "/a.flac --size 160x90 --fps 30 -o " + dir;
  ASSERT_EQ(gloam(render + "/first.png"), 0) << read(dir + "/err");
  ASSERT_EQ(gloam(render + "/second.png"), 0) << read(dir + "/err");
  ASSERT_EQ(gloam(render + "/told.png --seed " + std::to_string(seedA)), 0);
  ASSERT_EQ(gloam(render + "/other.png --seed " + std::to_string(seedA + 1)), 0);
  EXPECT_EQ(read(dir + "/first.png"), read(dir + "/second.png"));
  EXPECT_EQ(read(dir + "/first.png"), read(dir + "/told.png"));
  EXPECT_NE(read(dir + "/first.png"), read(dir + "/other.png"));
}

}  // namespace
}  // namespace gloam
