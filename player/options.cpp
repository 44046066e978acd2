// The player's command line: `gloam play ...` and `gloam render ...` read
// into one record, with every value checked before anything starts.
#include "player/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gloam {

// Turns the command line into one PlayerOptions record: defaults first, then the command word,
// then a search for help and version, then one pass from left to right, and last a check of how
// the options combine. The pass offers each argument to the reader of valued options before it
// tries the plain flags and the inputs. The first problem ends the work with -1 and one line in
// error, and the record may then be half filled. Strings are not copied: the record points into
// argv and at one static array, so argv must outlive it and a second parse overwrites the first
// one's file list.
constexpr int kMinSide = 16;      // smaller frames leave the overlays no room
constexpr int kMaxSide = 16384;   // keeps width * height * 4 far inside 32 bits
constexpr int kMaxFps = 240;      // beyond any display; keeps frame times whole ms apart
constexpr double kMaxSeconds = 86400.0;  // a day of video is surely a typing slip
// Six decimals give a denominator of at most 1000000, the same ceiling a written fraction has.
constexpr int kMaxRateDecimals = 6;
constexpr int64_t kMaxRateDenominator = 1000000;
constexpr long long kMaxFrames = 1000000000;  // 48 days at 240 fps; keeps clock sums in range
constexpr int kMaxThreads = 64;  // the module's own limit for "Render Threads (0-64)"
constexpr int kMaxCrf = 51;      // the H.264 encoder's scale; VP9's goes further, unneeded here

// In the order of VideoQuality: the index of a match is cast straight to the enum, so the two
// lists must change together.
static const char* const kQualityNames[] = {"low", "medium", "high", "lossless"};

// Static so that the list stays valid after parseOptions returns. Only the first fileCount entries
// belong to the current parse.
static const char* inputs[kMaxInputs];  // what options.files points at

static const char kUsage[] =
    "usage:\n"
    "  gloam play [FILE|FOLDER|PLAYLIST...] [--shuffle] [--repeat] [--demo]\n"
    "             [--capture [--device NAME]] [--library DIR]\n"
    "             [--settings FILE] [--size WxH] [--fullscreen] [--frames N] [--module PATH]\n"
    "             [--threads N]\n"
    "  gloam render [FILE | --demo] -o OUT [-o OUT...] [--size WxH] [--fps N] [--seconds S]\n"
    "             [--frames N] [--seed N] [--library DIR] [--settings FILE] [--module PATH]\n"
    "             [--threads N] [--quality low|medium|high|lossless | --crf N]\n"
    "  gloam --list-devices | --help | --version\n"
    "OUT: a .mp4, .mkv, .mov, .webm or .avi video (needs ffmpeg), a .png contact sheet,\n"
    "     or a directory of PNG frames (a name without an extension, or ending in /).\n"
    "--fps takes 1 to 240 frames a second: 60, 29.97 or 30000/1001.\n"
    "--threads N renders on N threads (0: one a core, at most 8; 1: no extra threads), over\n"
    "     the settings file's \"Render Threads (0-64)\"; render takes 0 unless told.\n"
    "--quality sets a video's size: low, medium (the default), high or lossless; --crf N\n"
    "     (0 to 51) gives the encoder's constant quality itself, with no ceiling.\n"
    "--seed N starts the pictures' random sequence; a render of a FILE derives it from\n"
    "     the sound and tags unless told, so each song has its own look.\n";

const char* usageText() { return kUsage; }

// Reads a whole decimal integer within [low, high]: 0 or -1.
static int parseInteger(const char* text, long long low, long long high, long long* value) {
  // Empty text has to be refused here: strtoll would give 0 with end at the terminator, which
  // passes wherever low is 0.
  if (!text || !*text) return -1;
  // strtoll sets errno only on failure, so an old error left in it would spoil a good number.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // The test of *end refuses trailing text such as "12x" and, with end still at the start, text
  // without a number. A number too large for long long shows in errno. *value is left alone on
  // failure.
  if (errno != 0 || *end != '\0' || v < low || v > high) return -1;
  *value = v;
  return 0;
}

// Splits at the first 'x', so "1280x720" is read as "1280" and "720", while "1280x720x2" fails on
// the rest "720x2". Width and height are written only once both sides have passed.
int parseSize(const char* text, int* width, int* height) {
  if (!text) return -1;
  const char* x = strchr(text, 'x');
  // Refuses an empty width, and holds the left side to 8 characters so that it fits left with its
  // terminator.
  if (!x || x == text || x - text > 8) return -1;
  char left[9];
  memcpy(left, text, x - text);
  left[x - text] = '\0';
  long long w, h;
  if (parseInteger(left, kMinSide, kMaxSide, &w) != 0) return -1;
  if (parseInteger(x + 1, kMinSide, kMaxSide, &h) != 0) return -1;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return 0;
}

// Euclid's algorithm: 2500 and 100 become 100 and 0, giving 100, so a rate typed as 25.00 is kept
// as 25/1.
static int64_t greatestDivisor(int64_t a, int64_t b) {
  while (b != 0) {
    int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Both spellings end as whole numbers n over d and share the range check and the reduction, so no
// floating point rounds the rate. "59.940" becomes 59940/1000, then 2997/50 after dividing by 20.
int parseFrameRate(const char* text, int64_t* numerator, int64_t* denominator) {
  // The length limit also makes the part before a slash fit in top.
  if (!text || !*text || strlen(text) > 32) return -1;
  int64_t n = 0, d = 1;
  const char* slash = strchr(text, '/');
  if (slash) {
    char top[33];
    memcpy(top, text, slash - text);
    top[slash - text] = '\0';
    long long a, b;
    // The numerator may reach the highest rate times the largest denominator; the true range of
    // the quotient is checked below.
    if (parseInteger(top, 1, static_cast<long long>(kMaxFps) * kMaxRateDenominator, &a) != 0 ||
        parseInteger(slash + 1, 1, kMaxRateDenominator, &b) != 0)
      return -1;
    n = a;
    d = b;
  } else {
    // -1 until a point is seen, then the number of digits after it.
    int decimals = -1;
    for (const char* p = text; *p; p++) {
      if (*p == '.' && decimals < 0) {
        decimals = 0;
        continue;
      }
      // A second point ends up here too and is refused as no digit.
      if (*p < '0' || *p > '9' || decimals == kMaxRateDecimals) return -1;
      n = n * 10 + (*p - '0');
      if (decimals >= 0) {
        decimals++;
        d *= 10;
      }
      // Checked after every digit, so n is still small when the next one multiplies it by ten and
      // cannot overflow. "240.000000" just reaches the limit.
      if (n > static_cast<int64_t>(kMaxFps) * kMaxRateDenominator) return -1;
    }
    if (decimals == 0 || text[0] == '.') return -1;  // "30." and ".5" are typing slips
  }
  // Compares by multiplying, which is exact: 0.5 is 5/10 and fails as 5 < 10, 240.5 is 2405/10 and
  // fails as 2405 > 2400. It also keeps zero out of the numerator, by which frameToUnits divides.
  if (n < d || n > static_cast<int64_t>(kMaxFps) * d) return -1;
  int64_t g = greatestDivisor(n, d);
  *numerator = n / g;
  *denominator = d / g;
  return 0;
}

int64_t frameToUnits(int64_t frame, int64_t perSecond, int64_t fpsNumerator,
                     int64_t fpsDenominator) {
  // A frame of 1000000000 at 48000 samples a second with a denominator of 1000000 makes 4.8e19,
  // beyond 64 bits. Dividing once at the end keeps rounding from adding up over frames: frame 100
  // at 30000/1001 is 100100000 / 30000, or 3336 ms.
  __int128 units = static_cast<__int128>(frame) * perSecond * fpsDenominator / fpsNumerator;
  return static_cast<int64_t>(units);
}

static void setDefaults(PlayerOptions* options) {
  *options = {};
  options->width = 1280;
  options->height = 720;
  options->fpsNumerator = 60;
  options->fpsDenominator = 1;
  options->seed = 1;
  options->quality = VideoQuality::Medium;
  // -1 stands for not given here and for threads, because 0 is a value the user may ask for.
  options->crf = -1;
  options->threads = -1;
}

// Reads one option that takes a value; i moves past the value. 0, 1 when
// name is not such an option, -1 with error set.
static int parseValueOption(int argc, char** argv, int* i, PlayerOptions* o, char* error,
                            size_t errorSize) {
  const char* name = argv[*i];
  // Each name here needs its own branch below, except -o and --output, which the last else takes:
  // a name added without a branch would be stored as an output.
  static const char* const kValued[] = {"--device", "--library", "--settings", "--module",
                                        "--size",   "--frames",  "-o",         "--output",
                                        "--fps",    "--seconds", "--seed",   "--threads",
                                        "--quality", "--crf"};
  bool valued = false;
  for (const char* v : kValued) valued = valued || strcmp(name, v) == 0;
  if (!valued) return 1;
  if (*i + 1 >= argc) {
    snprintf(error, errorSize, "%s needs a value", name);
    return -1;
  }
  // Moves the caller's index onto the value, so its loop goes on with the argument after it. The
  // value is taken whatever it looks like, even with a leading dash.
  const char* value = argv[++*i];
  long long n = 0;
  if (strcmp(name, "--device") == 0) {
    o->device = value;
  } else if (strcmp(name, "--library") == 0) {
    o->library = value;
  } else if (strcmp(name, "--settings") == 0) {
    o->settings = value;
  } else if (strcmp(name, "--module") == 0) {
    o->module = value;
  } else if (strcmp(name, "--size") == 0) {
    if (parseSize(value, &o->width, &o->height) != 0) {
      snprintf(error, errorSize, "bad --size \"%s\": expected WxH, each side %d to %d", value,
               kMinSide, kMaxSide);
      return -1;
    }
    o->sizeGiven = true;
  } else if (strcmp(name, "--frames") == 0) {
    // Starts at 1 because 0 in the record means no limit.
    if (parseInteger(value, 1, kMaxFrames, &n) != 0) {
      snprintf(error, errorSize, "bad --frames \"%s\": expected 1 to %lld", value, kMaxFrames);
      return -1;
    }
    o->frames = n;
  } else if (strcmp(name, "--fps") == 0) {
    if (parseFrameRate(value, &o->fpsNumerator, &o->fpsDenominator) != 0) {
      snprintf(error, errorSize,
               "bad --fps \"%s\": expected 1 to %d, as a whole number, a decimal or a fraction "
               "(60, 29.97, 30000/1001)",
               value, kMaxFps);
      return -1;
    }
  } else if (strcmp(name, "--threads") == 0) {
    if (parseInteger(value, 0, kMaxThreads, &n) != 0) {
      snprintf(error, errorSize, "bad --threads \"%s\": expected 0 to %d", value, kMaxThreads);
      return -1;
    }
    o->threads = static_cast<int>(n);
  } else if (strcmp(name, "--seed") == 0) {
    if (parseInteger(value, 0, UINT32_MAX, &n) != 0) {
      snprintf(error, errorSize, "bad --seed \"%s\": expected 0 to %u", value, UINT32_MAX);
      return -1;
    }
    o->seed = static_cast<uint32_t>(n);
    // Lets a typed seed of 1 be told from the default 1.
    o->seedGiven = true;
  } else if (strcmp(name, "--quality") == 0) {
    int found = -1;
    for (int q = 0; q < 4; q++)
      if (strcmp(value, kQualityNames[q]) == 0) found = q;
    if (found < 0) {
      snprintf(error, errorSize, "bad --quality \"%s\": expected low, medium, high or lossless",
               value);
      return -1;
    }
    o->quality = static_cast<VideoQuality>(found);
    o->qualityGiven = true;
  } else if (strcmp(name, "--crf") == 0) {
    if (parseInteger(value, 0, kMaxCrf, &n) != 0) {
      snprintf(error, errorSize, "bad --crf \"%s\": expected 0 to %d", value, kMaxCrf);
      return -1;
    }
    o->crf = static_cast<int>(n);
  } else if (strcmp(name, "--seconds") == 0) {
    char* end = nullptr;
    double s = strtod(value, &end);
    // NaN is false in both range comparisons, so isfinite has to catch it. Zero is refused because
    // it stands for the track's length in the record.
    if (end == value || *end != '\0' || !std::isfinite(s) || s <= 0.0 || s > kMaxSeconds) {
      snprintf(error, errorSize, "bad --seconds \"%s\": expected a number above 0", value);
      return -1;
    }
    o->seconds = s;
  } else {
    // The count is checked before storing, which keeps the index inside outputs.
    if (o->outputCount == kMaxOutputs) {
      snprintf(error, errorSize, "at most %d outputs", kMaxOutputs);
      return -1;
    }
    o->outputs[o->outputCount++] = value;
  }
  return 0;
}

// Checks the combination of options for the command: 0 or -1.
static int checkCommand(PlayerOptions* o, char* error, size_t errorSize) {
  // Only play and render get this far; the other commands return before the check.
  if (o->command == Command::Render) {
    if (o->fileCount > 1) {
      snprintf(error, errorSize, "render takes one FILE at a time (\"%s\" and \"%s\")",
               inputs[0], inputs[1]);
      return -1;
    }
    if (o->shuffle || o->repeat) {
      snprintf(error, errorSize, "--shuffle and --repeat go with gloam play");
      return -1;
    }
    if (o->capture) {
      snprintf(error, errorSize, "render takes a FILE or --demo, not --capture");
      return -1;
    }
    if (!o->file && !o->demo) {
      snprintf(error, errorSize, "render needs a FILE or --demo");
      return -1;
    }
    if (o->outputCount == 0) {
      snprintf(error, errorSize, "render needs -o OUT");
      return -1;
    }
  }
  if (o->qualityGiven && o->crf >= 0) {
    snprintf(error, errorSize, "give --quality or --crf, not both");
    return -1;
  }
  if (o->command == Command::Play && (o->qualityGiven || o->crf >= 0)) {
    snprintf(error, errorSize, "--quality and --crf go with gloam render");
    return -1;
  }
  if (o->command == Command::Play && o->outputCount > 0) {
    snprintf(error, errorSize, "play does not take -o; use gloam render");
    return -1;
  }
  // Several files count as one source, since file holds just the first of them.
  int sources = (o->file ? 1 : 0) + (o->demo ? 1 : 0) + (o->capture ? 1 : 0);
  if (sources > 1) {
    snprintf(error, errorSize, "give one of FILE, --demo and --capture");
    return -1;
  }
  if (o->device && !o->capture) {
    snprintf(error, errorSize, "--device goes with --capture");
    return -1;
  }
  // A bare play shows the demo. This is set after the checks so that it does not count as a source
  // in them.
  if (o->command == Command::Play && sources == 0) o->demo = true;
  return 0;
}

int parseOptions(int argc, char** argv, PlayerOptions* o, char* error, size_t errorSize) {
  setDefaults(o);
  // Must follow setDefaults, which clears the whole record.
  o->files = inputs;
  // Leaves an empty message on success, so error needs room for at least one byte.
  error[0] = '\0';
  if (argc < 1) {
    snprintf(error, errorSize, "no command given");
    return -1;
  }
  const char* command = argv[0];
  if (strcmp(command, "play") == 0) {
    o->command = Command::Play;
  } else if (strcmp(command, "render") == 0) {
    o->command = Command::Render;
  } else if (strcmp(command, "--list-devices") == 0) {
    o->command = Command::ListDevices;
  } else if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
             strcmp(command, "help") == 0) {
    o->command = Command::Help;
  } else if (strcmp(command, "--version") == 0) {
    o->command = Command::Version;
  } else {
    snprintf(error, errorSize, "unknown command \"%s\"", command);
    return -1;
  }
  // --help and --version answer wherever they stand, before anything is checked.
  for (int i = 1; i < argc; i++) {
    // Help wins over version in either order. This search does not know which arguments are
    // values, so a --help standing after --device counts as well.
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) o->command = Command::Help;
    if (strcmp(argv[i], "--version") == 0 && o->command != Command::Help)
      o->command = Command::Version;
  }
  if (o->command == Command::Help || o->command == Command::Version) return 0;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // A result of 1 leaves i where it was, and the argument is then tried as a flag or an input.
    int valued = parseValueOption(argc, argv, &i, o, error, errorSize);
    if (valued < 0) return -1;
    if (valued == 0) continue;
    if (strcmp(arg, "--demo") == 0) {
      o->demo = true;
    } else if (strcmp(arg, "--capture") == 0) {
      o->capture = true;
    } else if (strcmp(arg, "--fullscreen") == 0) {
      o->fullscreen = true;
    } else if (strcmp(arg, "--shuffle") == 0) {
      o->shuffle = true;
    } else if (strcmp(arg, "--repeat") == 0) {
      o->repeat = true;
    } else if (strcmp(arg, "--list-devices") == 0) {
      // The pass goes on, so a bad option after this one is still reported.
      o->command = Command::ListDevices;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // A lone "-" does not come here but counts as an input; a file whose name starts with a dash
      // can be given as "./-name".
      snprintf(error, errorSize, "unknown option \"%s\"", arg);
      return -1;
    } else if (o->fileCount == kMaxInputs) {
      snprintf(error, errorSize, "at most %d files, folders and playlists", kMaxInputs);
      return -1;
    } else {
      inputs[o->fileCount++] = arg;
      if (!o->file) o->file = arg;
    }
  }
  // Listing devices needs no source or output, so the combination is not checked.
  if (o->command == Command::Help || o->command == Command::ListDevices) return 0;
  return checkCommand(o, error, errorSize);
}

}  // namespace gloam
