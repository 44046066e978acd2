// The player's command line and paths: what each command accepts, and the
// one-line reasons it gives for what it refuses.
#include "player/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "player/capture.h"
#include "common/paths.h"
#include "player/render.h"
#include "hostkit/song_info.h"

namespace gloam {
namespace {

// Parses a command line given as one string of words.
int parseWords(const char* words, PlayerOptions* options, std::string* reason) {
  // The words live in static storage so that options which point into them can still be read after
  // this call returns. The next call clears them, so a caller must finish checking one command
  // line before it parses another.
  static std::vector<std::string> storage;
  storage.clear();
  std::string text = words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    // Two spaces in a row give end equal to start, and no word is stored. As there is no quoting
    // either, a word with a space in it cannot be written in these tests.
    if (end > start) storage.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  // The pointers are taken only once the last word is stored. A push_back that grows the vector
  // moves its strings, and with them the characters of short ones, so pointers taken in the loop
  // above could dangle.
  for (auto& s : storage) argv.push_back(&s[0]);
  char error[256];
  // The first word is the command itself, so parseOptions is given the arguments without a program
  // name in front.
  int result = parseOptions(static_cast<int>(argv.size()), argv.data(), options, error, sizeof error);
  *reason = error;
  return result;
}

// Both sides must lie in 16 to 16384: 16 and 16384 pass, 15 and 16385 do not. The whole text must
// be used up, so 640x480x2 is refused although it begins with a good size, and 99999999999 is
// refused instead of wrapping round to some smaller int.
TEST(PlayerOptions, SizeTexts) {
  struct Case {
    const char* text;
    int ok;
    int width, height;
  } cases[] = {
      {"1280x720", 1, 1280, 720}, {"16x16", 1, 16, 16}, {"16384x16", 1, 16384, 16},
      {"15x100", 0, 0, 0},        {"100x16385", 0, 0, 0}, {"1280", 0, 0, 0},
      {"x720", 0, 0, 0},          {"1280x", 0, 0, 0},     {"12a0x720", 0, 0, 0},
      {"-640x480", 0, 0, 0},      {"640x480x2", 0, 0, 0}, {"99999999999x20", 0, 0, 0},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    EXPECT_EQ(parseSize(c.text, &w, &h) == 0, c.ok == 1) << c.text;
    // Width and height are compared only after a success. What a refused text leaves in them is
    // not part of what is tested.
    if (c.ok) {
      EXPECT_EQ(w, c.width) << c.text;
      EXPECT_EQ(h, c.height) << c.text;
    }
  }
}

// One options object serves for the whole test, so parseOptions has to reset what an earlier
// command line set. A field that kept its old value would show up in a later block.
TEST(PlayerOptions, AcceptedCommandLines) {
  PlayerOptions o;
  std::string reason;
  ASSERT_EQ(parseWords("play", &o, &reason), 0) << reason;
  EXPECT_EQ(o.command, Command::Play);
  EXPECT_TRUE(o.demo);  // play with nothing to play shows the demo
  EXPECT_EQ(o.width, 1280);

  ASSERT_EQ(parseWords("play song.flac --size 640x480 --frames 60 --fullscreen", &o, &reason), 0);
  EXPECT_STREQ(o.file, "song.flac");
  // The first command line set demo to true, so this holds only if the second parse starts again
  // from the defaults.
  EXPECT_FALSE(o.demo);
  EXPECT_EQ(o.frames, 60);
  EXPECT_TRUE(o.fullscreen);
  EXPECT_EQ(o.height, 480);

  ASSERT_EQ(parseWords("play a.flac albums/ mix.m3u --shuffle --repeat", &o, &reason), 0);
  // Files, folders and playlists are kept as they were typed, in order. The parser does not open
  // or expand them, so albums/ counts as one entry, and file is the first of the three.
  ASSERT_EQ(o.fileCount, 3);
  EXPECT_STREQ(o.files[1], "albums/");
  EXPECT_STREQ(o.file, "a.flac");
  EXPECT_TRUE(o.shuffle && o.repeat);

  ASSERT_EQ(parseWords("play --capture --device Monitor", &o, &reason), 0);
  EXPECT_TRUE(o.capture);
  EXPECT_STREQ(o.device, "Monitor");

  ASSERT_EQ(parseWords("render --demo -o a.mp4 -o b.png --fps 30 --seconds 2.5 --seed 7", &o,
                       &reason), 0) << reason;
  EXPECT_EQ(o.command, Command::Render);
  // A repeated -o adds an output instead of replacing the one before, and the outputs keep the
  // order of the command line.
  EXPECT_EQ(o.outputCount, 2);
  EXPECT_STREQ(o.outputs[1], "b.png");
  // A rate is held as a fraction, so a plain 30 becomes 30 over 1.
  EXPECT_EQ(o.fpsNumerator, 30);
  EXPECT_EQ(o.fpsDenominator, 1);
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_EQ(o.threads, -1);  // not given: the module's setting, or automatic for a render

  // Zero is a value of its own and must stay distinct from the -1 that stands for an option not
  // given. The largest count accepted is 64; the refused command lines below try 65 and -1.
  ASSERT_EQ(parseWords("render --demo -o a.png --threads 0", &o, &reason), 0) << reason;
  EXPECT_EQ(o.threads, 0);
  ASSERT_EQ(parseWords("play --threads 64", &o, &reason), 0) << reason;
  EXPECT_EQ(o.threads, 64);
}

// Rates are kept as fractions in lowest terms, so that frame times do not drift. 23.976 is
// 23976/1000, and dividing both by 8 gives 2997/125; 48/2 becomes 24/1. The limits of 1 and 240
// are themselves accepted, and they apply to the value of the fraction, which is why 1/2 is
// refused.
TEST(PlayerOptions, FrameRates) {
  struct Case {
    const char* text;
    int64_t numerator, denominator;  // 0 0: refused
  } cases[] = {
      {"60", 60, 1},          {"29.97", 2997, 100},    {"30000/1001", 30000, 1001},
      {"23.976", 2997, 125},  {"25.0", 25, 1},         {"240", 240, 1},
      {"1", 1, 1},            {"48/2", 24, 1},         {"0", 0, 0},
      {"241", 0, 0},          {"1/2", 0, 0},           {"", 0, 0},
      {"29,97", 0, 0},        {".5", 0, 0},            {"1e2", 0, 0},
      {"30/1/1", 0, 0},       {"/30", 0, 0},           {"99999999999999999999", 0, 0},
  };
  for (const Case& c : cases) {
    int64_t n = 0, d = 0;
    int result = parseFrameRate(c.text, &n, &d);
    EXPECT_EQ(result == 0, c.numerator != 0) << c.text;
    if (c.numerator == 0) continue;
    EXPECT_EQ(n, c.numerator) << c.text;
    EXPECT_EQ(d, c.denominator) << c.text;
  }
  // Frame 1001 of 30000/1001 starts at 33.4 s, sample 1472941 at 44.1 kHz;
  // the largest frame count at the finest rate stays exact.
  EXPECT_EQ(frameToUnits(1001, 1000, 30000, 1001), 33400);
  // The result is frame * units * denominator / numerator, rounded down: 1001 * 44100 * 1001 /
  // 30000 is 1472941.47, which gives 1472941.
  EXPECT_EQ(frameToUnits(1001, 44100, 30000, 1001), 1472941);
  // The product before the division is about 7.7e20, while a signed 64-bit integer ends near
  // 9.2e18. Plain int64_t arithmetic would overflow here although the result itself fits easily.
  EXPECT_EQ(frameToUnits(1000000000, 768000, 1000000, 999999), 767999232000000);
}

// Help and version win over whatever else is wrong with the line. An unknown option before -h does
// not stop it, and a render with no input is accepted once --version is there.
TEST(PlayerOptions, HelpAndVersionAnywhere) {
  struct Case {
    const char* words;
    Command command;
  } cases[] = {
      {"--version", Command::Version}, {"play --version", Command::Version},
      {"render -o x.gif --version", Command::Version}, {"render --help", Command::Help},
      {"play --bogus -h", Command::Help}, {"--help", Command::Help},
  };
  for (const Case& c : cases) {
    PlayerOptions o;
    std::string reason;
    ASSERT_EQ(parseWords(c.words, &o, &reason), 0) << c.words << ": " << reason;
    EXPECT_EQ(o.command, c.command) << c.words;
  }
}

// Several cases sit just past a limit: 240.01 for the rate, 1000000001 for the frames, 65 for the
// threads, and 4294967296, which is 2 to the 32nd and one more than 32 unsigned bits can hold.
TEST(PlayerOptions, RefusedCommandLines) {
  struct Case {
    const char* words;
    const char* reason;  // a part of the reason given
  } cases[] = {
      {"dance", "unknown command"},
      {"play --size 10x10", "bad --size"},
      {"play --size", "needs a value"},
      {"play --frames 0", "bad --frames"},
      {"play --bogus", "unknown option"},
      {"render a.wav b.wav -o x.png", "one FILE"},
      {"render a.wav --shuffle -o x.png", "go with gloam play"},
      {"play a.wav --demo", "one of FILE"},
      {"play --device x", "--device goes with --capture"},
      {"play -o x.png", "does not take -o"},
      {"render -o x.png", "needs a FILE or --demo"},
      {"render --demo", "needs -o"},
      {"render --capture -o x.png", "not --capture"},
      {"render --demo -o x --fps 0", "bad --fps"},
      {"render --demo -o x --fps 0.5", "expected 1 to 240"},
      {"render --demo -o x --fps 240.01", "expected 1 to 240"},
      {"render --demo -o x --fps 1/0", "bad --fps"},
      {"render --demo -o x --fps 30.", "bad --fps"},
      {"render --demo -o x --fps 29.9700001", "bad --fps"},
      {"render --demo -o x --fps 30/-1", "bad --fps"},
      {"play --frames 1000000001", "bad --frames"},
      {"render --demo -o x --seconds -1", "bad --seconds"},
      {"render --demo -o x --seconds nan", "bad --seconds"},
      {"render --demo -o x --seed 4294967296", "bad --seed"},
      {"play --threads 65", "bad --threads"},
      {"render --demo -o x --threads -1", "bad --threads"},
      {"play --threads two", "bad --threads"},
      {"render --demo -o a -o b -o c -o d -o e", "at most"},
  };
  for (const Case& c : cases) {
    PlayerOptions o;
    std::string reason;
    EXPECT_EQ(parseWords(c.words, &o, &reason), -1) << c.words;
    // Only a part of the reason is looked for, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.words << " gave: " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << c.words;
  }
}

// The ending decides, whatever its case. A slash at the end makes the path a folder of frames even
// after a dot, so /o/x.mp4.d/ is accepted and /o/x.mp4.d is not. Only the last part of the path
// counts: the dot in /o.d/frames is no ending.
TEST(PlayerOptions, OutputKinds) {
  struct Case {
    const char* path;
    OutputKind kind;
  } cases[] = {
      {"/o/demo.mp4", OutputKind::Video},        {"/o/demo.MKV", OutputKind::Video},
      {"/o/sheet.png", OutputKind::ContactSheet}, {"/o/frames", OutputKind::FrameDirectory},
      {"/o/frames/", OutputKind::FrameDirectory}, {"/o/x.mp4.d/", OutputKind::FrameDirectory},
      {"/o/v.webm", OutputKind::Video},          {"/o/v.MOV", OutputKind::Video},
      {"/o/v.avi", OutputKind::Video},           {"/o/v.gif", OutputKind::Unknown},
      {"/o/x.mp4.d", OutputKind::Unknown},       {"/o.d/frames", OutputKind::FrameDirectory},
      {"/tmp", OutputKind::FrameDirectory},      {"clip.mpg", OutputKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(outputKind(c.path), c.kind) << c.path;
}

// Matching ignores case and accepts any part of the text. The pattern headphones appears in no
// name and is found through the description of source 2, while monitor stops at source 1, the
// first name that contains it.
TEST(PlayerCapture, DevicePatternsMatchNamesThenDescriptions) {
  static SourceList list;
  list.count = 3;
  snprintf(list.names[0], kSourceNameSize, "alsa_input.pci-0000_00_1f.3.analog-stereo");
  snprintf(list.descriptions[0], kSourceNameSize, "Built-in Audio Analog Stereo");
  snprintf(list.names[1], kSourceNameSize, "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor");
  snprintf(list.descriptions[1], kSourceNameSize, "Monitor of Built-in Audio");
  snprintf(list.names[2], kSourceNameSize, "bluez_output.AA_BB.1.monitor");
  snprintf(list.descriptions[2], kSourceNameSize, "Monitor of Headphones");
  struct Case {
    const char* pattern;
    int index;
  } cases[] = {
      {"monitor", 1}, {"BLUEZ", 2}, {"alsa_input", 0}, {"headphones", 2},
      {"analog-stereo.MONITOR", 1}, {"usb", -1}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(matchSource(&list, c.pattern), c.index) << c.pattern;
  // The names are still in the arrays, so this checks that count alone bounds the search.
  list.count = 0;
  EXPECT_EQ(matchSource(&list, "monitor"), -1);
}

TEST(PlayerPaths, SettingsFollowXdgConfigHome) {
  char folder[] = "/tmp/gloam-paths-XXXXXX";
  // mkdtemp writes the folder's final name over the X characters, so it needs a writable array and
  // not a string literal.
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string config = std::string(folder) + "/config";
  char path[kHostPathSize];

  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ASSERT_EQ(defaultSettingsPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), config + "/gloam/gloam.ini");
  EXPECT_EQ(access((config + "/gloam").c_str(), W_OK), 0);  // the folder was made

  setenv("XDG_CONFIG_HOME", "", 1);  // empty counts as unset
  setenv("HOME", folder, 1);
  ASSERT_EQ(defaultSettingsPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), std::string(folder) + "/.config/gloam/gloam.ini");

  // A home or config folder that does not exist yet is made, with its parents.
  std::string home = std::string(folder) + "/new/home";
  setenv("HOME", home.c_str(), 1);
  ASSERT_EQ(defaultSettingsPath(path, sizeof path), 0);
  EXPECT_EQ(access((home + "/.config/gloam").c_str(), W_OK), 0);
  setenv("XDG_CONFIG_HOME", (std::string(folder) + "/a/b/c").c_str(), 1);
  ASSERT_EQ(defaultSettingsPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), std::string(folder) + "/a/b/c/gloam/gloam.ini");
  EXPECT_EQ(access((std::string(folder) + "/a/b/c/gloam").c_str(), W_OK), 0);

  ASSERT_EQ(absolutePath("/x/y", path, sizeof path), 0);
  EXPECT_STREQ(path, "/x/y");
  // A relative path is joined to the working directory, which differs between runs, so only the
  // start and the tail of the result are checked. The file need not exist.
  ASSERT_EQ(absolutePath("out/demo.mp4", path, sizeof path), 0);
  EXPECT_EQ(path[0], '/');
  EXPECT_NE(strstr(path, "/out/demo.mp4"), nullptr);
  std::filesystem::remove_all(folder);
}

TEST(PlayerSongInfo, FileTagsElseFileName) {
  struct Case {
    const char* path;
    const char* title;
    const char* artist;
    const char* wantTitle;
    const char* wantAuthor;
  } cases[] = {
      {"/m/a.flac", "Tide", "Ana, Bo", "Tide", "Ana, Bo"},
      {"/m/Night Drive.ogg", "", "", "Night Drive", ""},
      {"/m/v1.2.mp3", "", "", "v1.2", ""},
      {"/m/.hidden", "", "", ".hidden", ""},
      {"plain", "", "", "plain", ""},
  };
  // The interface is fetched once and reads the current song at each call, so it sees the later
  // changes made by setSongFromFile.
  QueryInterface* query = songQuery();
  for (const Case& c : cases) {
    setSongFromFile(c.path, c.title, c.artist);
    EXPECT_STREQ(query->getString("currentsongtitle"), c.wantTitle) << c.path;
    EXPECT_STREQ(query->getString("currentsongauthor"), c.wantAuthor) << c.path;
  }
  // An unknown key gives null and not an empty text, so a caller can tell it from a song without
  // an author.
  EXPECT_EQ(query->getString("somethingelse"), nullptr);
  // Texts past the store's 255 bytes are cut between characters.
  std::string wide, name = "/m/";
  // The character takes three bytes in UTF-8, so the text is 300 bytes long and the 255 that fit
  // hold exactly 85 whole characters.
  for (int i = 0; i < 100; i++) wide += "東";
  name += wide + ".ogg";
  setSongFromFile(name.c_str(), "", wide.c_str());
  EXPECT_EQ(std::string(query->getString("currentsongtitle")), wide.substr(0, 255));
  EXPECT_EQ(std::string(query->getString("currentsongauthor")), wide.substr(0, 255));
  // The song is state shared by the whole process, so it is cleared for the tests that run after
  // this one.
  resetSongInfo();
}

}  // namespace
}  // namespace gloam
