// What `gloam play` plays in turn: a folder's sound files in natural order
// with its subfolders among them, an .m3u8 playlist's entries in its order
// (comments, relative and absolute paths, file:// URIs, CRLF, a byte-order
// mark, UTF-8 names; missing entries and streams passed over with a line),
// the shuffle, and the steps with and without repeat.
#include "player/playlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gloam {
namespace {

namespace fs = std::filesystem;

// Gives every test its own temporary folder. The playlist itself is not in the fixture: it is
// state behind the free functions, shared by all tests in the process.
class Playlist : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gloam-playlist-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  // GoogleTest runs this even when an ASSERT has ended the test early, so neither the list nor the
  // folder is carried into the next test.
  void TearDown() override {
    resetPlaylist();
    fs::remove_all(dir);
  }
  // Makes the parent folders as needed and writes a single byte. That is no real sound, so the
  // tests which use it show that files are chosen by name and not by content.
  void touch(const std::string& name) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << "x";
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    // Skips the folder and the slash after it, leaving a name such as f/1.mp3. This relies on
    // every entry starting with dir; a shorter entry would put the pointer past its end.
    for (int i = 0; i < playlistCount(); i++) names.push_back(playlistEntry(i) + dir.size() + 1);
    return names;
  }
  std::string dir;
  char error[512] = "";
};

// A subfolder is sorted among the files by its own name and its contents are put in at that place,
// so Disc 2 comes between Bonus and Track 1. Numbers compare by value and case is ignored. The
// picture, the text file and the hidden file are left out.
TEST_F(Playlist, AFolderInNaturalOrder) {
  for (const char* name : {"album/Track 10.flac", "album/track 2.mp3", "album/Track 1.ogg",
                           "album/cover.jpg", "album/.hidden.mp3", "album/notes.txt",
                           "album/Disc 2/01 Intro.opus", "album/Bonus.M4A"})
    touch(name);
  std::string album = dir + "/album";
  const char* inputs[] = {album.c_str()};
  ASSERT_EQ(buildPlaylist(inputs, 1, error, sizeof error), 0) << error;
  std::vector<std::string> expected = {"album/Bonus.M4A", "album/Disc 2/01 Intro.opus",
                                       "album/Track 1.ogg", "album/track 2.mp3",
                                       "album/Track 10.flac"};
  EXPECT_EQ(entries(), expected);
  // A folder with nothing to play is refused.
  fs::create_directories(dir + "/empty");
  std::string empty = dir + "/empty";
  const char* none[] = {empty.c_str()};
  EXPECT_EQ(buildPlaylist(none, 1, error, sizeof error), -1);
  EXPECT_NE(std::string(error).find("holds no sound files"), std::string::npos) << error;
}

TEST_F(Playlist, APlaylistInItsOrder) {
  for (const char* name : {"music/b.flac", "music/a.flac", "music/Ωμέγα.mp3", "other/c d.wav",
                           "music/sub/x.ogg"})
    touch(name);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before buildPlaylist reads it. Relative entries count from the playlist's own folder, which is
  // why b.flac is found under music.
  std::ofstream(dir + "/music/mix.m3u8")
      << "\xEF\xBB\xBF#EXTM3U\r\n"
      << "#EXTINF:123,Someone - B\r\n"
      << "b.flac\r\n"
      << "  \r\n"
      << "Ωμέγα.mp3\n"
      << dir << "/music/a.flac\n"
      << "file://" << dir << "/other/c%20d.wav\n"
      << "missing.flac\n"
      << "http://radio.invalid/stream.mp3\n"
      << "sub\n";
  std::string mix = dir + "/music/mix.m3u8", single = dir + "/music/a.flac";
  const char* inputs[] = {mix.c_str(), single.c_str()};
  testing::internal::CaptureStderr();
  ASSERT_EQ(buildPlaylist(inputs, 2, error, sizeof error), 0) << error;
  std::string said = testing::internal::GetCapturedStderr();
  // The song a.flac stands here twice, once from the playlist and once as the second input:
  // repeats are kept. The %20 has become a space, and the entry sub has been replaced by the file
  // in that folder.
  std::vector<std::string> expected = {"music/b.flac",  "music/Ωμέγα.mp3",  "music/a.flac",
                                       "other/c d.wav", "music/sub/x.ogg", "music/a.flac"};
  EXPECT_EQ(entries(), expected);
  EXPECT_NE(said.find("passing over missing.flac"), std::string::npos) << said;
  EXPECT_NE(said.find("passing over http://radio.invalid/stream.mp3: not a local file"),
            std::string::npos)
      << said;
  // One line for each of the two entries passed over. Comments and the blank line are skipped
  // without a word.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

TEST_F(Playlist, ShuffleAndSteps) {
  // Twenty files are enough to tell the orders apart: by value the last is 20, while plain text
  // order would end with 9.
  for (int i = 1; i <= 20; i++) touch("f/" + std::to_string(i) + ".mp3");
  std::string folder = dir + "/f";
  const char* inputs[] = {folder.c_str()};
  ASSERT_EQ(buildPlaylist(inputs, 1, error, sizeof error), 0) << error;
  std::vector<std::string> sorted = entries();
  EXPECT_EQ(sorted.front(), "f/1.mp3");
  EXPECT_EQ(sorted.back(), "f/20.mp3");
  shufflePlaylist(7);
  std::vector<std::string> once = entries();
  EXPECT_NE(once, sorted);
  std::vector<std::string> a = once, b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);  // the same entries, each once
  // Building again restores the sorted order. A second shuffle of the already shuffled list would
  // start from another order, so the same seed would not have to give the same result.
  ASSERT_EQ(buildPlaylist(inputs, 1, error, sizeof error), 0);
  shufflePlaylist(7);
  EXPECT_EQ(entries(), once);  // the same seed, the same order
  // The list has entries 0 to 19. A step past either end gives -1 without repeat and wraps with
  // it: 19 and one more goes to 0, 0 and one less goes to 19.
  const struct {
    int current, step;
    bool repeat;
    int next;
  } steps[] = {{0, 1, false, 1}, {19, 1, false, -1}, {19, 1, true, 0},
               {0, -1, false, -1}, {0, -1, true, 19}, {5, -1, false, 4}};
  for (const auto& s : steps)
    EXPECT_EQ(playlistStep(s.current, s.step, s.repeat), s.next) << s.current << " " << s.step;
}

// The player plays a playlist's songs in its order, one after another, and
// ends after the last.
TEST_F(Playlist, ThePlayerPlaysTheListInTurn) {
  // These have to be real sounds, as the player itself runs on them. The test therefore needs
  // ffmpeg on the path.
  for (const char* name : {"one", "two"}) {
    std::string command = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") +
                          "sine=duration=0.3 '" + dir + "/" + name + ".flac'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // The list names two before one, against the order of the names, so a player that sorted its
  // entries would fail.
  std::ofstream(dir + "/list.m3u") << "two.flac\none.flac\n";
  // The player runs as a separate process, and XDG_CONFIG_HOME keeps its settings inside the
  // test's folder instead of the user's own.
  std::string command = "XDG_CONFIG_HOME='" + dir + "' '" GLOAM_PLAYER_PROGRAM "' play '" + dir +
                        "/list.m3u' --frames 600 >'" + dir + "/out' 2>'" + dir + "/err'";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  std::ifstream in(dir + "/out");
  std::vector<std::string> playing;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("playing ", 0) == 0) playing.push_back(line);
  ASSERT_EQ(playing.size(), 2u);
  EXPECT_EQ(playing[0], "playing 1/2: " + dir + "/two.flac");
  EXPECT_EQ(playing[1], "playing 2/2: " + dir + "/one.flac");
}

// Runs of digits compare as numbers, so leading zeros do not count and 007 equals 7. Case is
// ignored, and a text that is the beginning of another comes first. Only the sign of the result
// has a meaning.
TEST(PlaylistNames, NaturalCompare) {
  EXPECT_LT(naturalCompare("track 2", "track 10"), 0);
  EXPECT_LT(naturalCompare("Track 02", "track 3"), 0);
  EXPECT_EQ(naturalCompare("ABC 7", "abc 007"), 0);
  EXPECT_GT(naturalCompare("b", "A"), 0);
  EXPECT_LT(naturalCompare("x", "x1"), 0);
  EXPECT_TRUE(isSoundFileName("a.FLAC"));
  EXPECT_FALSE(isSoundFileName("cover.jpg"));
  EXPECT_TRUE(isPlaylistName("mix.M3U"));
}

}  // namespace
}  // namespace gloam
