// The gloam program: `gloam play` shows the module in a window with sound,
// `gloam render` renders it offline. Reads the command line, finds the
// module, the library and the settings, then hands over to the window or
// the renderer. Bad input ends with one error line and status 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "player/audio_source.h"
#include "player/capture.h"
#include "player/demo.h"
#include "player/frame_writers.h"
#include "hostkit/module_host.h"
#include "hostkit/mpris.h"
#include "player/mpris_server.h"
#include "player/options.h"
#include "player/playlist.h"
#include "common/module_file.h"
#include "common/paths.h"
#include "player/render.h"
#include "player/stop.h"
#include "hostkit/song_info.h"
#include "player/looks.h"
#include "player/window.h"

namespace {

using namespace gloam;

constexpr int kExitFailed = 1;    // the player could not do its work
constexpr int kExitBadInput = 2;  // the user's input was wrong
constexpr int kExitOnSignal = 128;  // plus the number of the signal that stopped the player
constexpr int kErrorSize = 2 * kHostPathSize + 256;  // room for two full paths and the words

struct Resolved {
  char file[kHostPathSize];
  char library[kHostPathSize];
  char settings[kHostPathSize];
  char module[kHostPathSize];
  char outputs[kMaxOutputs][kHostPathSize];
  char device[kSourceNameSize];
};

Resolved resolved;
AudioTrack track;
char error[kErrorSize];

// What `gloam play` plays from its list: the entry playing and the track
// decoding it, in one of two slots so the next is opened before the last
// is let go.
struct Playing {
  int entry;
  int slot;
  bool repeat;
  AudioTrack tracks[2];
} playing;

int fail(int status, const char* message) {
  fprintf(stderr, "gloam: %s\n", message);
  return status;
}

// Makes every path of the command line absolute and finds the defaults:
// 0, or an exit status with error set.
int resolvePaths(const PlayerOptions& o) {
  char folder[kHostPathSize];
  if (programFolder(folder, sizeof folder) != 0) folder[0] = '\0';
  if (o.file && !realpath(o.file, resolved.file)) {
    snprintf(error, sizeof error, "%s: %s", o.file, strerror(errno));
    return kExitBadInput;
  }
  if (o.library ? !realpath(o.library, resolved.library)
                : defaultLibraryPath(folder, resolved.library, sizeof resolved.library) != 0) {
    snprintf(error, sizeof error, "cannot find the script library%s%s; give --library DIR",
             o.library ? " " : "", o.library ? o.library : "");
    return kExitBadInput;
  }
  if (o.module ? !realpath(o.module, resolved.module)
               : defaultModulePath(folder, resolved.module, sizeof resolved.module) != 0) {
    snprintf(error, sizeof error, "cannot find the module gloam.so%s%s; give --module PATH",
             o.module ? " " : "", o.module ? o.module : "");
    return o.module ? kExitBadInput : kExitFailed;
  }
  // A pipe or a device named as the module is refused before dlopen could
  // wait on it.
  if (o.module && checkModuleFile(resolved.module, error, sizeof error) != 0) return kExitBadInput;
  int settings = o.settings ? absolutePath(o.settings, resolved.settings, sizeof resolved.settings)
                            : defaultSettingsPath(resolved.settings, sizeof resolved.settings);
  if (settings != 0) {
    snprintf(error, sizeof error,
             "no place for the settings file: set HOME or XDG_CONFIG_HOME, or give --settings FILE");
    return kExitBadInput;
  }
  for (int i = 0; i < o.outputCount; i++) {
    if (absolutePath(o.outputs[i], resolved.outputs[i], kHostPathSize) != 0) {
      snprintf(error, sizeof error, "output path too long: %.60s...", o.outputs[i]);
      return kExitBadInput;
    }
  }
  return 0;
}

int listDevices() {
  static SourceList list;
  if (listSources(&list, error, sizeof error) != 0) return fail(kExitFailed, error);
  for (int i = 0; i < list.count; i++) printf("%s\t%s\n", list.names[i], list.descriptions[i]);
  if (list.count == 0) printf("the sound server reports no sources\n");
  return 0;
}

// Finds the capture source the pattern names: 0, or an exit status.
int chooseDevice(const char* pattern) {
  static SourceList list;
  if (listSources(&list, error, sizeof error) != 0) return kExitFailed;
  int index = matchSource(&list, pattern);
  if (index < 0) {
    snprintf(error, sizeof error,
             "unknown device \"%s\"; gloam --list-devices lists the sources", pattern);
    return kExitBadInput;
  }
  snprintf(resolved.device, sizeof resolved.device, "%s", list.names[index]);
  return 0;
}

// Opens the first entry from entry on, step by step (and round with
// repeat), that decodes, into the free slot: its index, or -1 when none of
// the list's entries does (error holds the last reason). A failed entry is
// passed over with a line.
int openPlayable(int entry, int step) {
  int slot = 1 - playing.slot;
  for (int tries = 0; entry >= 0 && tries < playlistCount(); tries++) {
    const char* path = playlistEntry(entry);
    if (loadAudioFile(path, &playing.tracks[slot], error, sizeof error) == 0) {
      setSongFromFile(path, playing.tracks[slot].title, playing.tracks[slot].artist);
      printf("playing %d/%d: %s\n", entry + 1, playlistCount(), path);
      fflush(stdout);
      return entry;
    }
    if (playlistCount() > 1) fprintf(stderr, "gloam: passing over %s\n", error);
    entry = playlistStep(entry, step, playing.repeat);
  }
  return -1;
}

// The window's next or previous track: the list's entry step places on
// that decodes, the one before it released; null at the list's end.
const AudioTrack* changeTrack(int step, void*) {
  int entry = openPlayable(playlistStep(playing.entry, step, playing.repeat), step);
  if (entry < 0) return nullptr;
  releaseTrack(&playing.tracks[playing.slot]);
  playing.slot = 1 - playing.slot;
  playing.entry = entry;
  return &playing.tracks[playing.slot];
}

// Builds the list of what `gloam play` was given and opens its first track:
// 0, or an exit status with error set.
int openPlaylist(const PlayerOptions& o) {
  if (buildPlaylist(o.files, o.fileCount, error, sizeof error) != 0) return kExitBadInput;
  if (o.shuffle) shufflePlaylist(static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid()));
  playing.repeat = o.repeat;
  playing.slot = 1;  // openPlayable fills the other one, 0
  int entry = openPlayable(0, 1);
  if (entry < 0) return kExitBadInput;
  playing.slot = 0;
  playing.entry = entry;
  return 0;
}

// Loads what the frames show: the file, the demo or the capture. 0, or an
// exit status with error set.
int openSound(const PlayerOptions& o) {
  if (o.capture) {
    if (o.device) {
      int status = chooseDevice(o.device);
      if (status != 0) return status;
    }
    return startCapture(o.device ? resolved.device : nullptr, error, sizeof error) == 0
               ? 0
               : kExitFailed;
  }
  if (o.file && o.command == Command::Play) return openPlaylist(o);
  if (o.file) {
    if (loadAudioFile(resolved.file, &track, error, sizeof error) != 0) return kExitBadInput;
    setSongFromFile(resolved.file, track.title, track.artist);
    return 0;
  }
  if (synthesiseDemo(&track) != 0) {
    snprintf(error, sizeof error, "out of memory for the demo");
    return kExitFailed;
  }
  setSongInfo(track.title, track.artist);
  return 0;
}

// Fills what the render job takes from the options alone, as far as the
// outputs need it to be checked before any work.
void makeOutputJob(const PlayerOptions& o, RenderJob* job) {
  *job = {};
  job->width = o.width;
  job->height = o.height;
  job->fpsNumerator = o.fpsNumerator;
  job->fpsDenominator = o.fpsDenominator;
  job->quality = o.quality;
  job->crfGiven = o.crf >= 0;
  job->crf = o.crf;
  job->outputCount = o.outputCount;
  for (int i = 0; i < o.outputCount; i++) job->outputs[i] = resolved.outputs[i];
  // Frame files are written on as many threads as the frames are rendered on.
  job->frameWriters = o.threads > 0 ? o.threads : automaticFrameWriters();
}

// Fills the rest of the render job from the track: --frames, else
// --seconds, else the track's length; the tags for the video's metadata.
void makeRenderJob(const PlayerOptions& o, RenderJob* job) {
  job->track = &track;
  job->title = track.title;
  job->artist = track.artist;
  double seconds = o.seconds > 0 ? o.seconds : static_cast<double>(track.frames) / track.sampleRate;
  double fps = static_cast<double>(o.fpsNumerator) / o.fpsDenominator;
  job->frames = o.frames > 0 ? o.frames : static_cast<int64_t>(seconds * fps + 0.5);
  if (job->frames < 1) job->frames = 1;
  job->beforeFrame = o.demo ? advanceDemoLooks : nullptr;
}

int run(const PlayerOptions& o) {
  installStopHandlers();
  int status = resolvePaths(o);
  if (status != 0) return fail(status, error);
  // A settings file is read without waiting, and only a regular one is used.
  struct stat info;
  if (stat(resolved.settings, &info) == 0 && !S_ISREG(info.st_mode)) {
    snprintf(error, sizeof error, "the settings file %s is not a regular file", resolved.settings);
    return fail(kExitBadInput, error);
  }
  RenderJob job;
  if (o.command == Command::Render) {
    makeOutputJob(o, &job);
    if (checkRenderOutputs(&job, error, sizeof error) != 0) return fail(kExitBadInput, error);
  }
  if (o.command == Command::Play) chooseVideoDrivers();
  status = openSound(o);
  if (status != 0) return fail(status, error);
  uint32_t seed = o.seed;
  if (o.command == Command::Render) {
    if (measureTrackLength(&track) != 0) {
      snprintf(error, sizeof error, "%s: could not be read again from its start", resolved.file);
      return fail(kExitBadInput, error);
    }
    makeRenderJob(o, &job);
    // A song's own seed unless told; the demo keeps the look it is known by.
    if (!o.seedGiven && !o.demo) seed = songSeed(&track);
  }
  if (loadModule(resolved.module, error, sizeof error) != 0) return fail(kExitFailed, error);
  if (o.command == Command::Render && startRenderClock(seed) != 0)
    return fail(kExitFailed, "the module has no virtual clock hook (GloamSetTickSource)");
  // --threads wins over the settings file; a render uses every core it can
  // unless told otherwise.
  int threads = o.threads >= 0 ? o.threads : o.command == Command::Render ? 0 : -1;
  if (threads >= 0 && setModuleRenderThreads(threads) != 0)
    return fail(kExitFailed, "the module has no render thread hook (GloamSetRenderThreads)");
  if (chdir(resolved.library) != 0) {
    snprintf(error, sizeof error, "cannot enter the script library %s: %s", resolved.library,
             strerror(errno));
    return fail(kExitBadInput, error);
  }
  const ModuleInfo* module = moduleInfo();
  module->moduleInit();
  module->openSettings(resolved.settings);
  module->receiveQueryInterface(songQuery());
  if (o.capture) startMprisWatch();  // without a bus the title simply stays empty
  int result;
  if (o.command == Command::Render) {
    RenderReport report;
    result = renderFrames(&job, &report, error, sizeof error);
  } else {
    scanScriptChoices();
    // The player's own playback on the session bus, for the desktop's media
    // keys (without a bus it plays on all the same); the capture shows
    // another player's, so it offers none.
    if (!o.capture) (void)startMprisServer(nullptr);
    printf("Gloam: F1 or h lists the keys\n");
    fflush(stdout);
    const AudioTrack* first = o.capture ? nullptr : o.file ? &playing.tracks[0] : &track;
    PlayJob play = {first, o.demo ? 1 : 0, o.width, o.height,
                    o.sizeGiven ? 1 : 0, o.fullscreen ? 1 : 0, o.frames, nullptr, nullptr,
                    o.demo ? advanceDemoLooks : nullptr, o.file ? changeTrack : nullptr, nullptr,
                    nullptr};
    static char favourites[kHostPathSize];
    if (favouritesBeside(resolved.settings, favourites, sizeof favourites) == 0) play.favourites = favourites;
    result = runWindow(&play, error, sizeof error);
  }
  module->saveSettings(resolved.settings);
  module->moduleDeinit();
  resetMpris();
  stopMprisServer();
  resetCapture();
  releaseTrack(&track);
  for (AudioTrack& t : playing.tracks) releaseTrack(&t);
  resetPlaylist();
  if (stopRequested()) {
    // Stopped by a signal, the settings saved: the status a shell gives that signal.
    if (result != 0) fprintf(stderr, "gloam: %s\n", error);
    return kExitOnSignal + stopSignal();
  }
  return result == 0 ? 0 : fail(kExitFailed, error);
}

}  // namespace

int main(int argc, char** argv) {
  PlayerOptions options;
  if (parseOptions(argc - 1, argv + 1, &options, error, sizeof error) != 0) {
    fprintf(stderr, "gloam: %s (gloam --help shows the usage)\n", error);
    return kExitBadInput;
  }
  if (options.command == Command::Version) {
    printf("gloam %s\n", GLOAM_VERSION);
    return 0;
  }
  if (options.command == Command::Help) {
    fputs(usageText(), stdout);
    fputs(keyHelpText(), stdout);
    return 0;
  }
  if (options.command == Command::ListDevices) return listDevices();
  return run(options);
}
