// The sound the player shows: a track decoded by FFmpeg's libraries
// (libavformat, libavcodec, libswresample) as it is read, or a track made in
// memory. A stream keeps a ring of the last decoded frames, so a track of
// any length plays in a few megabytes.
#include "player/audio_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/files.h"
#include "common/utf8.h"

#include "hostkit/analysis.h"

namespace gloam {

constexpr int kMaxChannels = 64;            // more is surely a damaged header
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;
constexpr int64_t kRingFrames = 1 << 20;    // about 24 s at 44.1 kHz: 8 MB of stereo floats
constexpr int kConvertFrames = 8192;        // frames converted at a time
constexpr int kIoBufferBytes = 1 << 16;
constexpr int kMaxDecodeErrors = 256;       // damaged packets in a row before the track ends
constexpr int kStreamPathSize = 4096;
constexpr int kWavChunkFrames = 4096;

struct TrackStream {
  char path[kStreamPathSize];  // the file, or a name for sound in memory
  int fd;                      // the file, or -1 for sound in memory
  const uint8_t* memory;       // sound in memory (the caller's, kept while the track lives)
  size_t memorySize;
  size_t memoryAt;             // the read position in memory
  AVIOContext* io;
  AVFormatContext* format;
  AVCodecContext* codec;
  SwrContext* resampler;  // null until a frame's sound could be set up, or after it failed
  AVPacket* packet;
  AVFrame* frame;
  int streamIndex;
  int sampleRate;  // the track's rate: every frame is resampled to it
  // What the resampler takes in (the frames' layout, rate and sample
  // format; a frame with others has it rebuilt) and gives out: one channel
  // for mono sound, else stereo, downmixed where there are more.
  AVChannelLayout inLayout;
  int inRate;
  int inFormat;
  int outChannels;
  bool draining;  // the file has no more packets; the decoder gives what it holds
  bool ended;     // nothing more will be decoded
  bool rewindReported;  // a failed rewind has been reported
  float* convert;  // kConvertFrames stereo frames
  float* ring;     // kRingFrames stereo frames
  int64_t ringStart;  // frames [ringStart, ringEnd) are held
  int64_t ringEnd;
  std::mutex lock;
};

// Copies text into out (size bytes with the NUL), cut after the last whole
// character that fits, so a cut never leaves half a character.
static void copyWholeCharacters(char* out, size_t size, const char* text) {
  size_t n = strlen(text);
  if (n >= size) n = wholeCharacterPrefix(text, n, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// The decoder's reads and seeks, on the file or on the sound in memory.
static int readIo(void* opaque, uint8_t* buffer, int size) {
  TrackStream* s = static_cast<TrackStream*>(opaque);
  if (s->memory) {
    size_t left = s->memorySize - s->memoryAt;
    size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    if (n == 0) return AVERROR_EOF;
    memcpy(buffer, s->memory + s->memoryAt, n);
    s->memoryAt += n;
    return static_cast<int>(n);
  }
  ssize_t n;
  do {
    n = read(s->fd, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

static int64_t seekIo(void* opaque, int64_t offset, int whence) {
  TrackStream* s = static_cast<TrackStream*>(opaque);
  if (s->memory) {
    int64_t size = static_cast<int64_t>(s->memorySize);
    if (whence & AVSEEK_SIZE) return size;
    whence &= ~AVSEEK_FORCE;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->memoryAt)
                 : whence == SEEK_END ? size : -1;
    if (base < 0 || offset < -base || offset > size - base) return AVERROR(EINVAL);
    s->memoryAt = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(s->memoryAt);
  }
  if (whence & AVSEEK_SIZE) {
    struct stat info;
    return fstat(s->fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
  }
  whence &= ~AVSEEK_FORCE;
  off_t at = lseek(s->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

static void closeDecoder(TrackStream* s) {
  if (s->format) avformat_close_input(&s->format);  // frees the format, not our io
  if (s->io) {
    av_freep(&s->io->buffer);
    avio_context_free(&s->io);
  }
  avcodec_free_context(&s->codec);
  swr_free(&s->resampler);
  av_channel_layout_uninit(&s->inLayout);
  av_packet_free(&s->packet);
  av_frame_free(&s->frame);
  s->format = nullptr;
}

static void describe(char* error, size_t errorSize, const char* path, const char* what, int code) {
  char reason[AV_ERROR_MAX_STRING_SIZE] = "";
  if (code < 0) av_strerror(code, reason, sizeof reason);
  snprintf(error, errorSize, "%s: %s%s%s%s", path, what, code < 0 ? " (" : "", reason,
           code < 0 ? ")" : "");
}

// Sets the resampler up for sound of the given layout, rate and sample
// format, to float at the track's rate: mono stays one channel (the player
// feeds it to both), two channels stay stereo, more are downmixed to stereo
// by libswresample's matrix, so a centre channel reaches both sides. A
// layout it cannot place is taken as the usual one of its channel count.
// 0, or -1 with no resampler (the frames are then skipped).
static int setUpResampler(TrackStream* s, const AVChannelLayout* layout, int rate, int format) {
  swr_free(&s->resampler);
  av_channel_layout_uninit(&s->inLayout);
  int channels = layout->nb_channels;
  if (channels < 1 || channels > kMaxChannels || rate < kMinSampleRate || rate > kMaxSampleRate ||
      format < 0 || format >= AV_SAMPLE_FMT_NB)
    return -1;
  AVChannelLayout in = {}, out = {};
  if (layout->order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in, channels);
  } else if (av_channel_layout_copy(&in, layout) < 0) {
    return -1;
  }
  AVSampleFormat from = static_cast<AVSampleFormat>(format);
  for (int attempt = 0; attempt < 2 && !s->resampler; attempt++) {
    if (attempt == 1) {
      av_channel_layout_uninit(&in);
      av_channel_layout_default(&in, channels);
    }
    av_channel_layout_uninit(&out);
    if (channels == 1) {
      if (av_channel_layout_copy(&out, &in) < 0) break;
    } else {
      out = AV_CHANNEL_LAYOUT_STEREO;
    }
    if (swr_alloc_set_opts2(&s->resampler, &out, AV_SAMPLE_FMT_FLT, s->sampleRate, &in, from, rate,
                            0, nullptr) < 0 ||
        swr_init(s->resampler) < 0)
      swr_free(&s->resampler);
  }
  av_channel_layout_uninit(&out);
  if (!s->resampler) {
    av_channel_layout_uninit(&in);
    return -1;
  }
  // The layout as the frames name it, so the next frame compares equal.
  av_channel_layout_uninit(&in);
  if (av_channel_layout_copy(&s->inLayout, layout) < 0) {
    swr_free(&s->resampler);
    return -1;
  }
  s->inRate = rate;
  s->inFormat = format;
  s->outChannels = channels == 1 ? 1 : 2;
  return 0;
}

// Opens the demuxer, decoder and converter on the stream's file from its
// start: 0, or -1 with error set.
static int openDecoder(TrackStream* s, char* error, size_t errorSize) {
  s->memoryAt = 0;
  if (!s->memory && lseek(s->fd, 0, SEEK_SET) < 0) {
    snprintf(error, errorSize, "%s: %s", s->path, strerror(errno));
    return -1;
  }
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer) s->io = avio_alloc_context(buffer, kIoBufferBytes, 0, s, readIo, nullptr, seekIo);
  if (!s->io) av_free(buffer);
  s->format = s->io ? avformat_alloc_context() : nullptr;
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->format || !s->packet || !s->frame) {
    snprintf(error, errorSize, "%s: out of memory for the decoder", s->path);
    return -1;
  }
  s->format->pb = s->io;
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  int code = avformat_open_input(&s->format, s->path, nullptr, nullptr);
  if (code < 0) {  // the format was freed
    describe(error, errorSize, s->path, "not an audio file this player can read", code);
    return -1;
  }
  code = avformat_find_stream_info(s->format, nullptr);
  if (code < 0) {
    describe(error, errorSize, s->path, "not an audio file this player can read", code);
    return -1;
  }
  const AVCodec* decoder = nullptr;
  s->streamIndex = av_find_best_stream(s->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (s->streamIndex == AVERROR_DECODER_NOT_FOUND) {
    describe(error, errorSize, s->path, "its sound is in a codec this player cannot decode", 1);
    return -1;
  }
  if (s->streamIndex < 0 || !decoder) {
    describe(error, errorSize, s->path, "not an audio file this player can read (no sound in it)", 1);
    return -1;
  }
  AVStream* stream = s->format->streams[s->streamIndex];
  s->codec = avcodec_alloc_context3(decoder);
  if (!s->codec || avcodec_parameters_to_context(s->codec, stream->codecpar) < 0 ||
      avcodec_open2(s->codec, decoder, nullptr) < 0) {
    describe(error, errorSize, s->path, "its sound cannot be decoded", 1);
    return -1;
  }
  int channels = s->codec->ch_layout.nb_channels;
  int rate = s->codec->sample_rate;
  if (channels < 1 || channels > kMaxChannels || rate < kMinSampleRate || rate > kMaxSampleRate) {
    describe(error, errorSize, s->path, "holds no sound this player can use", 1);
    return -1;
  }
  s->sampleRate = rate;
  if (setUpResampler(s, &s->codec->ch_layout, rate, s->codec->sample_fmt) != 0) {
    describe(error, errorSize, s->path, "its sound cannot be converted", 1);
    return -1;
  }
  s->draining = false;
  s->ended = false;
  s->ringStart = 0;
  s->ringEnd = 0;
  return 0;
}

// Appends count converted frames to the ring, mono to both channels,
// letting the oldest frames go when the ring is full.
static void appendFrames(TrackStream* s, const float* frames, int count) {
  bool mono = s->outChannels == 1;
  for (int i = 0; i < count; i++) {
    const float* in = frames + static_cast<size_t>(i) * s->outChannels;
    size_t at = static_cast<size_t>(s->ringEnd % kRingFrames) * 2;
    s->ring[at] = in[0];
    s->ring[at + 1] = mono ? in[0] : in[1];
    s->ringEnd++;
  }
  if (s->ringEnd - s->ringStart > kRingFrames) s->ringStart = s->ringEnd - kRingFrames;
}

// Hands the resampler's held tail to the ring: at the end of the sound, and
// before it is rebuilt for sound of another kind.
static void drainResampler(TrackStream* s) {
  if (!s->resampler) return;
  uint8_t* out = reinterpret_cast<uint8_t*>(s->convert);
  int got;
  while ((got = swr_convert(s->resampler, &out, kConvertFrames, nullptr, 0)) > 0)
    appendFrames(s, s->convert, got);
}

// Converts one decoded frame into the ring. A frame whose layout, rate or
// sample format differs from the last has the resampler rebuilt for it; a
// frame that cannot be converted is skipped. The input is fed in pieces
// whose output fits kConvertFrames, however far the rate is raised.
static void convertFrame(TrackStream* s, const AVFrame* frame) {
  int rate = frame->sample_rate > 0 ? frame->sample_rate : s->codec->sample_rate;
  const AVChannelLayout* layout =
      frame->ch_layout.nb_channels > 0 ? &frame->ch_layout : &s->codec->ch_layout;
  if (!s->resampler || rate != s->inRate || frame->format != s->inFormat ||
      av_channel_layout_compare(layout, &s->inLayout) != 0) {
    drainResampler(s);
    if (setUpResampler(s, layout, rate, frame->format) != 0) return;
  }
  int channels = layout->nb_channels;
  AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
  bool planar = av_sample_fmt_is_planar(format);
  int step = av_get_bytes_per_sample(format) * (planar ? 1 : channels);
  const uint8_t* in[kMaxChannels];
  uint8_t* out = reinterpret_cast<uint8_t*>(s->convert);
  int64_t piece = static_cast<int64_t>(kConvertFrames) * rate / (2 * s->sampleRate);
  for (int done = 0; done < frame->nb_samples;) {
    int count = frame->nb_samples - done;
    if (count > piece) count = piece > 1 ? static_cast<int>(piece) : 1;
    while (count > 1 && swr_get_out_samples(s->resampler, count) > kConvertFrames) count /= 2;
    for (int c = 0; c < (planar ? channels : 1); c++)
      in[c] = frame->extended_data[c] + static_cast<size_t>(done) * step;
    int got = swr_convert(s->resampler, &out, kConvertFrames, in, count);
    if (got < 0) return;
    appendFrames(s, s->convert, got);
    done += count;
  }
}

// Decodes until at least one frame more is held or the sound ends: 0, or
// -1 when it has ended. Damaged packets are skipped; a file that stops
// early ends where its readable sound ends.
static int decodeMore(TrackStream* s) {
  int errors = 0;
  while (!s->ended) {
    int code = avcodec_receive_frame(s->codec, s->frame);
    if (code == 0) {
      int64_t before = s->ringEnd;
      convertFrame(s, s->frame);
      av_frame_unref(s->frame);
      if (s->ringEnd > before) return 0;
      continue;
    }
    if (code == AVERROR_EOF || (code != AVERROR(EAGAIN) && ++errors > kMaxDecodeErrors) ||
        (code == AVERROR(EAGAIN) && s->draining)) {
      int64_t before = s->ringEnd;
      drainResampler(s);
      s->ended = true;
      if (s->ringEnd > before) return 0;
      break;
    }
    if (code != AVERROR(EAGAIN)) continue;
    if (av_read_frame(s->format, s->packet) < 0) {
      s->draining = true;
      avcodec_send_packet(s->codec, nullptr);
      continue;
    }
    if (s->packet->stream_index == s->streamIndex) {
      code = avcodec_send_packet(s->codec, s->packet);
      if (code < 0 && code != AVERROR(EAGAIN) && ++errors > kMaxDecodeErrors) s->ended = true;
    }
    av_packet_unref(s->packet);
  }
  return -1;
}

// The first text of the keys in the dictionary, or null.
static const char* findTag(AVDictionary* tags, const char* key) {
  AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
  return entry && entry->value && entry->value[0] ? entry->value : nullptr;
}

// Title and artist from the container (ID3, MP4 atoms, Matroska tags) or,
// failing that, the audio stream (Vorbis comments in Ogg).
static void copyTags(const TrackStream* s, AudioTrack* track) {
  AVDictionary* container = s->format->metadata;
  AVDictionary* stream = s->format->streams[s->streamIndex]->metadata;
  const char* title = findTag(container, "title");
  if (!title) title = findTag(stream, "title");
  const char* artist = findTag(container, "artist");
  if (!artist) artist = findTag(stream, "artist");
  if (!artist) artist = findTag(container, "album_artist");
  copyWholeCharacters(track->title, kTagSize, title ? title : "");
  copyWholeCharacters(track->artist, kTagSize, artist ? artist : "");
}

// The length in frames as the container states it, or 0 when it does not.
static int64_t statedLength(const TrackStream* s) {
  const AVStream* stream = s->format->streams[s->streamIndex];
  if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
    return av_rescale_q(stream->duration, stream->time_base, AVRational{1, s->sampleRate});
  if (s->format->duration > 0 && s->format->duration != AV_NOPTS_VALUE)
    return av_rescale_q(s->format->duration, AVRational{1, AV_TIME_BASE},
                        AVRational{1, s->sampleRate});
  return 0;
}

// Why a path that is not a regular file cannot be played, or null when the
// errno says more.
static const char* notRegularReason(FileType type) {
  switch (type) {
    case FileType::Folder: return "is a directory, not an audio file";
    case FileType::Pipe: return "is a pipe, not an audio file; give a regular file";
    case FileType::Device: return "is a device, not an audio file";
    case FileType::Socket: return "is a socket, not an audio file";
    case FileType::Other: return "is not a regular file";
    default: return nullptr;
  }
}

static void releaseStream(TrackStream* s) {
  if (!s) return;
  closeDecoder(s);
  if (s->fd >= 0) close(s->fd);
  free(s->convert);
  free(s->ring);
  delete s;
}

// Readies the decoder of a stream whose source (file or memory) is set,
// and decodes its first sound: the stream, or null with error set (the
// stream released).
static TrackStream* startStream(TrackStream* s, char* error, size_t errorSize) {
  if (openDecoder(s, error, errorSize) != 0) {
    releaseStream(s);
    return nullptr;
  }
  s->convert = static_cast<float*>(calloc(static_cast<size_t>(kConvertFrames) * 2, sizeof(float)));
  s->ring = static_cast<float*>(calloc(static_cast<size_t>(kRingFrames) * 2, sizeof(float)));
  if (!s->convert || !s->ring) {
    snprintf(error, errorSize, "%s: out of memory for the decoder", s->path);
    releaseStream(s);
    return nullptr;
  }
  if (decodeMore(s) != 0) {
    snprintf(error, errorSize, "%s: holds no sound that could be decoded", s->path);
    releaseStream(s);
    return nullptr;
  }
  return s;
}

// Opens path, refusing anything but a regular file without ever blocking
// in the open, and readies its decoder: the stream, or null with error set.
static TrackStream* openStream(const char* path, char* error, size_t errorSize) {
  av_log_set_level(AV_LOG_QUIET);  // the player reports what matters in one line
  if (strlen(path) >= kStreamPathSize) {
    snprintf(error, errorSize, "%.60s...: path too long", path);
    return nullptr;
  }
  FileType type = FileType::Unknown;
  int fd = openRegularFile(path, &type);
  if (fd < 0) {
    const char* why = notRegularReason(type);
    snprintf(error, errorSize, "%s: %s", path, why ? why : strerror(errno));
    return nullptr;
  }
  TrackStream* s = new (std::nothrow) TrackStream();
  if (!s) {
    close(fd);
    snprintf(error, errorSize, "%s: out of memory for the decoder", path);
    return nullptr;
  }
  s->fd = fd;
  snprintf(s->path, sizeof s->path, "%s", path);
  return startStream(s, error, errorSize);
}

// The same for sound held in memory, named name in messages.
static TrackStream* openMemoryStream(const uint8_t* data, size_t size, const char* name,
                                     char* error, size_t errorSize) {
  av_log_set_level(AV_LOG_QUIET);
  TrackStream* s = new (std::nothrow) TrackStream();
  if (!s) {
    snprintf(error, errorSize, "%s: out of memory for the decoder", name);
    return nullptr;
  }
  s->fd = -1;
  s->memory = data;
  s->memorySize = size;
  snprintf(s->path, sizeof s->path, "%s", name);
  return startStream(s, error, errorSize);
}

// Starts the stream's decoding again from the file's start: 0, or -1 with
// error set (the stream has then ended: nothing more is decoded).
static int rewindStream(TrackStream* s, char* error, size_t errorSize) {
  closeDecoder(s);
  if (openDecoder(s, error, errorSize) != 0) {
    s->ended = true;
    s->ringStart = s->ringEnd = 0;
    return -1;
  }
  return 0;
}

// Gives the track the opened stream: 0, or -1 when it is null.
static int takeStream(TrackStream* s, AudioTrack* track) {
  if (!s) return -1;
  track->stream = s;
  track->sampleRate = s->sampleRate;
  int64_t stated = statedLength(s);
  track->frames = stated > s->ringEnd ? stated : s->ringEnd;
  copyTags(s, track);
  return 0;
}

int loadAudioFile(const char* path, AudioTrack* track, char* error, size_t errorSize) {
  *track = {};
  return takeStream(openStream(path, error, errorSize), track);
}

int loadAudioMemory(const uint8_t* data, size_t size, const char* name, AudioTrack* track,
                    char* error, size_t errorSize) {
  *track = {};
  return takeStream(openMemoryStream(data, size, name, error, errorSize), track);
}

int measureTrackLength(AudioTrack* track) {
  TrackStream* s = track->stream;
  if (!s) return 0;
  std::lock_guard<std::mutex> hold(s->lock);
  // Packets are read from the start, not decoded: their end times give the
  // length even of a file that stops early.
  char error[512];
  if (rewindStream(s, error, sizeof error) != 0) return -1;
  AVStream* stream = s->format->streams[s->streamIndex];
  int64_t first = AV_NOPTS_VALUE, last = 0, summed = 0, previous = AV_NOPTS_VALUE, gap = 0;
  while (av_read_frame(s->format, s->packet) >= 0) {
    if (s->packet->stream_index == s->streamIndex) {
      int64_t pts = s->packet->pts, duration = s->packet->duration > 0 ? s->packet->duration : 0;
      summed += duration;
      if (pts != AV_NOPTS_VALUE) {
        // A packet without a duration is taken to last as long as the step
        // from the packet before it.
        if (previous != AV_NOPTS_VALUE && pts > previous) gap = pts - previous;
        previous = pts;
        if (first == AV_NOPTS_VALUE || pts < first) first = pts;
        int64_t end = pts + (duration > 0 ? duration : gap);
        if (end > last) last = end;
      }
    }
    av_packet_unref(s->packet);
  }
  int64_t span = first != AV_NOPTS_VALUE && last > first ? last - first : summed;
  int64_t frames = av_rescale_q(span, stream->time_base, AVRational{1, s->sampleRate});
  if (rewindStream(s, error, sizeof error) != 0) return -1;
  if (frames > 0) track->frames = frames;
  return 0;
}

int allocateTrack(AudioTrack* track, int64_t frames, int sampleRate) {
  *track = {};
  if (frames <= 0 || static_cast<uint64_t>(frames) > SIZE_MAX / (2 * sizeof(float))) return -1;
  track->samples = static_cast<float*>(calloc(static_cast<size_t>(frames) * 2, sizeof(float)));
  if (!track->samples) return -1;
  track->frames = frames;
  track->sampleRate = sampleRate;
  return 0;
}

void releaseTrack(AudioTrack* track) {
  free(track->samples);
  releaseStream(track->stream);
  *track = {};
}

// Copies the held frames of a stream; the caller holds its lock.
static int copyFromStream(TrackStream* s, int64_t first, int count, float* out) {
  int64_t wanted = first + count;
  char error[512];
  if ((first > 0 ? first : 0) < s->ringStart && rewindStream(s, error, sizeof error) != 0 &&
      !s->rewindReported) {
    // The file changed or vanished under the player: its sound ends here,
    // and says why once.
    s->rewindReported = true;
    fprintf(stderr, "gloam: cannot go back in the sound: %s; it ends here\n", error);
  }
  while (!s->ended && s->ringEnd < wanted && decodeMore(s) == 0) {
  }
  int inside = 0;
  for (int i = 0; i < count; i++) {
    int64_t frame = first + i;
    bool held = frame >= s->ringStart && frame < s->ringEnd;
    size_t at = held ? static_cast<size_t>(frame % kRingFrames) * 2 : 0;
    out[i * 2] = held ? s->ring[at] : 0.0f;
    out[i * 2 + 1] = held ? s->ring[at + 1] : 0.0f;
    if (frame >= 0 && frame < s->ringEnd) inside++;
  }
  return inside;
}

int readTrackFrames(const AudioTrack* track, int64_t first, int count, float* out) {
  if (count <= 0) return 0;
  if (track->stream) {
    std::lock_guard<std::mutex> hold(track->stream->lock);
    return copyFromStream(track->stream, first, count, out);
  }
  int inside = 0;
  for (int i = 0; i < count; i++) {
    int64_t frame = first + i;
    bool held = track->samples && frame >= 0 && frame < track->frames;
    out[i * 2] = held ? track->samples[frame * 2] : 0.0f;
    out[i * 2 + 1] = held ? track->samples[frame * 2 + 1] : 0.0f;
    if (held) inside++;
  }
  return inside;
}

size_t streamBufferBytes() {
  return static_cast<size_t>(kRingFrames) * 2 * sizeof(float) + kIoBufferBytes +
         static_cast<size_t>(kConvertFrames) * 2 * sizeof(float);
}

static void putLittle(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

int writeTrackWav(const AudioTrack* track, int64_t frames, int fd) {
  if (frames < 0) return -1;
  AudioTrack own = {};
  const AudioTrack* source = track;
  if (track->stream) {
    const TrackStream* s = track->stream;
    char error[256];
    int opened = s->memory ? loadAudioMemory(s->memory, s->memorySize, s->path, &own, error, sizeof error)
                           : loadAudioFile(s->path, &own, error, sizeof error);
    if (opened != 0) return -1;
    source = &own;
  }
  // Sizes past the 32-bit fields are written as the largest value, which
  // readers take as "to the end of the file".
  uint64_t dataBytes = static_cast<uint64_t>(frames) * 4;
  uint32_t data = dataBytes > UINT32_MAX - 36 ? UINT32_MAX - 36 : static_cast<uint32_t>(dataBytes);
  uint8_t header[44];
  memcpy(header, "RIFF", 4);
  putLittle(header + 4, data + 36, 4);
  memcpy(header + 8, "WAVEfmt ", 8);
  putLittle(header + 16, 16, 4);
  putLittle(header + 20, 1, 2);  // PCM
  putLittle(header + 22, 2, 2);
  putLittle(header + 24, static_cast<uint32_t>(track->sampleRate), 4);
  putLittle(header + 28, static_cast<uint32_t>(track->sampleRate) * 4, 4);
  putLittle(header + 32, 4, 2);
  putLittle(header + 34, 16, 2);
  memcpy(header + 36, "data", 4);
  putLittle(header + 40, data, 4);
  int result = writeWhole(fd, header, sizeof header);
  // The chunk's buffers are this call's own, so tracks can be written from
  // two threads at once.
  float* block = static_cast<float*>(malloc(sizeof(float) * kWavChunkFrames * 2));
  int16_t* pcm = static_cast<int16_t*>(malloc(sizeof(int16_t) * kWavChunkFrames * 2));
  if (!block || !pcm) result = -1;
  for (int64_t done = 0; result == 0 && done < frames;) {
    int count = frames - done < kWavChunkFrames ? static_cast<int>(frames - done) : kWavChunkFrames;
    readTrackFrames(source, done, count, block);
    for (int i = 0; i < count * 2; i++) {
      float v = block[i];  // loud peaks clip, never wrap
      v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
      pcm[i] = static_cast<int16_t>(v * 32767.0f);
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(pcm);
    for (int i = 0; i < count * 2; i++) putLittle(bytes + i * 2, static_cast<uint16_t>(pcm[i]), 2);
    result = writeWhole(fd, pcm, static_cast<size_t>(count) * 4);
    done += count;
  }
  free(block);
  free(pcm);
  releaseTrack(&own);
  return result;
}

void takeWindow(const AudioTrack* track, int64_t position, float* window) {
  readTrackFrames(track, position - kWindowFrames / 2, kWindowFrames, window);
}

}  // namespace gloam
