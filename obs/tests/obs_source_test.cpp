// The Gloam Visualiser source inside a real libobs: found as a module, made
// from its id, fed a real audio source, its frames captured by a filter as
// OBS's video thread takes them: their size, format and timestamps, a size
// change while shown, hiding and showing, and the one source a process.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "obs/tests/obs_harness.h"
#include "hostkit/tests/private_bus.h"

namespace {

using namespace obs_harness;

// The session bus of the test: OBS and the module see no other.
gloam::PrivateBus sessionBus;

// A desktop media player on the test's bus, playing a song whose title the
// test sets, answering on a thread of its own.
class FakePlayer {
 public:
  bool start(const char* address) {
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
      return false;
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, 0),
        SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, 0),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus, &slot, "/org/mpris/MediaPlayer2",
                                 "org.mpris.MediaPlayer2.Player", table, this) < 0 ||
        sd_bus_request_name(bus, "org.mpris.MediaPlayer2.fake", 0) < 0)
      return false;
    server = std::thread([this] {
      while (!quit) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_wait(bus, 20000);
      }
    });
    return true;
  }
  ~FakePlayer() {
    quit = true;
    if (server.joinable()) server.join();
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
  void setTitle(const std::string& t) {
    std::lock_guard<std::mutex> hold(lock);
    title = t;
  }

 private:
  static int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Playing");
  }
  static int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* data, sd_bus_error*) {
    auto* p = static_cast<FakePlayer*>(data);
    std::lock_guard<std::mutex> hold(p->lock);
    return sd_bus_message_append(reply, "a{sv}", 2, "xesam:title", "s", p->title.c_str(),
                                 "xesam:artist", "as", 1, "Ana");
  }

  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::thread server;
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::string title;
};

constexpr int kFps = 30;
constexpr uint64_t kPeriod = 1000000000ull / kFps;

class ObsSourceTest : public testing::Test {
 protected:
  // One OBS for the whole process, repeats included, as in OBS itself: the
  // module, once loaded, keeps the library it started with.
  static void SetUpTestSuite() {
    if (world().started) return;
    ASSERT_TRUE(sessionBus.start());
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address.c_str(), 1);
    std::string why = startObs(640, 360, 60);
    ASSERT_EQ(why, "");
    atexit(stopObs);
    library = writeTestLibrary();
    settingsFile = writeTestSettings();
  }

  // Every source the test made is destroyed before the next test starts,
  // so none of them still holds the module.
  void TearDown() override {
    for (int c = 0; c < MAX_CHANNELS; c++) obs_set_output_source(c, nullptr);
    static std::atomic<int> destroyed;
    destroyed = 0;
    auto count = [](void*, calldata_t*) { destroyed++; };
    for (obs_source_t* s : made) {
      signal_handler_connect(obs_source_get_signal_handler(s), "destroy", count, nullptr);
      obs_source_remove(s);
      obs_source_release(s);
    }
    EXPECT_TRUE(waitFor([&] { return destroyed == static_cast<int>(made.size()); }));
    made.clear();
  }

  // A Gloam source at the size and rate, with the test library and settings.
  obs_source_t* makeGloam(const char* name, int width, int height, const char* audio = "",
                          const std::string& settingsPath = settingsFile) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_data_set_int(settings, "fps", kFps);
    obs_data_set_string(settings, "library", library.c_str());
    obs_data_set_string(settings, "settings", settingsPath.c_str());
    obs_data_set_bool(settings, "show_titles", false);
    obs_data_set_string(settings, "audio_source", audio);
    obs_source_t* source = obs_source_create("gloam_visualiser", name, settings, nullptr);
    obs_data_release(settings);
    if (source) made.push_back(source);
    return source;
  }

  obs_source_t* makeTone(const char* name) {
    obs_source_t* tone = obs_source_create("gloam_test_tone", name, nullptr, nullptr);
    if (tone) made.push_back(tone);
    return tone;
  }

  // A capture filter on the source; its frames are read through the result.
  Capture* capture(obs_source_t* source) {
    obs_source_t* filter = obs_source_create_private("gloam_test_capture", "capture", nullptr);
    obs_source_filter_add(source, filter);
    auto* c = static_cast<Capture*>(obs_obj_get_data(filter));
    obs_source_release(filter);
    return c;
  }

  static std::vector<Frame> framesOf(Capture* c) {
    std::lock_guard<std::mutex> hold(c->lock);
    return c->frames;
  }
  static void clear(Capture* c) {
    std::lock_guard<std::mutex> hold(c->lock);
    c->frames.clear();
  }
  static bool waitFrames(Capture* c, size_t count) {
    return waitFor([&] { return framesOf(c).size() >= count; });
  }

  static void setInt(obs_source_t* source, const char* key, long long value) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, key, value);
    obs_source_update(source, settings);
    obs_data_release(settings);
  }
  static void click(obs_source_t* source, const char* button) {
    obs_properties_t* props = obs_source_properties(source);
    obs_property_button_clicked(obs_properties_get(props, button), source);
    obs_properties_destroy(props);
  }

  // The palette of the last frame once a cross-fade is over: 'r' or 'g',
  // or 0 while mixed or dark.
  static char paletteOf(const std::vector<Frame>& f) {
    if (f.empty() || f.back().lit == 0) return 0;
    if (f.back().red == f.back().lit) return 'r';
    if (f.back().grey == f.back().lit) return 'g';
    return 0;
  }

  static std::string status(obs_source_t* source, const char* key) {
    obs_properties_t* props = obs_source_properties(source);
    obs_property_t* p = obs_properties_get(props, key);
    std::string text = p ? obs_property_description(p) : "(no such property)";
    obs_properties_destroy(props);
    return text;
  }

  static std::string library, settingsFile;
  std::vector<obs_source_t*> made;
};

std::string ObsSourceTest::library, ObsSourceTest::settingsFile;

TEST_F(ObsSourceTest, RegisteredWithItsNameAndDefaults) {
  bool found = false;
  const char* id;
  for (size_t i = 0; obs_enum_input_types(i, &id); i++) found |= strcmp(id, "gloam_visualiser") == 0;
  EXPECT_TRUE(found);
  EXPECT_STREQ(obs_source_get_display_name("gloam_visualiser"), "Gloam Visualiser");
  EXPECT_EQ(obs_get_source_output_flags("gloam_visualiser") & OBS_SOURCE_ASYNC_VIDEO,
            static_cast<uint32_t>(OBS_SOURCE_ASYNC_VIDEO));
  obs_data_t* defaults = obs_get_source_defaults("gloam_visualiser");
  EXPECT_EQ(obs_data_get_int(defaults, "width"), 1280);
  EXPECT_EQ(obs_data_get_int(defaults, "height"), 720);
  EXPECT_EQ(obs_data_get_int(defaults, "fps"), 0);  // OBS's own rate
  obs_data_release(defaults);
}

// Frames of the set size in BGRX, stamped on OBS's clock one period apart
// (a frame a busy machine could not render leaves a gap of whole periods);
// a new size while shown is rendered from then on.
TEST_F(ObsSourceTest, FramesAtTheRateSizeAndFormatAndANewSize) {
  obs_source_t* gloam = makeGloam("gloam", 320, 180);
  ASSERT_NE(gloam, nullptr);
  Capture* c = capture(gloam);
  uint64_t before = os_gettime_ns();
  obs_set_output_source(0, gloam);
  ASSERT_TRUE(waitFrames(c, 20));
  std::vector<Frame> frames = framesOf(c);
  uint64_t smallest = UINT64_MAX;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].width, 320u);
    EXPECT_EQ(frames[i].height, 180u);
    EXPECT_EQ(frames[i].format, VIDEO_FORMAT_BGRX);
    EXPECT_GE(frames[i].timestamp, before);
    EXPECT_LE(frames[i].timestamp, os_gettime_ns());
    if (i == 0) continue;
    uint64_t gap = frames[i].timestamp - frames[i - 1].timestamp;
    EXPECT_EQ(gap % kPeriod, 0u) << gap;
    if (gap < smallest) smallest = gap;
  }
  EXPECT_EQ(smallest, kPeriod);
  EXPECT_TRUE(waitFor([&] { return framesOf(c).back().lit > 0; }));

  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "width", 256);
  obs_data_set_int(settings, "height", 144);
  obs_source_update(gloam, settings);
  obs_data_release(settings);
  ASSERT_TRUE(waitFor([&] {
    std::vector<Frame> f = framesOf(c);
    return f.size() > frames.size() && f.back().width == 256 && f.back().height == 144 &&
           f.back().lit > 0;
  }));
}

// The tone, through a real OBS audio source, bends the line away from the
// middle rows where silence leaves it; the audio source's removal is seen
// and a new one of the same name is found.
TEST_F(ObsSourceTest, SoundOfAnAudioSourceReachesThePicture) {
  obs_source_t* gloam = makeGloam("gloam", 320, 180, "tone");
  ASSERT_NE(gloam, nullptr);
  EXPECT_NE(status(gloam, "audio_status").find("is not there"), std::string::npos)
      << status(gloam, "audio_status");
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  // The module's picture outlives a source; a picture an earlier source
  // left fades to the silent line.
  ASSERT_TRUE(waitFor([&] {
    std::vector<Frame> f = framesOf(c);
    return !f.empty() && f.back().lit > 0 && f.back().spreadRows == 0;
  }));

  obs_source_t* tone = makeTone("tone");
  ASSERT_NE(tone, nullptr);
  // The source looks for a missing audio source again once a second.
  ASSERT_TRUE(waitFor([&] { return status(gloam, "audio_status") == "Listening to 'tone'."; }))
      << status(gloam, "audio_status");
  ASSERT_TRUE(waitFor([&] { return !framesOf(c).empty() && framesOf(c).back().spreadRows > 20; }));

  obs_source_remove(tone);
  ASSERT_TRUE(waitFor([&] { return status(gloam, "audio_status").find("is not there") != std::string::npos; }));
  made.erase(std::find(made.begin(), made.end(), tone));
  obs_source_release(tone);
  long long delivered = stats(gloam).frames();
  EXPECT_TRUE(waitFor([&] { return stats(gloam).frames() > delivered + 5; }));

  obs_source_t* again = makeTone("tone");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(waitFor([&] { return status(gloam, "audio_status") == "Listening to 'tone'."; }));
  // Choosing no sound parts from the audio source.
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "audio_source", "");
  obs_source_update(gloam, settings);
  obs_data_release(settings);
  EXPECT_TRUE(waitFor([&] {
    return status(gloam, "audio_status").find("No sound chosen") != std::string::npos;
  }));
}

// A new frame rate while shown is followed within two frames, on a grid of
// its own, and OBS's video thread, which applies a change, is held up by no
// more than a frame: a tick a load happened to delay is forgiven as long as
// one change went through smoothly.
TEST_F(ObsSourceTest, ANewFrameRateWhileShownIsFollowedAtOnce) {
  obs_source_t* gloam = makeGloam("gloam", 160, 90);
  obs_source_t* ticker = obs_source_create("gloam_test_ticks", "ticks", nullptr, nullptr);
  ASSERT_TRUE(gloam && ticker);
  made.push_back(ticker);
  auto* ticks = static_cast<Ticks*>(obs_obj_get_data(ticker));
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  ASSERT_TRUE(waitFrames(c, 5));
  constexpr uint64_t kInterval = 1000000000ull / 60;  // the test's OBS runs at 60 fps
  uint64_t smoothest = UINT64_MAX;
  for (int fps : {20, 60, 15, 30, 45, 30}) {
    SCOPED_TRACE(fps);
    const uint64_t period = 1000000000ull / fps;
    clear(c);
    uint64_t changed = os_gettime_ns();
    setInt(gloam, "fps", fps);
    // The frames after the change, once on the new grid: every gap whole
    // periods, the smallest one period.
    size_t first = 0;
    ASSERT_TRUE(waitFor([&] {
      std::vector<Frame> f = framesOf(c);
      if (f.size() < 8) return false;
      first = f.size() - 1;
      while (first > 0 && (f[first].timestamp - f[first - 1].timestamp) % period == 0) first--;
      return f.size() - first >= 6;
    }));
    std::vector<Frame> f = framesOf(c);
    EXPECT_LE(first, 2u);
    uint64_t smallest = UINT64_MAX;
    for (size_t i = first + 1; i < f.size(); i++)
      smallest = std::min(smallest, f[i].timestamp - f[i - 1].timestamp);
    EXPECT_EQ(smallest, period);
    // The longest gap between OBS's ticks while the change was applied, at
    // the first or second tick after it.
    uint64_t longest = 0;
    {
      std::lock_guard<std::mutex> hold(ticks->lock);
      for (size_t i = 1; i < ticks->times.size(); i++)
        if (ticks->times[i] > changed && ticks->times[i - 1] < changed + 2 * kInterval)
          longest = std::max(longest, ticks->times[i] - ticks->times[i - 1]);
    }
    smoothest = std::min(smoothest, longest);
  }
  EXPECT_LE(smoothest, 2 * kInterval) << "OBS's video thread was held up at every change";
}

// The script-names button shows the names of the scripts in use across the
// bottom of the picture, where silence leaves it dark, as a click in the
// player's window does.
TEST_F(ObsSourceTest, TheScriptNamesButtonShowsTheNames) {
  obs_source_t* gloam = makeGloam("gloam", 320, 180);
  ASSERT_NE(gloam, nullptr);
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  // What an earlier source left in the picture fades first.
  ASSERT_TRUE(waitFor([&] {
    std::vector<Frame> f = framesOf(c);
    return !f.empty() && f.back().lit > 0 && f.back().spreadRows == 0;
  }));
  click(gloam, "script_names");
  EXPECT_TRUE(waitFor([&] { return framesOf(c).back().lowRows > 10; }, 10));
}

// Following the desktop's media player, the song title overlay shows the
// playing song's title in place of the field's, and a new song's when it
// changes: the title's line across the top grows with a longer title.
TEST_F(ObsSourceTest, TheSongFollowsTheDesktopsMediaPlayer) {
  FakePlayer player;
  player.setTitle("Low");
  ASSERT_TRUE(player.start(sessionBus.address.c_str()));
  std::string titles = writeTestSettings("titles.ini", 36000, true);
  obs_source_t* gloam = makeGloam("gloam", 320, 180);
  ASSERT_NE(gloam, nullptr);
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "settings", titles.c_str());
  obs_data_set_bool(settings, "show_titles", true);
  obs_data_set_bool(settings, "follow_desktop", true);
  obs_data_set_string(settings, "song_title", "A Field Title Far Too Long To Be Missed");
  obs_source_update(gloam, settings);
  obs_data_release(settings);
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  auto extent = [&] {
    std::vector<Frame> f = framesOf(c);
    return f.empty() ? 0 : f.back().topExtent;
  };
  // "Ana" over "Low", not the field's title, once what an earlier source
  // left in the picture has faded.
  ASSERT_TRUE(waitFor([&] { return extent() > 0 && extent() < 120; })) << extent();
  int shortTitle = extent();
  player.setTitle("Low Tide at the Harbour Wall");
  EXPECT_TRUE(waitFor([&] { return extent() > shortTitle + 100; })) << shortTitle;
}

// Rendering stops while the source is neither shown nor active, and starts
// again when it is.
TEST_F(ObsSourceTest, HidingStopsRenderingAndShowingRestartsIt) {
  obs_source_t* gloam = makeGloam("gloam", 160, 90);
  ASSERT_NE(gloam, nullptr);
  EXPECT_EQ(stats(gloam).frames(), 0);
  obs_set_output_source(0, gloam);
  ASSERT_TRUE(waitFor([&] { return stats(gloam).frames() >= 5; }));
  obs_set_output_source(0, nullptr);
  // A frame under way when the source was hidden may still arrive; then
  // the count stands still.
  long long stopped = -1;
  ASSERT_TRUE(waitFor([&] {
    long long before = stats(gloam).frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = stats(gloam).frames();
    return stopped == before;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stats(gloam).frames(), stopped);
  obs_source_inc_showing(gloam);
  EXPECT_TRUE(waitFor([&] { return stats(gloam).frames() >= stopped + 5; }));
  obs_source_dec_showing(gloam);
}

// The next-colour button posts a palette of the library, as gloam-ctl next
// does, not the one it posted last; the layer fades to it.
TEST_F(ObsSourceTest, NextColourButtonChangesThePalette) {
  obs_source_t* gloam = makeGloam("gloam", 160, 90, "tone");
  obs_source_t* tone = makeTone("tone");
  ASSERT_TRUE(gloam && tone);
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  ASSERT_TRUE(waitFor([&] { return stats(gloam).rendering; }));
  auto palette = [&] { return paletteOf(framesOf(c)); };
  ASSERT_TRUE(waitFor([&] { return palette() != 0; }));
  char initial = palette();
  // A press may post the palette already shown; the next one posts the other.
  bool changed = false;
  for (int press = 0; press < 3 && !changed; press++) {
    click(gloam, "next_color");
    changed = waitFor([&] { return palette() != 0 && palette() != initial; }, 5);
  }
  EXPECT_TRUE(changed) << initial;
}

// The lock button keeps the palette past its hold time while shown, as
// gloam-ctl lock does, and the unlock button lets it change again. The
// palettes hold a second here, and change by themselves when unlocked. The
// module's layers outlive a source, so a palette posted first starts a
// hold of these settings' length.
TEST_F(ObsSourceTest, TheLockButtonHoldsTheLook) {
  std::string quick = writeTestSettings("quick.ini", 10);
  obs_source_t* gloam = makeGloam("gloam", 160, 90, "tone", quick);
  obs_source_t* tone = makeTone("tone");
  ASSERT_TRUE(gloam && tone);
  Capture* c = capture(gloam);
  obs_set_output_source(0, gloam);
  auto palette = [&] { return paletteOf(framesOf(c)); };
  ASSERT_TRUE(waitFor([&] { return stats(gloam).rendering; }));
  click(gloam, "next_color");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // its cross-fade
  ASSERT_TRUE(waitFor([&] { return palette() != 0; }));
  char first = palette();
  ASSERT_TRUE(waitFor([&] { return palette() != 0 && palette() != first; }))
      << "the palette did not change by itself";

  click(gloam, "lock");
  // A cross-fade under way when the lock came ends; then the palette stays
  // for several hold times.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(waitFor([&] { return palette() != 0; }));
  char locked = palette();
  clear(c);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<Frame> held = framesOf(c);
  EXPECT_GT(held.size(), 50u);
  for (size_t i = 0; i < held.size(); i++)
    ASSERT_EQ(paletteOf({held[i]}), locked) << "frame " << i << " of " << held.size();

  click(gloam, "unlock");
  EXPECT_TRUE(waitFor([&] { return palette() != 0 && palette() != locked; }));
}

// A second source while the first renders says why in its properties and
// shows black; the first keeps rendering; once the first is gone the
// second takes the module over.
TEST_F(ObsSourceTest, ASecondSourceWaitsForTheFirst) {
  obs_source_t* first = makeGloam("first", 160, 90);
  obs_source_t* second = makeGloam("second", 160, 90);
  ASSERT_TRUE(first && second);
  obs_set_output_source(0, first);
  ASSERT_TRUE(waitFor([&] { return stats(first).rendering; }));
  Capture* c = capture(second);
  obs_set_output_source(1, second);
  ASSERT_TRUE(waitFrames(c, 5));
  EXPECT_NE(status(second, "status").find("Another Gloam Visualiser"), std::string::npos)
      << status(second, "status");
  for (const Frame& f : framesOf(c)) EXPECT_EQ(f.lit, 0);
  EXPECT_FALSE(stats(second).rendering);
  long long firstFrames = stats(first).delivered;
  EXPECT_TRUE(waitFor([&] { return stats(first).delivered > firstFrames + 5; }));
  EXPECT_TRUE(stats(first).rendering);

  obs_set_output_source(0, nullptr);
  made.erase(std::find(made.begin(), made.end(), first));
  obs_source_remove(first);
  obs_source_release(first);
  ASSERT_TRUE(waitFor([&] { return stats(second).rendering; }));
  clear(c);
  EXPECT_TRUE(waitFor([&] { return !framesOf(c).empty() && framesOf(c).back().lit > 0; }));
  EXPECT_EQ(status(second, "status").find("Another Gloam Visualiser"), std::string::npos);
}

}  // namespace
