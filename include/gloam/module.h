/* The Gloam module's interface for host players and companion tools.
 *
 * A host dlopens gloam.so, calls QueryModule for the ModuleInfo record and
 * drives the module through its entry points, all from one thread:
 * moduleInit, openSettings (before the first frame), receiveQueryInterface,
 * renderFrame once a frame, moduleClicked between frames, saveSettings and
 * moduleDeinit. A companion tool calls GloamAPI, from any process, to
 * test-compile a script file or to post the next script of a kind. */
#ifndef GLOAM_MODULE_H
#define GLOAM_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame's sound, 1540 bytes: signed 8-bit waveforms of 512 samples and
 * spectra of 256 bands (0 to 255) for each channel. */
typedef struct SoundFrame {
  uint32_t reserved; /* not read by the module */
  int8_t leftWave[512];
  int8_t rightWave[512];
  uint8_t leftSpectrum[256];
  uint8_t rightSpectrum[256];
} SoundFrame;

#ifdef __cplusplus
/* The host's song-information object. The module calls getString with the
 * keys "currentsongtitle" and "currentsongauthor", copies the text and hands
 * every non-null answer back to freeString. The first slot is not used. */
class QueryInterface {
 public:
  virtual void reserved();
  virtual const char* getString(const char* key) = 0;
  virtual void freeString(const char* text) = 0;
};
inline void QueryInterface::reserved() {}
#else
typedef struct QueryInterface QueryInterface;
typedef struct QueryInterfaceTable {
  void (*reserved)(QueryInterface* self);
  const char* (*getString)(QueryInterface* self, const char* key);
  void (*freeString)(QueryInterface* self, const char* text);
} QueryInterfaceTable;
struct QueryInterface {
  const QueryInterfaceTable* table;
};
#endif

typedef struct ModuleInfo {
  int32_t version; /* 2 */
  const char* name; /* "gloam :: tarn : quill" */
  int32_t flags; /* 3 */
  void (*moduleInit)(void);
  /* pixels: width x height 0x00RRGGBB pixels, rows pitch pixels apart. Returns 1. */
  int32_t (*renderFrame)(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch,
                         const SoundFrame* sound);
  int32_t (*saveSettings)(const char* path); /* returns 1 */
  int32_t (*openSettings)(const char* path); /* returns 1 */
  int32_t (*moduleDeinit)(void);             /* returns 1 */
  int32_t (*moduleClicked)(void);            /* returns 1 */
  int32_t (*receiveQueryInterface)(QueryInterface* query); /* returns 0; null accepted */
} ModuleInfo;

/* GloamAPI requests. */
enum {
  GLOAM_REQUEST_TEST = 0,           /* data: path of a script file to test-compile */
  GLOAM_REQUEST_NEXT_MOVE = 16,     /* data: name of the next move script */
  GLOAM_REQUEST_NEXT_COLOR = 17,    /* data: name of the next colour script */
  GLOAM_REQUEST_NEXT_WAVEFORM = 18, /* data: name of the next waveform script */
  GLOAM_REQUEST_NEXT_PARTICLE = 19, /* data: name of the next particle script */
  /* Looks, one request a kind (GLOAM_REQUEST_LOCK_MOVE + kind), data unused:
   * a locked layer keeps its script until a post replaces it (and stays
   * locked); previous goes back to the script the layer showed before. */
  GLOAM_REQUEST_RUNNING = 32,       /* data: unused; 0 when a visualiser holds the control block */
  GLOAM_REQUEST_LOCK_MOVE = 40,     /* 40 to 43 */
  GLOAM_REQUEST_UNLOCK_MOVE = 44,   /* 44 to 47 */
  GLOAM_REQUEST_PREVIOUS_MOVE = 48  /* 48 to 51 */
};

/* The module's version: the "Version" key its settings file is saved with
 * and what every program of the project prints for --version. The build
 * reads its own version from this line. */
#define GLOAM_VERSION "1.60"

/* The longest script name a post carries, in bytes without the NUL: a slot
 * of the shared block holds a count byte, the name and its NUL in 256. */
#define GLOAM_MAX_SCRIPT_NAME 254

/* The four kinds of script, in the order of the shared block's slots and of
 * the post requests (GLOAM_REQUEST_NEXT_MOVE + kind). */
enum {
  GLOAM_KIND_MOVE = 0,
  GLOAM_KIND_COLOR = 1,
  GLOAM_KIND_WAVEFORM = 2,
  GLOAM_KIND_PARTICLE = 3,
  GLOAM_KIND_COUNT = 4
};

/* Where the scripts of a kind live: a folder of the working directory at
 * moduleInit, and the pattern of their file names, "*" and the extension. */
typedef struct GloamKindInfo {
  const char* folder;    /* "Moves" */
  const char* pattern;   /* "*.sms" */
  const char* extension; /* ".sms", the pattern without its "*" */
  uint32_t nextRequest;  /* the GloamAPI request that posts the next script */
} GloamKindInfo;

/* One row a kind, in the order above. */
static const GloamKindInfo kGloamKinds[GLOAM_KIND_COUNT] = {
    {"Moves", "*.sms", ".sms", GLOAM_REQUEST_NEXT_MOVE},
    {"Color", "*.scs", ".scs", GLOAM_REQUEST_NEXT_COLOR},
    {"WaveForm", "*.sws", ".sws", GLOAM_REQUEST_NEXT_WAVEFORM},
    {"Particle", "*.sps", ".sps", GLOAM_REQUEST_NEXT_PARTICLE}};

/* The reply buffer a GloamAPI caller must provide: the module never writes
 * more than this many bytes, the terminating NUL included. */
#define GLOAM_REPLY_SIZE 1024

/* The module record; the same record on every call. */
ModuleInfo* QueryModule(void);

/* Test-compiles or posts, by type. reply (GLOAM_REPLY_SIZE bytes, or null)
 * receives "File Passed", the diagnostics, or the request's answer.
 * Returns 0 on success and -1 on failure. A post answers the same whether
 * or not a visualiser takes it; GLOAM_REQUEST_RUNNING tells beforehand,
 * answering "Gloam is running" (0) or "No Gloam is running" (-1).
 *
 * The control block is the user's own: the file gloam-control in
 * $XDG_RUNTIME_DIR (/run/user/UID when unset), or without a private runtime
 * folder in the folder gloam of $XDG_CACHE_HOME (~/.cache), closed to other
 * users. A visualiser
 * opens it at moduleInit and closes it when the module is unloaded or the
 * process exits; the last holder removes it. A block it must refuse is
 * reported once on standard error. */
int32_t GloamAPI(uint32_t type, const char* data, char* reply);

/* Where a layer's look stands in this process's visualiser: copies the
 * name of the script the kind's layer shows ("" before its first) into name
 * (size bytes, cut to fit and terminated). Returns 1 when the layer is
 * locked, 0 when not, -1 for an unknown kind. Any thread of the host may
 * call it while another renders; a lock or unlock asked in the visualiser's
 * own process holds when GloamAPI returns. */
int32_t GloamLayerLook(int32_t kind, char* name, uint32_t size);

/* Shows text (lines split by newlines, null or "" for none) over the frame
 * for seconds seconds, in the overlay's own font: the host's on-screen
 * display. A later call replaces it. */
void GloamShowOnScreen(const char* text, int32_t seconds);

/* Replaces the module's millisecond clock for every schedule and for the seed
 * of a later moduleInit; null restores the system clock. */
void GloamSetTickSource(uint32_t (*tick)(void));

/* Sets how many threads renderFrame runs its picture passes on, over the
 * settings file's "Render Threads (0-64)": 0 one a core (at most eight),
 * 1 no worker threads, up to 64; -1 follows the settings file again. The
 * pictures are the same for every count. */
void GloamSetRenderThreads(int32_t threads);

/* Scales a picture into a target of another size for a host that shows
 * the frame in a window: the picture keeps its aspect, centred with black
 * bars filling the rest of the target, smoothed (bilinear), and copied row
 * for row when it fits exactly. Both are 0x00RRGGBB pixels with rows pitch
 * pixels apart; sides from 1 to 16384. It runs on the band workers that
 * renderFrame uses (GloamSetRenderThreads, else the settings file's count),
 * so it is called from the thread that calls renderFrame, never during a
 * frame; the target's bytes are the same for every thread count. Returns 0,
 * or -1 for a side out of range, a pitch shorter than its width or a null
 * picture. Optional: an older module lacks it, and a host looks it up with
 * dlsym and scales on its own without it. */
int32_t GloamScalePicture(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                          uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                          int32_t targetPitch);

/* Where the module's script reports go: the compile errors of the scripts
 * it loads and is posted, and with "Debug Scripts (True-False)" on the
 * run-time errors. By default each is a dialog (and a line on standard
 * error); a host may take them as lines over its frame instead, faded out
 * some seconds after the last, or through its own callback. */
enum {
  GLOAM_REPORTS_DIALOG = 0,
  GLOAM_REPORTS_IN_FRAME = 1,
  GLOAM_REPORTS_CALLBACK = 2
};

typedef struct GloamReport {
  int32_t runtime;     /* 1 for a run-time error, 0 for a compile error */
  const char* script;  /* the script's name, as loaded or posted */
  int32_t line;        /* the compile error's line; 0 for a run-time error */
  const char* message; /* the message alone, without the script's name */
} GloamReport;

typedef void (*GloamReportCallback)(const GloamReport* report, void* context);

/* Chooses where reports go (GLOAM_REPORTS_*); callback and context are used
 * only with GLOAM_REPORTS_CALLBACK, which without a callback means the
 * dialogs. The report's texts live only during the call. */
void GloamSetReportSink(int32_t sink, GloamReportCallback callback, void* context);

/* What GloamLint reports: an error or a warning, each with its place, and
 * when asked the symbols too: where a variable is first set and where each
 * block is declared. */
enum {
  GLOAM_LINT_ERROR = 1,
  GLOAM_LINT_WARNING = 2,
  GLOAM_LINT_VARIABLE_SET = 3,
  GLOAM_LINT_BLOCK = 4
};

typedef struct GloamLintNote {
  int32_t kind;        /* GLOAM_LINT_* */
  int32_t line;        /* from 1; 0 when the note is about the whole file */
  int32_t column;      /* where the token starts in its line, in bytes from 0 */
  int32_t length;      /* the token's length in bytes; 0 when not known */
  const char* name;    /* the variable (without "$") or block of a symbol note; else null */
  const char* message; /* the text of an error or warning; else null */
} GloamLintNote;

typedef void (*GloamLintCallback)(const GloamLintNote* note, void* context);

/* Compiles a script without running it and judges it against what its
 * kind's layer runs and exchanges (the kind from the extension of path:
 * .sms, .scs, .sws, .sps), calling back once a note, errors first, then the
 * warnings in the order of their lines, then with symbols non-zero the
 * symbol notes. With text non-null its length bytes are compiled under the
 * name path; otherwise the file at path is read. The notes' texts live only
 * during the call. Returns the number of warnings, or -1 when the script did
 * not compile or could not be read. Not to be called while another entry
 * point of the module runs. */
int32_t GloamLint(const char* path, const char* text, uint32_t length, int32_t symbols,
                  GloamLintCallback callback, void* context);

/* The words of the language, for editors: every built-in function, and the
 * variables and blocks a kind exchanges with its layer. */
enum {
  GLOAM_WORD_FUNCTION = 1,
  GLOAM_WORD_VARIABLE = 2,
  GLOAM_WORD_BLOCK = 3
};

typedef struct GloamWord {
  int32_t category; /* GLOAM_WORD_* */
  const char* name; /* "SIN"; a variable as the layer names it ("SrcX", "X0"); "init" */
  const char* use;  /* a function's call as a script writes it; null for the others */
  const char* detail; /* what a function gives, who writes a variable, what a block is for */
  int32_t minArgs;  /* a function's argument counts; 0 for the others */
  int32_t maxArgs;  /* 9999: no upper bound */
} GloamWord;

typedef void (*GloamWordCallback)(const GloamWord* word, void* context);

/* Calls back once a word: the functions in the table's order, then for
 * kind (GLOAM_KIND_*) its variables and blocks; kind -1 gives the functions
 * alone. The texts live as long as the module. Returns the number of words. */
int32_t GloamWords(int32_t kind, GloamWordCallback callback, void* context);

#ifdef __cplusplus
}
static_assert(sizeof(SoundFrame) == 1540, "SoundFrame is fixed by the host at 1540 bytes");
#endif

#endif
