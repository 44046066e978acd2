// The now-playing reader against fake media players on a private session
// bus: which player is chosen, and how title and artists are read.
#include "hostkit/mpris.h"
#include "player/mpris_server.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/song_info.h"
#include "hostkit/tests/private_bus.h"

namespace gloam {
namespace {

// Must keep its address while its slot lives, since the property getters receive a raw pointer to
// it.
struct FakePlayer {
  std::string busName;
  std::string status;
  std::string title;                 // empty: no xesam:title entry
  std::vector<std::string> artists;  // empty: no xesam:artist entry
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
};

// sd-bus calls this from sd_bus_process() on the serving thread. The table gives offset 0, so data
// is the very pointer passed to sd_bus_add_object_vtable().
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<FakePlayer*>(data)->status.c_str());
}

// Builds the a{sv} reply by hand: each container opened has to be closed again, innermost first.
// An empty title or artist list leaves its entry out altogether instead of sending an empty value.
int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                sd_bus_error*) {
  auto* p = static_cast<FakePlayer*>(data);
  sd_bus_message_open_container(reply, 'a', "{sv}");
  // Entries the reader must step over, before and between the ones it wants.
  sd_bus_message_append(reply, "{sv}", "mpris:length", "x", int64_t{180000000});
  if (!p->title.empty()) sd_bus_message_append(reply, "{sv}", "xesam:title", "s", p->title.c_str());
  sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", "/org/fake/track/1");
  if (!p->artists.empty()) {
    // The number of artists is known only at run time, so they cannot be arguments of one append
    // call. The entry is opened level by level: dict entry, key, variant, array of strings. The
    // three closes below end the array, the variant and the entry.
    sd_bus_message_open_container(reply, 'e', "sv");
    sd_bus_message_append_basic(reply, 's', "xesam:artist");
    sd_bus_message_open_container(reply, 'v', "as");
    sd_bus_message_open_container(reply, 'a', "s");
    for (auto& a : p->artists) sd_bus_message_append_basic(reply, 's', a.c_str());
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
  }
  return sd_bus_message_close_container(reply);
}

const sd_bus_vtable kPlayerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, 0),
    SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, 0),
    SD_BUS_VTABLE_END};

// A test adds its players, calls serve(), then opens the reader on the same private bus. The
// reader runs on the test's thread while the players answer on server_, so neither waits for the
// other.
class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start());
    address_ = bus_.address;
  }

  void TearDown() override {
    // The thread uses the players' connections without a lock, so it is joined before any of them
    // is released. A test that never called serve() has no thread to join.
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (auto& p : players_) {
      sd_bus_slot_unref(p->slot);
      sd_bus_flush_close_unref(p->bus);
    }
    resetMpris();
  }

  // Puts a fake player on the bus; call before serve().
  void addPlayer(const char* name, const char* status, const char* title,
                 std::vector<std::string> artists) {
    auto p = std::make_unique<FakePlayer>();
    p->busName = std::string("org.mpris.MediaPlayer2.") + name;
    p->status = status;
    p->title = title;
    p->artists = std::move(artists);
    ASSERT_GE(sd_bus_new(&p->bus), 0);
    ASSERT_GE(sd_bus_set_address(p->bus, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(p->bus, 1), 0);
    ASSERT_GE(sd_bus_start(p->bus), 0);
    // The raw pointer stays good after the move into players_ below, because only the unique_ptr
    // moves, not the FakePlayer. The object is registered before the name is requested, so the
    // name never stands for a connection without the interface.
    ASSERT_GE(sd_bus_add_object_vtable(p->bus, &p->slot, "/org/mpris/MediaPlayer2",
                                       "org.mpris.MediaPlayer2.Player", kPlayerTable, p.get()), 0);
    // With flags 0 the request fails if the name is taken, so each player in a test needs a
    // different name.
    ASSERT_GE(sd_bus_request_name(p->bus, p->busName.c_str(), 0), 0);
    players_.push_back(std::move(p));
  }

  // Answers the players' calls on a thread until the test ends.
  void serve() {
    server_ = std::thread([this] {
      while (!stop_) {
        // From here on the connections and players_ belong to this thread, which is why players
        // must be added earlier. sd_bus_process() does not block: it returns 0 once a connection
        // has nothing left to handle, and the short sleep keeps the loop from spinning.
        for (auto& p : players_)
          while (sd_bus_process(p->bus, nullptr) > 0) {
          }
        usleep(2000);
      }
    });
  }

  PrivateBus bus_;
  std::string address_;
  std::vector<std::unique_ptr<FakePlayer>> players_;
  std::thread server_;
  // Atomic because the test's thread sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
};

TEST_F(MprisTest, NoPlayerGivesAnEmptySong) {
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  // Filled beforehand, so that a reader which returned -1 without clearing the song would be
  // caught.
  strcpy(song.title, "stale");
  EXPECT_EQ(readNowPlaying(&song), -1);
  EXPECT_STREQ(song.title, "");
  EXPECT_STREQ(song.artist, "");
}

TEST_F(MprisTest, ArtistsAreJoinedWithCommas) {
  // The only player is paused, so this also shows that a paused player is read when none is
  // playing.
  addPlayer("fake", "Paused", "Low Tide", {"Ana", "Bo", "Cy"});
  serve();
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  EXPECT_STREQ(song.title, "Low Tide");
  EXPECT_STREQ(song.artist, "Ana, Bo, Cy");
}

TEST_F(MprisTest, ThePlayingPlayerWins) {
  addPlayer("paused", "Paused", "Old Song", {"Someone"});
  // Second of three, both in the order added and by name, so taking simply the first or the last
  // would fail.
  addPlayer("playing", "Playing", "Now On", {"Dee"});
  addPlayer("stopped", "Stopped", "", {});
  serve();
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  EXPECT_STREQ(song.title, "Now On");
  EXPECT_STREQ(song.artist, "Dee");
}

TEST_F(MprisTest, MissingEntriesStayEmptyAndLongListsAreCut) {
  // Joined in full these would be 100 * 11 + 99 * 2 = 1298 bytes.
  std::vector<std::string> many(100, "Artist Name");
  addPlayer("fake", "Playing", "", many);
  serve();
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  EXPECT_STREQ(song.title, "");
  EXPECT_LT(strlen(song.artist), static_cast<size_t>(kMprisTextSize));
  // 24 bytes are two names of 11 and the separator of 2.
  EXPECT_EQ(strncmp(song.artist, "Artist Name, Artist Name", 24), 0);
  EXPECT_NE(song.artist[strlen(song.artist) - 1], ' ');  // cut between names
}

TEST_F(MprisTest, LongTitlesAreCutBetweenCharacters) {
  std::string title;
  for (int i = 0; i < 300; i++) title += "東";  // 900 bytes
  addPlayer("fake", "Playing", title.c_str(), {"Ana"});
  serve();
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  // One byte goes to the terminator, and the integer division rounds down to whole characters: a
  // size of 512 would give 511 / 3 * 3 = 510. Comparing with exactly this prefix also catches a
  // title cut shorter than necessary.
  size_t kept = (kMprisTextSize - 1) / 3 * 3;  // whole characters of three bytes
  EXPECT_EQ(std::string(song.title), title.substr(0, kept));
  EXPECT_STREQ(song.artist, "Ana");
}

// The player's own playback on the bus, driven as a desktop's media keys
// and widgets drive it: the calls reach the window as commands, and what the
// window publishes (with the song) is in the properties.
TEST_F(MprisTest, ThePlayersOwnPlaybackIsOnTheBus) {
  setSongInfo("Night Drive", "The Lamps");
  ASSERT_EQ(startMprisServer(address_.c_str()), 0);
  EXPECT_STREQ(mprisServerName(), "org.mpris.MediaPlayer2.gloam");
  // Times are in microseconds: position 2 s, length 180 s. The last value, 3, is the number that
  // ends the track's object path in the SetPosition calls below.
  PlaybackState state = {1, 2000000, 180000000, 100, 3};
  publishPlayback(&state);

  sd_bus* desktop = nullptr;
  ASSERT_GE(sd_bus_new(&desktop), 0);
  ASSERT_GE(sd_bus_set_address(desktop, address_.c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(desktop, 1), 0);
  ASSERT_GE(sd_bus_start(desktop), 0);
  const char* name = "org.mpris.MediaPlayer2.gloam";
  const char* path = "/org/mpris/MediaPlayer2";
  const char* player = "org.mpris.MediaPlayer2.Player";
  // Blocks until the server replies, and nothing in this test drives the server, so it has to
  // answer by itself. The offset is an int64_t because "x" takes 64 bits from the variable
  // arguments, where a plain int would be misread.
  auto call = [&](const char* method, const char* types = "", int64_t offset = 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = *types ? sd_bus_call_method(desktop, name, path, player, method, &error, nullptr,
                                        types, offset)
                   : sd_bus_call_method(desktop, name, path, player, method, &error, nullptr, "");
    sd_bus_error_free(&error);
    return r;
  };
  // The media keys' calls, each taken once.
  const struct {
    const char* method;
    // pause has three values: 1 for Pause, -1 for Play and 0 when neither was called.
    int togglePause, pause, trackStep;
  } keys[] = {{"PlayPause", 1, 0, 0}, {"Pause", 0, 1, 0}, {"Play", 0, -1, 0},
              {"Next", 0, 0, 1},      {"Previous", 0, 0, -1}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.method);
    ASSERT_GE(call(k.method), 0);
    RemoteCommands c;
    // Taken right after the call returns, so the server has to record a command before it replies.
    ASSERT_EQ(takeRemoteCommands(&c), 1);
    EXPECT_EQ(c.togglePause, k.togglePause);
    EXPECT_EQ(c.pause, k.pause);
    EXPECT_EQ(c.trackStep, k.trackStep);
    EXPECT_EQ(takeRemoteCommands(&c), 0);
  }
  // Five seconds back, relative to the current position, hence absolute stays 0.
  ASSERT_GE(call("Seek", "x", int64_t{-5000000}), 0);
  RemoteCommands c;
  ASSERT_EQ(takeRemoteCommands(&c), 1);
  EXPECT_EQ(c.seek, 1);
  EXPECT_EQ(c.absolute, 0);
  EXPECT_EQ(c.seekMicroseconds, -5000000);
  // SetPosition for the track playing moves there; for another it does nothing.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(desktop, name, path, player, "SetPosition", &error, nullptr, "ox",
                               "/org/gloam/track/3", int64_t{60000000}), 0);
  ASSERT_EQ(takeRemoteCommands(&c), 1);
  EXPECT_EQ(c.absolute, 1);
  EXPECT_EQ(c.seekMicroseconds, 60000000);
  // The call itself still succeeds: a track that is not the current one is ignored, not answered
  // with an error.
  ASSERT_GE(sd_bus_call_method(desktop, name, path, player, "SetPosition", &error, nullptr, "ox",
                               "/org/gloam/track/2", int64_t{1}), 0);
  EXPECT_EQ(takeRemoteCommands(&c), 0);

  // The properties: status, position and the song's metadata.
  char* status = nullptr;
  ASSERT_GE(sd_bus_get_property_string(desktop, name, path, player, "PlaybackStatus", &error,
                                       &status), 0);
  EXPECT_STREQ(status, "Playing");
  // sd_bus_get_property_string() allocates the string for the caller, so it is freed before status
  // is used again.
  free(status);
  state.playing = 0;
  publishPlayback(&state);
  ASSERT_GE(sd_bus_get_property_string(desktop, name, path, player, "PlaybackStatus", &error,
                                       &status), 0);
  EXPECT_STREQ(status, "Paused");
  free(status);
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(desktop, name, path, player, "Position", &error, &reply, "x"), 0);
  int64_t position = 0;
  ASSERT_GE(sd_bus_message_read(reply, "x", &position), 0);
  EXPECT_EQ(position, 2000000);
  // The unref returns null, which leaves reply clear for the next property.
  reply = sd_bus_message_unref(reply);
  // Metadata read as a desktop widget reads it, through the now-playing reader.
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  EXPECT_STREQ(song.title, "Night Drive");
  EXPECT_STREQ(song.artist, "The Lamps");
  ASSERT_GE(sd_bus_get_property(desktop, name, path, player, "Metadata", &error, &reply, "a{sv}"),
            0);
  bool lengthSeen = false;
  // sd_bus_get_property() has already entered the variant, so the array comes next.
  ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
  // Entering returns 0 at the end of the array, which ends the loop. Each value must be read or
  // skipped, or the entry could not be left and the next one not reached.
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    ASSERT_GT(sd_bus_message_read_basic(reply, 's', &key), 0);
    if (strcmp(key, "mpris:length") == 0) {
      int64_t length = 0;
      ASSERT_GE(sd_bus_message_read(reply, "v", "x", &length), 0);
      EXPECT_EQ(length, 180000000);
      lengthSeen = true;
    } else {
      sd_bus_message_skip(reply, "v");
    }
    sd_bus_message_exit_container(reply);
  }
  // Without this a missing mpris:length would pass, since the check in the loop would never run.
  EXPECT_TRUE(lengthSeen);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  stopMprisServer();
  EXPECT_STREQ(mprisServerName(), "");
  // Beside another gloam that holds the name, the player takes one of its own.
  ASSERT_GE(sd_bus_request_name(desktop, name, 0), 0);
  ASSERT_EQ(startMprisServer(address_.c_str()), 0);
  // The server runs inside the test's process, so its suffix is this process's own id.
  EXPECT_EQ(std::string(mprisServerName()),
            std::string(name) + ".instance" + std::to_string(getpid()));
  stopMprisServer();
  sd_bus_flush_close_unref(desktop);
  // The song is shared by the whole process and would otherwise carry over into later tests.
  resetSongInfo();
}

}  // namespace
}  // namespace gloam
