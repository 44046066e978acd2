// The now-playing reader against fake media players on a private session
// bus: which player is chosen, and how title and artists are read.
#include "player/mpris.h"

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
#include "player/tests/private_bus.h"

namespace gloam {
namespace {

struct FakePlayer {
  std::string busName;
  std::string status;
  std::string title;                 // empty: no xesam:title entry
  std::vector<std::string> artists;  // empty: no xesam:artist entry
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
};

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<FakePlayer*>(data)->status.c_str());
}

int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                sd_bus_error*) {
  auto* p = static_cast<FakePlayer*>(data);
  sd_bus_message_open_container(reply, 'a', "{sv}");
  // Entries the reader must step over, before and between the ones it wants.
  sd_bus_message_append(reply, "{sv}", "mpris:length", "x", int64_t{180000000});
  if (!p->title.empty()) sd_bus_message_append(reply, "{sv}", "xesam:title", "s", p->title.c_str());
  sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", "/org/fake/track/1");
  if (!p->artists.empty()) {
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

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start());
    address_ = bus_.address;
  }

  void TearDown() override {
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
    ASSERT_GE(sd_bus_add_object_vtable(p->bus, &p->slot, "/org/mpris/MediaPlayer2",
                                       "org.mpris.MediaPlayer2.Player", kPlayerTable, p.get()), 0);
    ASSERT_GE(sd_bus_request_name(p->bus, p->busName.c_str(), 0), 0);
    players_.push_back(std::move(p));
  }

  // Answers the players' calls on a thread until the test ends.
  void serve() {
    server_ = std::thread([this] {
      while (!stop_) {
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
  std::atomic<bool> stop_{false};
};

TEST_F(MprisTest, NoPlayerGivesAnEmptySong) {
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  strcpy(song.title, "stale");
  EXPECT_EQ(readNowPlaying(&song), -1);
  EXPECT_STREQ(song.title, "");
  EXPECT_STREQ(song.artist, "");
}

TEST_F(MprisTest, ArtistsAreJoinedWithCommas) {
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
  std::vector<std::string> many(100, "Artist Name");
  addPlayer("fake", "Playing", "", many);
  serve();
  ASSERT_EQ(openMprisBus(address_.c_str()), 0);
  NowPlaying song;
  ASSERT_EQ(readNowPlaying(&song), 0);
  EXPECT_STREQ(song.title, "");
  EXPECT_LT(strlen(song.artist), static_cast<size_t>(kMprisTextSize));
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
  size_t kept = (kMprisTextSize - 1) / 3 * 3;  // whole characters of three bytes
  EXPECT_EQ(std::string(song.title), title.substr(0, kept));
  EXPECT_STREQ(song.artist, "Ana");
}

}  // namespace
}  // namespace gloam
