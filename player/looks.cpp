// The favourites list and the on-screen display's text. The list is read
// once at the start and written whole after each mark, through a temporary
// file renamed over the old one, so a crash never leaves half a list.
#include "player/looks.h"

#include <cstdio>
#include <cstring>

#include "hostkit/module_host.h"

namespace gloam {

// Keeps a bounded list of four-name looks in one static record and builds the display text from
// the layers' current looks. openFavourites fills the list and sets the path that later saves use,
// so it comes before marking or stepping. Marking reads the four current names from the module
// host, and stepping posts a stored set back to it. The display text is built afresh on each call
// and does not touch the list.
static const char* const kLayerWords[GLOAM_KIND_COUNT] = {"move", "colour", "waveform", "particle"};

static struct {
  char path[4096];
  Favourite list[kMaxFavourites];
  int count;
  // Starting at -1 makes the first step land on index 0.
  int posted;  // the last one posted, -1 before the first
} favourites = {"", {}, 0, -1};

// Splits a line into four tab-separated names: true when it holds exactly four.
static bool parseFavourite(char* line, Favourite* out) {
  // Cuts the line up in place. Names already copied into out stay there on failure, but the caller
  // advances its count only on success, so the next line reuses that entry.
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n == 0 || line[0] == '#') return false;
  char* at = line;
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    char* tab = strchr(at, '\t');
    // A tab must follow each name but the last, so three names fail at the third and a fifth fails
    // at the fourth.
    if ((kind < GLOAM_KIND_COUNT - 1) != (tab != nullptr)) return false;
    if (tab) *tab = '\0';
    size_t length = strlen(at);
    if (length == 0 || length >= static_cast<size_t>(kLookNameSize)) return false;
    memcpy(out->names[kind], at, length + 1);
    at = tab ? tab + 1 : at + length;
  }
  return true;
}

int openFavourites(const char* path) {
  favourites.count = 0;
  favourites.posted = -1;
  favourites.path[0] = '\0';
  // With no usable path the list lives in memory only, and saving then counts as success.
  if (!path || strlen(path) >= sizeof favourites.path) return 0;
  snprintf(favourites.path, sizeof favourites.path, "%s", path);
  FILE* file = fopen(path, "r");
  // A missing file is an empty list; the path stays set, so the first mark creates it.
  if (!file) return 0;
  char line[GLOAM_KIND_COUNT * kLookNameSize + 8];
  while (favourites.count < kMaxFavourites && fgets(line, sizeof line, file))
    if (parseFavourite(line, &favourites.list[favourites.count])) favourites.count++;
  fclose(file);
  return favourites.count;
}

// Writes the whole list: 0, or -1 when it could not be written.
static int saveFavourites() {
  if (!favourites.path[0]) return 0;
  char temporary[sizeof favourites.path + 8];
  snprintf(temporary, sizeof temporary, "%s.new", favourites.path);
  FILE* file = fopen(temporary, "w");
  if (!file) return -1;
  for (int i = 0; i < favourites.count; i++) {
    const Favourite& f = favourites.list[i];
    fprintf(file, "%s\t%s\t%s\t%s\n", f.names[0], f.names[1], f.names[2], f.names[3]);
  }
  bool written = fflush(file) == 0;
  // fclose comes first in the expression so the file is closed even when the flush failed.
  written = fclose(file) == 0 && written;
  if (!written || rename(temporary, favourites.path) != 0) {
    remove(temporary);
    return -1;
  }
  return 0;
}

int markFavourite() {
  Favourite now;
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    if (moduleLayerLook(kind, now.names[kind], kLookNameSize) < 0 || !now.names[kind][0]) return -1;
    // A name with a tab or a line break could not be read back.
    if (strpbrk(now.names[kind], "\t\r\n")) return -1;
  }
  for (int i = 0; i < favourites.count; i++)
    if (memcmp(&favourites.list[i], &now, sizeof now) == 0) return 0;
  if (favourites.count == kMaxFavourites) return -1;
  favourites.list[favourites.count++] = now;
  return saveFavourites();
}

const Favourite* postNextFavourite() {
  if (favourites.count == 0) return nullptr;
  // Wraps round: with three favourites, posted goes -1, 0, 1, 2, 0.
  favourites.posted = (favourites.posted + 1) % favourites.count;
  const Favourite* f = &favourites.list[favourites.posted];
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) postModuleScript(kGloamKinds[kind].nextRequest, f->names[kind]);
  return f;
}

int favouriteCount() { return favourites.count; }

const Favourite* favourite(int i) { return i >= 0 && i < favourites.count ? &favourites.list[i] : nullptr; }

int favouritesBeside(const char* settings, char* path, size_t size) {
  if (!settings) return -1;
  const char* slash = strrchr(settings, '/');
  // The length before the last slash: "a/b/x" gives 3 and so "a/b", while a bare name takes the
  // one character of ".".
  int folder = slash ? static_cast<int>(slash - settings) : 1;
  int n = snprintf(path, size, "%.*s/%s", folder, slash ? settings : ".", kFavouritesFile);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// "m:ss" (or "h:mm:ss") of seconds into out.
static void clockText(double seconds, char* out, size_t size) {
  // Fractions are dropped and negatives become 0: 75.9 gives "1:15", 3725 gives "1:02:05".
  long s = seconds > 0 ? static_cast<long>(seconds) : 0;
  if (s >= 3600)
    snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(out, size, "%ld:%02ld", s / 60, s % 60);
}

void describeLooks(const DisplayState* state, char* text, size_t size) {
  if (size == 0) return;
  text[0] = '\0';
  size_t used = 0;
  auto add = [&](const char* line) {
    int n = snprintf(text + used, size - used, "%s%s", used ? "\n" : "", line);
    // snprintf returns the untruncated length, so used is capped at size - 1. With size 10, a
    // 12-character first line leaves used at 9, and later lines add nothing.
    if (n > 0) used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
  };
  char line[512], at[32], length[32];
  snprintf(line, sizeof line, "%.1f fps", state->framesPerSecond);
  add(line);
  // Negative seconds select the capture line, which has no clock or volume.
  if (state->seconds >= 0) {
    clockText(state->seconds, at, sizeof at);
    clockText(state->lengthSeconds, length, sizeof length);
    snprintf(line, sizeof line, "%s%s%s   volume %d%%%s", at, state->lengthSeconds > 0 ? " / " : "",
             state->lengthSeconds > 0 ? length : "", state->volumePercent, state->paused ? "   paused" : "");
  } else {
    snprintf(line, sizeof line, "capture");
  }
  add(line);
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    char name[kLookNameSize];
    int32_t locked = moduleLayerLook(kind, name, sizeof name);
    const char* base = strrchr(name, '/');
    snprintf(line, sizeof line, "%s: %s%s", kLayerWords[kind], name[0] ? (base ? base + 1 : name) : "-",
             locked == 1 ? "   [locked]" : "");
    add(line);
  }
}

void resetLooks() {
  // Entries past count are never read, so the old names can stay in the array.
  favourites.count = 0;
  favourites.posted = -1;
  favourites.path[0] = '\0';
}

}  // namespace gloam
