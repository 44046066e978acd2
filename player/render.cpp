// Offline rendering: drives the module on a virtual clock (frame k at
// k * 1000 / fps ms, fps a fraction) as fast as the machine allows, into a video through
// ffmpeg, a directory of numbered PNG frames, or a PNG contact sheet.
#include "player/render.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hostkit/analysis.h"
#include "hostkit/module_host.h"
#include "hostkit/seed.h"
#include "player/frame_writers.h"
#include "player/png_image.h"
#include "player/stop.h"

extern char** environ;

namespace gloam {

constexpr int kPathSize = 4096;
constexpr double kProgressInterval = 0.25;  // seconds between progress bar redraws
constexpr int kBarWidth = 30;
constexpr int kPipeBytes = 1 << 20;  // the usual ceiling for an unprivileged pipe
constexpr int kAudioDescriptor = 3;  // ffmpeg reads the sound from this descriptor
constexpr int kEncoderStallMs = 10000;  // an ffmpeg that takes no frame for this long has stopped
constexpr int kEncoderPollMs = 100;     // waits between two tries of a full pipe

static struct {
  uint32_t tick;  // the virtual clock the module reads
  uint32_t* pixels;
  size_t pixelCount;
  char ffmpeg[kPathSize];
  pthread_t audioWriter;  // writes the sound into ffmpeg's second pipe
  bool audioWriting;
  pid_t encoder;
  int encoderInput;  // write end of the pipe into ffmpeg, or -1
  char videoTemp[kPathSize];  // the file ffmpeg writes, renamed over the target when done; or ""
  char videoTarget[kPathSize];
  OutputKind kinds[kMaxOutputs];  // each output's kind, decided once before the first frame
  int sheetOnThread;  // the output whose sheet the sheet thread writes, or -1
} render = {0, nullptr, 0, {0}, {}, false, 0, -1, {0}, {0}, {}, -1};

static uint32_t virtualTick() { return render.tick; }

// How each video container is encoded: a codec that plays everywhere the
// container does, with its options, the muxer's options, and how the
// quality is said to the codec.
enum class VideoCodec { H264, Vp9, Mpeg4 };

struct VideoFormat {
  const char* extension;
  VideoCodec codec;
  const char* options[12];  // codec and muxer arguments for ffmpeg, the rest null
};

static const VideoFormat kVideoFormats[] = {
    {".mp4", VideoCodec::H264, {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                                "-b:a", "192k", "-movflags", "+faststart"}},
    {".mov", VideoCodec::H264, {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                                "-b:a", "192k", "-movflags", "+faststart"}},
    {".mkv", VideoCodec::H264, {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                                "-b:a", "192k"}},
    {".webm", VideoCodec::Vp9, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                "-c:a", "libopus", "-b:a", "160k"}},
    {".avi", VideoCodec::Mpeg4, {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-b:a", "192k"}},
};

// What each quality asks of the codecs: H.264's and VP9's constant quality,
// and the ceiling on the bit rate as bits for each pixel of each frame
// (0.12 is 6.6 Mbit/s at 1280x720 and 60 fps). The pictures are full of fine
// moving detail, which an unbounded constant quality spends 20 to 30 Mbit/s
// on at 720p60; the ceiling keeps a render near what video sites ask for.
struct QualityRow {
  int h264Crf;
  int vp9Crf;
  double bitsPerPixel;  // 0: no ceiling
};

static const QualityRow kQualityRows[] = {
    {26, 38, 0.05},  // low
    {23, 32, 0.12},  // medium
    {20, 26, 0.25},  // high
    {0, 0, 0.0},     // lossless
};

static const QualityRow& qualityRow(VideoQuality quality) {
  return kQualityRows[static_cast<int>(quality)];
}

int64_t videoBitRateCeiling(const RenderJob* job) {
  if (job->crfGiven) return 0;
  double fps = static_cast<double>(job->fpsNumerator) / job->fpsDenominator;
  return static_cast<int64_t>(qualityRow(job->quality).bitsPerPixel * job->width * job->height *
                              fps);
}

static bool isLossless(const RenderJob* job) {
  return !job->crfGiven && job->quality == VideoQuality::Lossless;
}

static int endsWith(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

static const VideoFormat* videoFormat(const char* path) {
  for (const VideoFormat& f : kVideoFormats)
    if (endsWith(path, f.extension)) return &f;
  return nullptr;
}

OutputKind outputKind(const char* path) {
  if (videoFormat(path)) return OutputKind::Video;
  if (endsWith(path, ".png")) return OutputKind::ContactSheet;
  size_t n = strlen(path);
  struct stat info;
  if (n == 0 || path[n - 1] == '/' || (stat(path, &info) == 0 && S_ISDIR(info.st_mode)))
    return OutputKind::FrameDirectory;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  return strchr(base + 1, '.') ? OutputKind::Unknown : OutputKind::FrameDirectory;
}

// Finds ffmpeg on PATH into render.ffmpeg: 0 or -1.
static int findFfmpeg() {
  const char* path = getenv("PATH");
  if (!path) return -1;
  while (*path) {
    const char* end = strchr(path, ':');
    size_t length = end ? static_cast<size_t>(end - path) : strlen(path);
    if (length > 0 && length + 8 < sizeof render.ffmpeg) {
      snprintf(render.ffmpeg, sizeof render.ffmpeg, "%.*s/ffmpeg", static_cast<int>(length), path);
      if (access(render.ffmpeg, X_OK) == 0) return 0;
    }
    if (!end) break;
    path = end + 1;
  }
  render.ffmpeg[0] = '\0';
  return -1;
}

// Checks that a file can be written at path without leaving one behind: 0 or -1.
static int checkWritableFile(const char* path, char* error, size_t errorSize) {
  struct stat info;
  if (stat(path, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      snprintf(error, errorSize, "cannot write %s: it is a directory", path);
      return -1;
    }
    // A FIFO or a device would hold the render in its open, or take a video.
    if (!S_ISREG(info.st_mode)) {
      snprintf(error, errorSize, "cannot write %s: it is not a regular file", path);
      return -1;
    }
    if (access(path, W_OK) == 0) return 0;
  } else {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      unlink(path);
      return 0;
    }
  }
  snprintf(error, errorSize, "cannot write %s: %s", path, strerror(errno));
  return -1;
}

// Checks, or creates, a directory for frames: 0 or -1.
static int checkFrameDirectory(const char* path, char* error, size_t errorSize) {
  struct stat info;
  if (stat(path, &info) != 0 && mkdir(path, 0755) != 0) {
    snprintf(error, errorSize, "cannot create the frame directory %s: %s", path,
             strerror(errno));
    return -1;
  }
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
    snprintf(error, errorSize, "%s exists and is not a directory", path);
    return -1;
  }
  if (access(path, W_OK | X_OK) != 0) {
    snprintf(error, errorSize, "cannot write into %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

// Checks the one video a render may have against its quality: 0 or -1.
static int checkVideo(const RenderJob* job, const char* out, char* error, size_t errorSize) {
  const VideoFormat* format = videoFormat(out);
  if (format->codec == VideoCodec::Mpeg4 && (isLossless(job) || job->crfGiven)) {
    snprintf(error, errorSize, "%s: an .avi video takes --quality low, medium or high; "
             "lossless video and --crf need .mp4, .mkv, .mov or .webm", out);
    return -1;
  }
  bool even = job->width % 2 == 0 && job->height % 2 == 0;
  if (!even && !isLossless(job) && !job->quiet)
    fprintf(stderr, "gloam: the video is %dx%d, one black line wider or taller than %dx%d: "
            "its encoder needs even sides\n",
            job->width + job->width % 2, job->height + job->height % 2, job->width, job->height);
  return 0;
}

int checkRenderOutputs(const RenderJob* job, char* error, size_t errorSize) {
  const char* video = nullptr;
  for (int i = 0; i < job->outputCount; i++) {
    const char* out = job->outputs[i];
    if (strlen(out) > kPathSize - 32) {
      snprintf(error, errorSize, "output path too long: %.60s...", out);
      return -1;
    }
    OutputKind kind = outputKind(out);
    if (kind == OutputKind::Unknown) {
      snprintf(error, errorSize,
               "cannot tell what to write to %s: give a .mp4, .mkv, .mov, .webm or .avi video, "
               "a .png contact sheet, or a directory (a name without an extension, or ending in /)",
               out);
      return -1;
    }
    if (kind == OutputKind::Video && video) {
      snprintf(error, errorSize, "one video output a render (%s and %s)", video, out);
      return -1;
    }
    if (kind == OutputKind::FrameDirectory) {
      if (checkFrameDirectory(out, error, errorSize) != 0) return -1;
      continue;
    }
    if (checkWritableFile(out, error, errorSize) != 0) return -1;
    if (kind == OutputKind::Video) {
      video = out;
      if (findFfmpeg() != 0) {
        snprintf(error, errorSize,
                 "ffmpeg is needed for video output (%s); install it, or render into a "
                 "directory of PNG frames (-o DIR), which works without it",
                 out);
        return -1;
      }
    }
  }
  return video ? checkVideo(job, video, error, errorSize) : 0;
}

uint32_t songSeed(const AudioTrack* track) {
  constexpr int kChunk = 4096;
  static float chunk[kChunk * 2];
  SeedHash hash;
  beginSeed(&hash);
  int64_t frames = static_cast<int64_t>(kSeedSeconds) * track->sampleRate;
  for (int64_t first = 0; first < frames; first += kChunk) {
    int count = frames - first < kChunk ? static_cast<int>(frames - first) : kChunk;
    int inside = readTrackFrames(track, first, count, chunk);
    addSeedSamples(&hash, chunk, static_cast<size_t>(inside) * 2);
    if (inside < count) break;  // the song is shorter
  }
  addSeedText(&hash, track->title);
  addSeedText(&hash, track->artist);
  return seedOf(&hash);
}

int startRenderClock(uint32_t seed) {
  render.tick = seed;
  return setModuleTickSource(virtualTick);
}

// What the sound's writer thread is handed: the track, its length, the pipe.
struct AudioFeed {
  const AudioTrack* track;
  int64_t frames;
  int fd;  // the write end of the sound's pipe; the thread closes it
};

static AudioFeed audioFeed;

// The sound's writer thread: the whole track as a WAV stream into the pipe,
// so no temporary file holds it. It ends when the track is written or when
// ffmpeg has gone (a failed write; SIGPIPE is ignored).
static void* writeAudio(void*) {
  (void)writeTrackWav(audioFeed.track, audioFeed.frames, audioFeed.fd);
  close(audioFeed.fd);
  return nullptr;
}

// The temporary file a video is encoded into, beside its target and
// hidden, with the target's extension so that ffmpeg picks the same
// container: "DIR/.NAME-XXXXXX.EXT", made with mkstemps. 0 or -1.
static int makeVideoTemporary(const char* target, char* temp, size_t tempSize) {
  const char* slash = strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  const char* dot = strrchr(base, '.');
  int folder = static_cast<int>(base - target);
  int stem = static_cast<int>(dot - base);
  int n = snprintf(temp, tempSize, "%.*s.%.*s-XXXXXX%s", folder, target, stem, base, dot);
  if (n < 0 || static_cast<size_t>(n) >= tempSize) return -1;
  int fd = mkostemps(temp, static_cast<int>(strlen(dot)), O_CLOEXEC);
  if (fd < 0) return -1;
  (void)fchmod(fd, newFileMode());  // ffmpeg truncates it and keeps its mode
  close(fd);
  noteTemporaryFile(kVideoTemporarySlot, temp);
  return 0;
}

static void dropVideoTemporary() {
  if (render.videoTemp[0]) unlink(render.videoTemp);
  render.videoTemp[0] = '\0';
  noteTemporaryFile(kVideoTemporarySlot, nullptr);
}

// The encoder's quality arguments for the job into args (at most 8), as
// texts held in numbers (at least 3 x 24 bytes): the count.
static int qualityArguments(const RenderJob* job, VideoCodec codec, const char** args,
                            char numbers[][24]) {
  int n = 0;
  int64_t ceiling = videoBitRateCeiling(job);
  snprintf(numbers[1], 24, "%lld", static_cast<long long>(ceiling));
  snprintf(numbers[2], 24, "%lld", static_cast<long long>(2 * ceiling));
  const QualityRow& row = qualityRow(job->quality);
  if (codec == VideoCodec::Mpeg4) {  // no constant quality: the ceiling is the rate
    const char* a[] = {"-b:v", numbers[1], "-maxrate", numbers[1], "-bufsize", numbers[2],
                       "-pix_fmt", "yuv420p"};
    for (const char* x : a) args[n++] = x;
    return n;
  }
  if (isLossless(job)) {
    const char* h264[] = {"-qp", "0", "-pix_fmt", "yuv444p"};
    const char* vp9[] = {"-lossless", "1", "-pix_fmt", "yuv444p"};
    for (const char* x : codec == VideoCodec::H264 ? h264 : vp9) args[n++] = x;
    return n;
  }
  int crf = job->crfGiven ? job->crf : codec == VideoCodec::H264 ? row.h264Crf : row.vp9Crf;
  snprintf(numbers[0], 24, "%d", crf);
  args[n++] = "-crf";
  args[n++] = numbers[0];
  if (codec == VideoCodec::Vp9) {  // VP9 takes its ceiling as -b:v; 0 is none
    args[n++] = "-b:v";
    args[n++] = ceiling > 0 ? numbers[1] : "0";
  } else if (ceiling > 0) {
    const char* a[] = {"-maxrate", numbers[1], "-bufsize", numbers[2]};
    for (const char* x : a) args[n++] = x;
  }
  args[n++] = "-pix_fmt";
  args[n++] = "yuv420p";
  return n;
}

// Starts ffmpeg reading raw frames from one pipe and the sound, as a WAV
// stream written by a thread of its own, from another, writing a temporary
// file beside out that finishEncoder renames over it; the two pipes are
// read at ffmpeg's pace, so neither waits on the other. Arguments go as an
// array; "file:" keeps a path from being read as an option or a network
// address. 0 or -1.
static int startEncoder(const RenderJob* job, const char* out) {
  char size[32], rate[48], video[kPathSize + 8], audio[kPathSize + 8];
  char title[kTagSize + 8], artist[kTagSize + 8], numbers[3][24];
  snprintf(size, sizeof size, "%dx%d", job->width, job->height);
  snprintf(rate, sizeof rate, "%lld/%lld", static_cast<long long>(job->fpsNumerator),
           static_cast<long long>(job->fpsDenominator));
  snprintf(audio, sizeof audio, "pipe:%d", kAudioDescriptor);
  const VideoFormat* format = videoFormat(out);
  if (!format) return -1;
  if (makeVideoTemporary(out, render.videoTemp, sizeof render.videoTemp) != 0) {
    render.videoTemp[0] = '\0';
    return -1;
  }
  snprintf(render.videoTarget, sizeof render.videoTarget, "%s", out);
  snprintf(video, sizeof video, "file:%s", render.videoTemp);
  // 4:2:0 video needs even sides; an odd one gets a black line of padding.
  bool even = job->width % 2 == 0 && job->height % 2 == 0;
  const char* pad = even || isLossless(job) ? "null" : "pad=ceil(iw/2)*2:ceil(ih/2)*2";
  const char* head[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size", size,
                        "-framerate", rate, "-i", "pipe:0", "-f", "wav", "-i", audio,
                        "-map", "0:v", "-map", "1:a", "-vf", pad, "-shortest"};
  constexpr size_t kHead = sizeof head / sizeof head[0];
  constexpr size_t kOptions = sizeof format->options / sizeof format->options[0];
  constexpr size_t kQuality = 8, kMetadata = 4;
  const char* argv[kHead + kQuality + kMetadata + kOptions + 2] = {};
  size_t argc = 0;
  for (const char* a : head) argv[argc++] = a;
  argc += qualityArguments(job, format->codec, argv + argc, numbers);
  // The song's tags go into the container, as "key=value" words of their own.
  if (job->title && job->title[0]) {
    snprintf(title, sizeof title, "title=%s", job->title);
    argv[argc++] = "-metadata";
    argv[argc++] = title;
  }
  if (job->artist && job->artist[0]) {
    snprintf(artist, sizeof artist, "artist=%s", job->artist);
    argv[argc++] = "-metadata";
    argv[argc++] = artist;
  }
  for (size_t i = 0; i < kOptions && format->options[i]; i++) argv[argc++] = format->options[i];
  argv[argc++] = video;
  argv[argc] = nullptr;
  // Both pipes are closed on exec; only the ends ffmpeg reads are handed to it.
  int pipeEnds[2], soundEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    dropVideoTemporary();
    return -1;
  }
  if (pipe2(soundEnds, O_CLOEXEC) != 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    dropVideoTemporary();
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, soundEnds[0], kAudioDescriptor);
  int spawned = posix_spawn(&render.encoder, render.ffmpeg, &actions, nullptr,
                            const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[0]);
  close(soundEnds[0]);
  if (spawned != 0) {
    close(pipeEnds[1]);
    close(soundEnds[1]);
    render.encoder = 0;
    dropVideoTemporary();
    return -1;
  }
  render.encoderInput = pipeEnds[1];
  fcntl(render.encoderInput, F_SETPIPE_SZ, kPipeBytes);  // a bigger pipe lets both sides run
  // Frames are written without blocking, so a stalled ffmpeg is noticed.
  fcntl(render.encoderInput, F_SETFL, fcntl(render.encoderInput, F_GETFL) | O_NONBLOCK);
  audioFeed = AudioFeed{job->track,
                        frameToUnits(job->frames, job->track->sampleRate, job->fpsNumerator,
                                     job->fpsDenominator),
                        soundEnds[1]};
  render.audioWriting = pthread_create(&render.audioWriter, nullptr, writeAudio, nullptr) == 0;
  if (!render.audioWriting) close(soundEnds[1]);  // ffmpeg sees no sound and fails
  return 0;
}

// Closes the frames' pipe and waits for ffmpeg and the sound's writer: 0
// when ffmpeg finished cleanly and its file took the target's place, else
// -1 with the target as it was and no temporary file. With abandon, ffmpeg
// (stalled, or the render failed) is stopped first, which also ends the
// writer.
static int finishEncoder(bool abandon) {
  if (render.encoderInput >= 0) close(render.encoderInput);
  render.encoderInput = -1;
  int result = -1;
  if (render.encoder > 0) {
    if (abandon) kill(render.encoder, SIGKILL);
    int status = 0;
    pid_t done;
    do {
      done = waitpid(render.encoder, &status, 0);
    } while (done < 0 && errno == EINTR);
    result = done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  }
  render.encoder = 0;
  if (render.audioWriting) pthread_join(render.audioWriter, nullptr);
  render.audioWriting = false;
  if (result == 0 && !abandon && render.videoTemp[0] &&
      rename(render.videoTemp, render.videoTarget) == 0) {
    render.videoTemp[0] = '\0';
    noteTemporaryFile(kVideoTemporarySlot, nullptr);
    return 0;
  }
  dropVideoTemporary();
  return -1;
}

// Writes a frame into ffmpeg's pipe, waiting while ffmpeg takes what came
// before: 0, or -1 when ffmpeg has gone, has taken nothing for
// kEncoderStallMs, or the player was asked to stop.
static int writeFrameToEncoder(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  int waited = 0;
  while (size > 0) {
    ssize_t n = write(render.encoderInput, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      waited = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (stopRequested() || waited >= kEncoderStallMs) return -1;
    pollfd out = {render.encoderInput, POLLOUT, 0};
    if (poll(&out, 1, kEncoderPollMs) == 0) waited += kEncoderPollMs;
    if (out.revents & (POLLERR | POLLHUP)) return -1;
  }
  return 0;
}

static double secondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

static void drawProgress(int64_t done, int64_t total, double elapsed) {
  double fps = elapsed > 0 ? done / elapsed : 0.0;
  double left = fps > 0 ? (total - done) / fps : 0.0;
  int filled = total > 0 ? static_cast<int>(kBarWidth * done / total) : kBarWidth;
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  int secondsLeft = static_cast<int>(left + 0.5);
  fprintf(stderr, "\r[%s] %3d%% %lld/%lld frames %6.1f fps %d:%02d left ", bar,
          total > 0 ? static_cast<int>(100 * done / total) : 100, static_cast<long long>(done),
          static_cast<long long>(total), fps, secondsLeft / 60, secondsLeft % 60);
}

static bool hasFrameDirectory(const RenderJob* job) {
  for (int i = 0; i < job->outputCount; i++)
    if (outputKind(job->outputs[i]) == OutputKind::FrameDirectory) return true;
  return false;
}

// True when one of the outputs is a contact sheet.
static bool sheetWanted(const RenderJob* job) {
  for (int i = 0; i < job->outputCount; i++)
    if (outputKind(job->outputs[i]) == OutputKind::ContactSheet) return true;
  return false;
}

// Everything a render needs before its first frame: 0 or -1 with error set.
static int prepareOutputs(const RenderJob* job, char* error, size_t errorSize) {
  // A frame directory stays one: no output is looked at again during the render.
  for (int i = 0; i < job->outputCount; i++) render.kinds[i] = outputKind(job->outputs[i]);
  size_t count = static_cast<size_t>(job->width) * job->height;
  if (count > render.pixelCount) {
    free(render.pixels);
    render.pixels = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    render.pixelCount = render.pixels ? count : 0;
  }
  if (!render.pixels) {
    snprintf(error, errorSize, "out of memory for %dx%d frames", job->width, job->height);
    return -1;
  }
  int tiles = job->frames < kSheetTiles ? static_cast<int>(job->frames) : kSheetTiles;
  if (!sheetWanted(job)) {
    resetContactSheet();  // no sheet is kept for a render that writes none
  } else if (beginContactSheet(job->width, job->height, tiles) != 0) {
    snprintf(error, errorSize, "out of memory for the contact sheet");
    return -1;
  } else {
    // The first sheet is shrunk and compressed on a thread of its own
    // (without one, here at the end).
    for (int i = 0; i < job->outputCount; i++)
      if (render.kinds[i] == OutputKind::ContactSheet) {
        render.sheetOnThread = startSheetWriter(job->outputs[i]) == 0 ? i : -1;
        break;
      }
  }
  for (int i = 0; i < job->outputCount; i++) {
    if (render.kinds[i] != OutputKind::Video) continue;
    if (render.encoderInput >= 0) {
      snprintf(error, errorSize, "one video output a render");
      return -1;
    }
    if (!render.ffmpeg[0] && findFfmpeg() != 0) {
      snprintf(error, errorSize, "ffmpeg is needed for video output");
      return -1;
    }
    if (startEncoder(job, job->outputs[i]) != 0) {
      snprintf(error, errorSize, "cannot start ffmpeg for %s", job->outputs[i]);
      return -1;
    }
  }
  int writers = hasFrameDirectory(job) ? job->frameWriters : 1;
  if (startFrameWriters(writers, job->width, job->height) != 0) {
    snprintf(error, errorSize, "cannot start %d threads to write the frames", writers);
    return -1;
  }
  return 0;
}

// Hands frame k to every output: 0 or -1 with error set.
static int emitFrame(const RenderJob* job, int64_t k, int* nextTile, int tiles, char* error,
                     size_t errorSize) {
  for (int i = 0; i < job->outputCount; i++) {
    const char* out = job->outputs[i];
    OutputKind kind = render.kinds[i];
    if (kind == OutputKind::Video &&
        writeFrameToEncoder(render.pixels, static_cast<size_t>(job->width) * job->height * 4) != 0) {
      if (!stopRequested())
        snprintf(error, errorSize, "ffmpeg stopped taking frames for %s", out);
      return -1;
    }
    if (kind == OutputKind::FrameDirectory) {
      char path[kPathSize], failed[kPathSize];
      snprintf(path, sizeof path, "%s/frame%06lld.png", out, static_cast<long long>(k));
      if (queueFrameWrite(path, render.pixels, failed, sizeof failed) != 0) {
        snprintf(error, errorSize, "cannot write %s", failed);
        return -1;
      }
    }
  }
  if (*nextTile < tiles && k == sheetTileFrame(*nextTile, tiles, job->frames)) {
    if (render.sheetOnThread < 0 || queueSheetTile(*nextTile, render.pixels, job->width) != 0)
      addSheetTile(*nextTile, render.pixels, job->width);
    ++*nextTile;
  }
  return 0;
}

// Waits for the frame writers, writes the contact sheets and closes the
// video: 0 or -1 with error set.
static int finishOutputs(const RenderJob* job, int result, char* error, size_t errorSize) {
  char failed[kPathSize];
  if (finishFrameWriters(failed, sizeof failed) != 0 && result == 0) {
    snprintf(error, errorSize, "cannot write %s", failed);
    result = -1;
  }
  if ((render.encoderInput >= 0 || render.videoTemp[0]) && finishEncoder(result != 0) != 0 &&
      result == 0) {
    snprintf(error, errorSize, "ffmpeg failed to write the video");
    result = -1;
  }
  // A sheet its thread wrote takes its place now; one it could not write
  // is written here, as the others are.
  int onThread = render.sheetOnThread;
  render.sheetOnThread = -1;
  bool threadWrote = onThread >= 0 && finishSheetWriter(result == 0) == 0;
  for (int i = 0; result == 0 && i < job->outputCount; i++) {
    if (i == onThread && threadWrote) continue;
    if (render.kinds[i] == OutputKind::ContactSheet &&
        writeContactSheet(job->outputs[i]) != 0) {
      snprintf(error, errorSize, "cannot write %s", job->outputs[i]);
      result = -1;
    }
  }
  return result;
}

int renderFrames(const RenderJob* job, RenderReport* report, char* error, size_t errorSize) {
  *report = {};
  const ModuleInfo* info = moduleInfo();
  if (!info) {
    snprintf(error, errorSize, "no module loaded");
    return -1;
  }
  signal(SIGPIPE, SIG_IGN);  // a dead ffmpeg shows as a failed write instead
  int result = prepareOutputs(job, error, errorSize);
  // Tiles are taken only for a sheet that is written.
  int tiles = !sheetWanted(job)              ? 0
              : job->frames < kSheetTiles ? static_cast<int>(job->frames)
                                          : kSheetTiles;
  int nextTile = 0;
  static SoundFrame sound;
  static float window[kWindowFrames * 2];
  double start = secondsNow(), lastDrawn = start;
  int64_t k = 0;
  for (; result == 0 && k < job->frames; k++) {
    int64_t ms = frameToUnits(k, 1000, job->fpsNumerator, job->fpsDenominator);
    render.tick = static_cast<uint32_t>(ms);
    if (job->beforeFrame) job->beforeFrame(ms);
    takeWindow(job->track,
               frameToUnits(k, job->track->sampleRate, job->fpsNumerator, job->fpsDenominator),
               window);
    if (analyseWindow(window, &sound) != 0) {
      snprintf(error, errorSize, "cannot set up the sound analysis");
      result = -1;
      break;
    }
    info->renderFrame(render.pixels, job->width, job->height, job->width, &sound);
    result = emitFrame(job, k, &nextTile, tiles, error, errorSize);
    if (stopRequested()) {
      snprintf(error, errorSize, "stopped by signal %d after %lld frames", stopSignal(),
               static_cast<long long>(k + 1));
      result = -1;
    }
    double now = secondsNow();
    if (!job->quiet && now - lastDrawn >= kProgressInterval) {
      drawProgress(k + 1, job->frames, now - start);
      lastDrawn = now;
    }
  }
  result = finishOutputs(job, result, error, errorSize);
  double elapsed = secondsNow() - start;
  report->frames = k;
  report->seconds = elapsed;
  double fps = static_cast<double>(job->fpsNumerator) / job->fpsDenominator;
  double videoSeconds = static_cast<double>(k) / fps;
  report->speed = elapsed > 0 ? videoSeconds / elapsed : 0.0;
  if (!job->quiet) {
    drawProgress(k, job->frames, elapsed);
    fprintf(stderr, "\nrendered %lld frames (%.1f s of video at %.6g fps) in %.2f s: %.1fx real time\n",
            static_cast<long long>(k), videoSeconds, fps, elapsed, report->speed);
  }
  return result;
}

void resetRender() {
  if (render.encoderInput >= 0) finishEncoder(true);
  free(render.pixels);
  resetContactSheet();
  render = {0, nullptr, 0, {0}, {}, false, 0, -1, {0}, {0}, {}, -1};
  setModuleTickSource(nullptr);
}

}  // namespace gloam
