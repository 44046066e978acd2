// The gloam element inside one process of the real GStreamer: the frame
// count and timestamps for each frame period of sound, gaps and jumps in
// the sound's timestamps, a size change downstream in mid-stream, a
// flushing seek, opaque pixels through a real compositor, and the one
// element a process may render.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gst/thread_marks.h"

// ThreadSanitizer cannot see appsink hand a frame from the streaming thread
// to the test's through GLib's locks, so the hand-over is marked for it
// (gst/thread_marks.h): handed on as the frame enters the appsink, taken
// over as it leaves, and the same for the sound a test pushes into appsrc,
// up to the element. The test keeps every frame it pulled until its
// pipeline stops, so no buffer goes back to the element's pool unseen.
namespace {

struct Frame {
  GstClockTime pts;
  GstClockTime duration;
  int width;
  int height;
  int fpsN;
  int fpsD;
  long lit;     // pixels that are not black
  long opaque;  // pixels whose top byte (alpha, or BGRx's padding) is 0xFF
  long pixels;
};

class GstElementTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The build's plug-in, a registry of this test's own, and a home of its
    // own, so no plug-in the user installed is scanned or loaded.
    char pattern[] = "/tmp/gloam-gst-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    setenv("GST_PLUGIN_PATH", GLOAM_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", (folder + "/registry.bin").c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    gst_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder); }
  // A test that stopped half-way still returns its pipelines to NULL, so
  // the next test can have the element.
  void TearDown() override {
    while (!pipelines.empty()) stop(pipelines.back());
  }

  // A pipeline from a description, its gloam element given a temporary
  // settings file.
  GstElement* makePipeline(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (out) {
      GstPad* pad = gst_element_get_static_pad(out, "sink");
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GLOAM_HAND_ON(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
          },
          nullptr, nullptr);
      gst_object_unref(pad);
      gst_object_unref(out);
    }
    GstElement* gloam = gst_bin_get_by_name(GST_BIN(pipeline), "gloam");
    if (gloam) {
      GstPad* pad = gst_element_get_static_pad(gloam, "sink");
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GLOAM_TAKE_OVER(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
          },
          nullptr, nullptr);
      gst_object_unref(pad);
      g_object_set(gloam, "settings", (folder + "/gloam.ini").c_str(), nullptr);
      gst_object_unref(gloam);
    }
    pipelines.push_back(pipeline);
    return pipeline;
  }

  // Pulls the next frame from the appsink named "out": true, or false at
  // the end of the stream.
  static bool pullFrame(GstElement* pipeline, Frame* frame) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND);
    gst_object_unref(sink);
    if (!sample) return false;
    GLOAM_TAKE_OVER(gst_sample_get_buffer(sample));
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    *frame = {GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), GST_VIDEO_INFO_WIDTH(&info),
              GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_INFO_FPS_N(&info),
              GST_VIDEO_INFO_FPS_D(&info), 0, 0, 0};
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const auto* pixels = reinterpret_cast<const uint32_t*>(map.data);
    for (gsize i = 0; i < map.size / 4; i++) {
      frame->lit += (pixels[i] & 0xffffff) != 0;
      frame->opaque += (pixels[i] >> 24) == 0xff;
    }
    frame->pixels = static_cast<long>(map.size / 4);
    gst_buffer_unmap(buffer, &map);
    held[pipeline].push_back(sample);
    return true;
  }

  // The first error (or warning) on the pipeline's bus, or ""; the messages
  // before it are dropped.
  static std::string busError(GstElement* pipeline, GstMessageType type = GST_MESSAGE_ERROR) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, type);
    gst_object_unref(bus);
    if (!message) return "";
    GError* error = nullptr;
    if (type == GST_MESSAGE_WARNING)
      gst_message_parse_warning(message, &error, nullptr);
    else
      gst_message_parse_error(message, &error, nullptr);
    std::string text = error->message;
    g_error_free(error);
    gst_message_unref(message);
    return text;
  }

  void stop(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipelines.erase(std::find(pipelines.begin(), pipelines.end(), pipeline));
    for (GstSample* sample : held[pipeline]) gst_sample_unref(sample);
    held.erase(pipeline);
  }

  std::vector<GstElement*> pipelines;
  // The frames pulled from each running pipeline.
  static std::map<GstElement*, std::vector<GstSample*>> held;
  static std::string folder;
};

std::string GstElementTest::folder;
std::map<GstElement*, std::vector<GstSample*>> GstElementTest::held;

// Sound of a known length: one frame for every frame period begun, stamped
// k / fps from the start and lasting until the next; sound that begins late
// has silent frames before it.
TEST_F(GstElementTest, OneFrameForEveryFramePeriod) {
  struct Case {
    const char* format;
    int rate, channels, buffers, samplesPerBuffer, fpsN, fpsD, lateMs;
    guint64 frames;
  } cases[] = {
      {"S16LE", 44100, 2, 63, 1001, 30, 1, 0, 43},      // 1.43 s: 42.9 periods
      {"F32LE", 48000, 1, 30, 4800, 60, 1, 0, 180},     // 3 s at 60 fps
      {"S16LE", 22050, 1, 7, 3150, 30000, 1001, 0, 30},  // 1 s at 29.97 fps
      {"F32LE", 8000, 2, 1, 100, 25, 1, 0, 1},           // shorter than a period
      {"S16LE", 44100, 2, 30, 1470, 30, 1, 500, 45},     // 1 s from 0.5 s on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.rate << " Hz x" << c.channels << ", "
                                    << c.fpsN << "/" << c.fpsD << " fps");
    char description[512];
    snprintf(description, sizeof description,
             "audiotestsrc num-buffers=%d samplesperbuffer=%d timestamp-offset=%lld ! "
             "audio/x-raw,format=%s,rate=%d,channels=%d ! gloam name=gloam ! "
             "video/x-raw,width=64,height=48,framerate=%d/%d ! appsink name=out sync=false",
             c.buffers, c.samplesPerBuffer, static_cast<long long>(c.lateMs * GST_MSECOND), c.format, c.rate, c.channels, c.fpsN, c.fpsD);
    GstElement* pipeline = makePipeline(description);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<Frame> frames;
    Frame frame;
    while (pullFrame(pipeline, &frame)) frames.push_back(frame);
    EXPECT_EQ(busError(pipeline), "");
    ASSERT_EQ(frames.size(), c.frames);
    for (guint64 k = 0; k < frames.size(); k++) {
      GstClockTime at = gst_util_uint64_scale(k, GST_SECOND * c.fpsD, c.fpsN);
      GstClockTime next = gst_util_uint64_scale(k + 1, GST_SECOND * c.fpsD, c.fpsN);
      EXPECT_EQ(frames[k].pts, at) << "frame " << k;
      EXPECT_EQ(frames[k].duration, next - at) << "frame " << k;
    }
    stop(pipeline);
  }
}

// Sound whose timestamps jump forward after its first second, then a
// second more: a short gap gets silent frames, one a period; a long one (an
// hour, a damaged timestamp of 2^62 ns) is a discontinuity, whose frames
// go on from the new time after at most one frame of the old.
TEST_F(GstElementTest, GapsAreFilledAndLongJumpsStartAgain) {
  struct Case {
    const char* name;
    GstClockTime resume;  // the pts of the second second of sound
    guint64 before;       // frames stamped from 0 on
  } cases[] = {
      {"a gap of 1 s", 2 * GST_SECOND, 90},
      {"a gap of 1 h", 3601 * GST_SECOND, 30},
      {"a pts of 2^62 ns", GstClockTime(1) << 62, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GstElement* pipeline = makePipeline(
        "appsrc name=src format=time caps=audio/x-raw,format=S16LE,layout=interleaved,"
        "rate=44100,channels=2 ! gloam name=gloam ! "
        "video/x-raw,width=64,height=48,framerate=30/1 ! appsink name=out sync=false");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    // Ten buffers of 0.1 s from 0, ten more from the resume time.
    for (int i = 0; i < 20; i++) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 4410 * 4, nullptr);
      gst_buffer_memset(buffer, 0, 0, 4410 * 4);
      GstClockTime base = i < 10 ? 0 : c.resume - GST_SECOND;
      GST_BUFFER_PTS(buffer) = base + i * GST_SECOND / 10;
      GST_BUFFER_DURATION(buffer) = GST_SECOND / 10;
      GLOAM_HAND_ON(buffer);  // taken over by the probe on the element's sink pad
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
    std::vector<Frame> frames;
    Frame frame;
    while (frames.size() < 1000 && pullFrame(pipeline, &frame)) frames.push_back(frame);
    EXPECT_EQ(busError(pipeline), "");
    ASSERT_EQ(frames.size(), c.before + (c.before == 90 ? 0 : 30));
    for (guint64 k = 0; k < frames.size(); k++) {
      bool after = k >= c.before;
      GstClockTime at = after ? c.resume + gst_util_uint64_scale(k - c.before, GST_SECOND, 30)
                              : gst_util_uint64_scale(k, GST_SECOND, 30);
      EXPECT_EQ(frames[k].pts, at) << "frame " << k;
    }
    stop(pipeline);
  }
}

// Every pixel given is opaque, in BGRx and in BGRA, so a compositor (which
// reads BGRx's padding as alpha) keeps the pictures opaque over a
// transparent background, as it must to show them over anything else.
TEST_F(GstElementTest, PixelsAreOpaqueThroughACompositor) {
  const char* tails[] = {
      ("video/x-raw,width=64,height=48 ! compositor background=transparent ! "
       "video/x-raw,format=BGRA ! appsink name=out sync=false"),
      "video/x-raw,format=BGRx,width=64,height=48 ! appsink name=out sync=false",
      "video/x-raw,format=BGRA,width=64,height=48 ! appsink name=out sync=false",
  };
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    GstElement* pipeline = makePipeline(
        "audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! "
        "gloam name=gloam ! " + std::string(tail));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<Frame> frames;
    Frame frame;
    while (pullFrame(pipeline, &frame)) frames.push_back(frame);
    EXPECT_EQ(busError(pipeline), "");
    ASSERT_GT(frames.size(), 10u);
    long lit = 0;
    for (const Frame& f : frames) {
      EXPECT_EQ(f.opaque, f.pixels);
      lit += f.lit;
    }
    EXPECT_GT(lit, 0);
    stop(pipeline);
  }
}

// Downstream asks for another size or frame rate in mid-stream: the frames
// that follow have it, the timestamps run on without a gap or an overlap to
// the end of the sound, each frame lasts its rate's period, and the
// pictures are drawn.
TEST_F(GstElementTest, RenegotiatesInMidStream) {
  struct Case {
    const char* caps;
    int width, height, fpsN;
  } cases[] = {
      {"video/x-raw,width=200,height=100,framerate=30/1", 200, 100, 30},
      {"video/x-raw,width=320,height=240,framerate=12/1", 320, 240, 12},
      {"video/x-raw,width=64,height=64,framerate=50/1", 64, 64, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    GstElement* pipeline = makePipeline(
        "audiotestsrc num-buffers=30 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 "
        "! gloam name=gloam ! capsfilter name=size "
        "caps=video/x-raw,width=320,height=240,framerate=30/1 ! appsink name=out sync=false "
        "max-buffers=2");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<Frame> frames;
    Frame frame;
    while (pullFrame(pipeline, &frame)) {
      frames.push_back(frame);
      if (frames.size() == 20) {
        GstElement* size = gst_bin_get_by_name(GST_BIN(pipeline), "size");
        GstCaps* caps = gst_caps_from_string(c.caps);
        g_object_set(size, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(size);
      }
    }
    EXPECT_EQ(busError(pipeline), "");
    ASSERT_GT(frames.size(), 20u);
    EXPECT_EQ(frames.front().width, 320);
    EXPECT_EQ(frames.back().width, c.width);
    EXPECT_EQ(frames.back().height, c.height);
    EXPECT_EQ(frames.back().fpsN, c.fpsN);
    EXPECT_EQ(frames.front().pts, 0u);
    int changes = 0;
    for (size_t k = 0; k < frames.size(); k++) {
      const Frame& f = frames[k];
      GstClockTime period = gst_util_uint64_scale(GST_SECOND, f.fpsD, f.fpsN);
      EXPECT_LE(f.duration > period ? f.duration - period : period - f.duration, 1u) << "frame " << k;
      if (k == 0) continue;
      EXPECT_EQ(f.pts, frames[k - 1].pts + frames[k - 1].duration) << "frame " << k;
      if (f.width != frames[k - 1].width || f.fpsN != frames[k - 1].fpsN) changes++;
    }
    EXPECT_EQ(changes, 1);
    // The last frame's period holds the end of the 3 s of sound, within the
    // nanosecond that rounding the rebased timestamps may cost.
    EXPECT_LE(frames.back().pts, 3 * GST_SECOND);
    EXPECT_GE(frames.back().pts + frames.back().duration, 3 * GST_SECOND - 1);
    EXPECT_GT(frames.back().lit, 0);
    stop(pipeline);
  }
}

// The sound's format, channels or rate change in mid-stream: no error, the
// frames' timestamps run on without a gap or an overlap, and the last frame's
// period reaches the end of the sound.
TEST_F(GstElementTest, SoundFormatChangesInMidStream) {
  const char* changes[] = {
      "audio/x-raw,format=F32LE,rate=44100,channels=1",
      "audio/x-raw,format=S16LE,rate=22050,channels=2",
      "audio/x-raw,format=F32LE,rate=48000,channels=1",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    GstElement* pipeline = makePipeline(
        "audiotestsrc num-buffers=40 samplesperbuffer=2205 ! capsfilter name=sound "
        "caps=audio/x-raw,format=S16LE,rate=44100,channels=2 ! gloam name=gloam ! "
        "video/x-raw,width=64,height=48,framerate=30/1 ! appsink name=out sync=false "
        "max-buffers=2");
    GstElement* gloam = gst_bin_get_by_name(GST_BIN(pipeline), "gloam");
    GstPad* sink = gst_element_get_static_pad(gloam, "sink");
    static GstClockTime soundEnd;
    soundEnd = 0;
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          soundEnd = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
          return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(sink);
    gst_object_unref(gloam);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<Frame> frames;
    Frame frame;
    while (pullFrame(pipeline, &frame)) {
      frames.push_back(frame);
      if (frames.size() == 10) {
        GstElement* sound = gst_bin_get_by_name(GST_BIN(pipeline), "sound");
        GstCaps* caps = gst_caps_from_string(change);
        g_object_set(sound, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(sound);
      }
    }
    EXPECT_EQ(busError(pipeline), "");
    ASSERT_GT(frames.size(), 10u);
    for (size_t k = 1; k < frames.size(); k++)
      EXPECT_EQ(frames[k].pts, frames[k - 1].pts + frames[k - 1].duration) << "frame " << k;
    // A rate change may move the following sound by less than a period.
    GstClockTime end = frames.back().pts + frames.back().duration;
    GstClockTime period = GST_SECOND / 30;
    EXPECT_LT(frames.back().pts, soundEnd + period);
    EXPECT_GT(end + period, soundEnd);
    EXPECT_GT(frames.back().lit, 0);
    stop(pipeline);
  }
}

// A flushing seek: no frame of before the seek comes after it, and the
// frames run from the new position to the stop, one a period.
TEST_F(GstElementTest, FlushingSeekLeavesNoStaleFrames) {
  GstElement* pipeline = makePipeline(
      "audiotestsrc samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! gloam name=gloam "
      "! video/x-raw,width=64,height=48,framerate=30/1 ! appsink name=out sync=false "
      "max-buffers=4");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  Frame frame;
  for (int i = 0; i < 10; i++) ASSERT_TRUE(pullFrame(pipeline, &frame));
  ASSERT_TRUE(gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                               GST_SEEK_TYPE_SET, 5 * GST_SECOND, GST_SEEK_TYPE_SET,
                               6 * GST_SECOND));
  std::vector<Frame> frames;
  while (pullFrame(pipeline, &frame)) frames.push_back(frame);
  EXPECT_EQ(busError(pipeline), "");
  ASSERT_EQ(frames.size(), 30u);
  for (size_t k = 0; k < frames.size(); k++)
    EXPECT_EQ(frames[k].pts, 5 * GST_SECOND + gst_util_uint64_scale(k, GST_SECOND, 30))
        << "frame " << k;
  stop(pipeline);
}

// One gloam renders in a process: a second fails its state change with an
// error that says why, the first renders on, and once the first is gone a
// new one renders, with the module already loaded even when it names
// another, which it is told.
TEST_F(GstElementTest, OneElementAProcess) {
  const char* description =
      "audiotestsrc ! audio/x-raw,rate=44100,channels=2 ! gloam name=gloam ! "
      "video/x-raw,width=64,height=48,framerate=30/1 ! appsink name=out sync=false max-buffers=2";
  GstElement* first = makePipeline(description);
  ASSERT_NE(gst_element_set_state(first, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  Frame frame;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pullFrame(first, &frame));

  GstElement* second = makePipeline(description);
  EXPECT_EQ(gst_element_set_state(second, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_NE(busError(second).find("another gloam element is rendering in this process"),
            std::string::npos);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pullFrame(first, &frame));
  stop(second);
  stop(first);

  GstElement* third = makePipeline(description);
  GstElement* gloam = gst_bin_get_by_name(GST_BIN(third), "gloam");
  g_object_set(gloam, "module", "/nonexistent/gloam.so", nullptr);
  gst_object_unref(gloam);
  ASSERT_NE(gst_element_set_state(third, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pullFrame(third, &frame));
  EXPECT_NE(busError(third, GST_MESSAGE_WARNING).find("is already loaded in this process"),
            std::string::npos);
  EXPECT_EQ(busError(third), "");
  stop(third);
}

}  // namespace
