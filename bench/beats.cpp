// The beat benchmark: the beat times Gloam's analysis finds in a WAV file,
// through the same SoundFrames the player makes at a given frame rate, and
// their F-measure (70 ms either way, from 5 s on) against a list of known
// beats; beside them aubiotrack's on the same file when it is installed.
//
//   beats FILE.wav [--fps N] [--reference BEATS.txt]   beat times, then the scores
//   beats --write NAME FILE.wav                         a generated song and NAME's beats in FILE.txt
//   beats [--table]                                     every generated song at 30 and 60 fps
//   beats --sweep                                       each groove over a range of tempos
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/beat_songs.h"

extern char** environ;

using namespace gloam::songs;

namespace {

constexpr double kSteadyTarget = 0.95;
constexpr double kHardTarget = 0.85;

// The times aubiotrack prints for the file, or false when it is not there
// or fails. The path goes as one argument, never through a shell.
bool aubioBeats(const char* path, std::vector<double>* beats) {
  beats->clear();
  int ends[2];
  if (pipe(ends) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  const char* argv[] = {"aubiotrack", "-i", path, nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "aubiotrack", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (rc != 0) {
    close(ends[0]);
    return false;
  }
  FILE* out = fdopen(ends[0], "r");
  char line[128];
  while (out && fgets(line, sizeof line, out)) {
    char* end;
    double t = strtod(line, &end);
    if (end != line) beats->push_back(t);
  }
  if (out) fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool readBeatList(const char* path, std::vector<double>* beats) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    char* end;
    double t = strtod(line, &end);
    if (end != line) beats->push_back(t);
  }
  fclose(f);
  return true;
}

bool writeBeatList(const char* path, const std::vector<double>& beats) {
  FILE* f = fopen(path, "w");
  if (!f) return false;
  for (double t : beats) fprintf(f, "%.4f\n", t);
  return fclose(f) == 0;
}

// The tempo of a beat list from its median interval after skip seconds.
double listTempo(const std::vector<double>& beats, double from) {
  std::vector<double> gaps;
  for (size_t i = 1; i < beats.size(); i++)
    if (beats[i - 1] >= from) gaps.push_back(beats[i] - beats[i - 1]);
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  return 60.0 / gaps[gaps.size() / 2];
}

// The median of the tempo Gloam showed over the last 10 s.
double lateTempo(const TrackResult& r, double fps) {
  size_t count = static_cast<size_t>(10 * fps);
  if (r.frames.size() < count) count = r.frames.size();
  std::vector<double> tempos;
  for (size_t k = r.frames.size() - count; k < r.frames.size(); k++)
    tempos.push_back(r.frames[k].value[gloam::MusicTempo]);
  if (tempos.empty()) return 0;
  std::sort(tempos.begin(), tempos.end());
  return tempos[tempos.size() / 2];
}

int runFile(int argc, char** argv) {
  const char* path = argv[1];
  double fps = 60;
  const char* reference = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--fps") == 0) fps = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--reference") == 0) reference = argv[i + 1];
  }
  std::vector<float> stereo;
  int rate = 0;
  if (readWav(path, &stereo, &rate) != 0 || rate <= 0 || !(fps > 0)) {
    fprintf(stderr, "beats: cannot read %s as a WAV file\n", path);
    return 1;
  }
  TrackResult r;
  if (trackSong(stereo, rate, fps, &r) != 0) return 1;
  for (double t : r.beats) printf("%.3f\n", t);
  printf("# Gloam at %g fps: %zu beats, tempo %.1f BPM\n", fps, r.beats.size(), r.tempo);
  std::vector<double> known, aubio;
  if (reference && !readBeatList(reference, &known)) {
    fprintf(stderr, "beats: cannot read %s\n", reference);
    return 1;
  }
  bool haveAubio = aubioBeats(path, &aubio);
  if (!known.empty()) {
    printf("# Gloam F = %.3f\n", beatFMeasure(r.beats, known));
    if (haveAubio) printf("# aubio F = %.3f\n", beatFMeasure(aubio, known));
  }
  if (!haveAubio) printf("# aubiotrack is not installed\n");
  return 0;
}

int writeSong(const char* name, const char* path) {
  const SongSpec* spec = findSong(name);
  if (!spec) {
    fprintf(stderr, "beats: no generated song %s\n", name);
    return 1;
  }
  Song song = makeSong(*spec);
  std::string list = std::string(path) + ".txt";
  if (writeWav(path, song.samples, kSongRate) != 0 || !writeBeatList(list.c_str(), song.beats)) {
    fprintf(stderr, "beats: cannot write %s\n", path);
    return 1;
  }
  return 0;
}

int runTable() {
  char dir[] = "/tmp/gloam-beats-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  printf("F: beat F-measure, 70 ms either way, from 5 s on; tempo: Gloam's BPM over the last 10 s (median)\n");
  printf("%-22s %9s %9s %8s %11s %11s %6s\n", "file", "Gloam F30", "Gloam F60", "aubio F",
         "tempo30", "tempo60", "true");
  bool allMet = true, anyAubio = false;
  for (const SongSpec& spec : benchmarkSongs()) {
    Song song = makeSong(spec);
    std::string wav = std::string(dir) + "/" + spec.name + ".wav";
    if (writeWav(wav.c_str(), song.samples, kSongRate) != 0) return 1;
    TrackResult at30, at60;
    if (trackSong(song.samples, kSongRate, 30, &at30, true) != 0) return 1;
    if (trackSong(song.samples, kSongRate, 60, &at60, true) != 0) return 1;
    double f30 = beatFMeasure(at30.beats, song.beats), f60 = beatFMeasure(at60.beats, song.beats);
    std::vector<double> aubio;
    bool haveAubio = aubioBeats(wav.c_str(), &aubio);
    anyAubio = anyAubio || haveAubio;
    double fa = haveAubio ? beatFMeasure(aubio, song.beats) : -1;
    double truth = listTempo(song.beats, song.beats.back() - 10);
    char aubioText[16];
    if (haveAubio) snprintf(aubioText, sizeof aubioText, "%.3f", fa);
    else snprintf(aubioText, sizeof aubioText, "-");
    printf("%-22s %9.3f %9.3f %8s %11.1f %11.1f %6.1f\n", spec.name, f30, f60, aubioText,
           lateTempo(at30, 30), lateTempo(at60, 60), truth);
    double target = spec.hard ? kHardTarget : kSteadyTarget;
    if (f30 < target || f60 < target || (haveAubio && (f30 < fa || f60 < fa))) allMet = false;
    unlink(wav.c_str());
  }
  rmdir(dir);
  printf("targets (F >= %.2f steady, >= %.2f hard, >= aubio's on each, at 30 and 60 fps): %s\n",
         kSteadyTarget, kHardTarget, allMet ? "met" : "NOT met");
  if (!anyAubio) printf("aubiotrack is not installed: no aubio column\n");
  return 0;
}

// Each groove played over the range of tempos it is played at, as a check
// beyond the table's songs: F and tempo at 30 and 60 fps, without aubio.
int runSweep() {
  struct Range {
    const char* name;
    Groove groove;
    int from, to, step;  // BPM
  };
  const Range ranges[] = {
      {"halftime", Groove::HalfTime, 60, 100, 5},     {"backbeat", Groove::Backbeat, 60, 200, 10},
      {"fourfloor", Groove::FourFloor, 100, 180, 10}, {"breakbeat", Groove::Breakbeat, 150, 200, 10},
      {"syncopated", Groove::Syncopated, 80, 130, 10}, {"shuffle", Groove::Shuffle, 80, 150, 10},
  };
  printf("F: beat F-measure, 70 ms either way, from 5 s on; tempo: Gloam's BPM at the end\n");
  printf("%-11s %5s %9s %9s %9s %9s\n", "groove", "BPM", "Gloam F30", "Gloam F60", "tempo30", "tempo60");
  int songs = 0, met = 0;
  for (const Range& range : ranges) {
    for (int bpm = range.from; bpm <= range.to; bpm += range.step) {
      SongSpec spec = {range.name, static_cast<double>(bpm), range.groove, 40, false, 0, 0, 0, 0, 0, 0};
      Song song = makeSong(spec);
      TrackResult at30, at60;
      if (trackSong(song.samples, kSongRate, 30, &at30) != 0) return 1;
      if (trackSong(song.samples, kSongRate, 60, &at60) != 0) return 1;
      double f30 = beatFMeasure(at30.beats, song.beats), f60 = beatFMeasure(at60.beats, song.beats);
      printf("%-11s %5d %9.3f %9.3f %9.1f %9.1f%s\n", range.name, bpm, f30, f60, at30.tempo, at60.tempo,
             f30 < kSteadyTarget || f60 < kSteadyTarget ? "  under" : "");
      songs++;
      met += f30 >= kSteadyTarget && f60 >= kSteadyTarget;
    }
  }
  printf("%d of %d songs at F >= %.2f at both 30 and 60 fps\n", met, songs, kSteadyTarget);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "--write") == 0) return writeSong(argv[2], argv[3]);
  if (argc == 1 || (argc == 2 && strcmp(argv[1], "--table") == 0)) return runTable();
  if (argc == 2 && strcmp(argv[1], "--sweep") == 0) return runSweep();
  if (argv[1][0] == '-') {
    fprintf(stderr, "usage: beats FILE.wav [--fps N] [--reference BEATS.txt]\n"
                    "       beats --write NAME FILE.wav\n       beats [--table]\n       beats --sweep\n");
    return 2;
  }
  return runFile(argc, argv);
}
